// What the window does in the background for an account: a copy (or a check of the copy) and
// a volume count, each on a task of its own.
#include <fmt/format.h>

#include <string>
#include <thread>
#include <vector>

#include "app/human.h"
#include "app/ui/ui.h"
#include "app/ui/ui_sink.h"
#include "core/text.h"
#include "core/thread.h"

namespace sw::app {

Status ui::start(const std::shared_ptr<account>& a, bool dryRun, bool check) {
    accountFields& f = of(*a);
    if (runningJob(*a)) return fail(Error("копия уже идёт"));
    if (!f.ready()) return fail(Error("сначала войдите в Яндекс и выберите, куда копировать: бакет или папку"));
    auto j = std::make_shared<guarded<app::job>>();
    app::job& started = of(*j);
    started.Running = true;
    started.Dry = dryRun;
    started.Check = check;
    started.Started = clock->Now();
    f.job = j;
    // The copy works on its own settings, so changes made in the window meanwhile wait for
    // the next copy.
    config cfg = f.cfg;
    std::function<void()> awake = ops.keepAwake();
    spawn([this, a, j, cfg = std::move(cfg), dryRun, check, awake = std::move(awake)] {
        uiSink s(*this, j, a);
        auto stop = [this, j] {
            MutexLock lock(mu);
            return of(*j).Stopping;
        };
        const bool ok = check ? ops.runCheck(cfg, dryRun, s, stop) : ops.runCopy(cfg, dryRun, s, stop);
        awake();
        std::vector<notice> notices;
        {
            MutexLock lock(mu);
            ended(*a, of(*j), ok, notices);
        }
        (void)flushFiles();
        send(notices);
    });
    return {};
}

void ui::ended(account& a, job& j, bool ok, std::vector<notice>& out) {
    accountFields& acc = of(a);
    j.Running = false;
    j.OK = ok;
    j.Finished = clock->Now();
    const auto it = accounts.find(a.id);
    const bool removed = it == accounts.end() || it->second.get() != &a;
    const failures& f = j.failed;
    const std::string name = acc.cfg.Login.empty() ? a.id : acc.cfg.Login;
    if (!f.signIn.empty() && acc.signInRefused.empty()) {
        acc.signInRefused = f.signIn;
        ++acc.rev;  // the card shows the sign-in button instead
        if (!removed) persist(a);
    }
    // The user who started a copy watches its page; a scheduled one tells of its trouble.
    if (j.scheduled && !removed) {
        if (!f.signIn.empty())
            noticeOnce(a, "signin",
                       fmt::format("Яндекс больше не принимает вход {}. Откройте Хранилку и войдите снова: до "
                                   "тех пор копии не делаются.",
                                   name),
                       out);
        // Much changed at once says so even to a user who does not look at the window.
        for (const part& p : j.Parts)
            if (!p.Alerts.empty())
                noticeOnce(
                    a, "changed",
                    fmt::format("{}: {} Подробности — в окне Хранилки.", name, truncChars(p.Alerts.front(), 160)), out);
        if (!f.writeRefused.empty())
            // A service's answer can be long; a notification shows a few lines.
            noticeOnce(a, "dest",
                       fmt::format("Место для копии {} не принимает запись: {}", name, truncChars(f.writeRefused, 160)),
                       out);
    }
    if (j.Dry || j.Check) return;  // a check keeps the repeat schedule of the copies as it was
    if (ok) acc.lastClean = j.Finished;
    // A failed copy repeats too: what it missed is taken the next time, soon when what
    // failed may pass by itself (a network not up yet after waking, a server's bad minute).
    Duration next = repeatEvery;
    if (acc.repeat && !j.Stopping) {
        next = nextDelay(a, ok, f);
        acc.nextRun = j.Finished + next;
    }
    // Failures that have notices of their own, and those about to be tried again soon, raise
    // no second one.
    if (j.scheduled && !removed && !ok && !j.Stopping && f.signIn.empty() && f.writeRefused.empty() &&
        next == repeatEvery)
        noticeOnce(a, "errors",
                   fmt::format("Копия {} по расписанию завершилась с ошибками. Подробности — в окне Хранилки.", name),
                   out);
    // Saved so that a restart knows when the next copy is due. An account removed meanwhile
    // keeps no file.
    if (!removed) persist(a);
}

void ui::noticeOnce(account& a, const std::string& kind, std::string text, std::vector<notice>& out) {
    accountFields& f = of(a);
    const Time now = clock->Now();
    if (auto it = f.notified.find(kind); it != f.notified.end() && now - it->second < noticeEvery) return;
    f.notified[kind] = now;
    persist(a);
    out.push_back({"Хранилка", std::move(text)});
}

void ui::staleNotices(std::vector<notice>& out) {
    const Time now = clock->Now();
    for (auto& [id, a] : accounts) {
        // Only a repeat that once copied cleanly can say how long it has been.
        const accountFields& f = of(*a);
        if (!f.repeat || f.lastClean.isZero() || now - f.lastClean < staleAfter) continue;
        const std::string name = f.cfg.Login.empty() ? a->id : f.cfg.Login;
        noticeOnce(*a, "stale",
                   fmt::format("Уже три дня нет полной копии {}: копии по расписанию не прошли без ошибок. "
                               "Подробности — в окне Хранилки.",
                               name),
                   out);
    }
}

void ui::send(const std::vector<notice>& notices) {
    for (const auto& n : notices) ops.notify(n.title, n.text);
}

Duration ui::nextDelay(account& a, bool ok, const failures& f) {
    size_t& retries = of(a).retries;
    const bool soon = !ok && f.mayPass && !f.other && f.signIn.empty() && f.writeRefused.empty();
    if (!soon || retries >= std::size(retryLadder)) {
        retries = 0;
        return repeatEvery;
    }
    return retryLadder[retries++];
}

void ui::measure(const std::shared_ptr<account>& a) {
    accountFields& f = of(*a);
    if (f.volume && of(*f.volume).Busy) return;
    auto v = std::make_shared<guarded<app::volume>>();
    of(*v).Busy = true;
    f.volume = v;
    spawn([this, v, cfg = f.cfg] {
        // Only what there are credentials for is counted; a WebDAV password cannot measure
        // the Disk.
        sw::Thread mail;
        if (!cfg.Mail.Token.empty() || !cfg.Mail.Password.empty())
            mail = sw::Thread([this, &v, &cfg] {
                auto r = ops.mailVolume(cfg);
                MutexLock lock(mu);
                app::volume& count = of(*v);
                if (!r) {
                    count.MailErr = r.error().message();
                    return;
                }
                count.Mail = fmt::format("{} писем, {}", r->first, human(r->second));
                count.mailBytes = r->second;
            });
        if (!cfg.Disk.Token.empty()) {
            auto r = ops.diskVolume(cfg);
            MutexLock lock(mu);
            app::volume& count = of(*v);
            if (!r) {
                count.DiskErr = r.error().message();
            } else {
                count.Disk = human(r->first);
                count.diskBytes = r->first + r->second;
                if (r->second > 0) count.Unlim = human(r->second);
            }
        }
        if (mail.joinable()) mail.join();
        MutexLock lock(mu);
        app::volume& count = of(*v);
        count.Busy = false;
        if (const int64_t sum = count.mailBytes + count.diskBytes; sum > 0) {
            count.Total = human(sum);
            count.TotalB = sum;
        }
    });
}

}  // namespace sw::app

// What the window does in the background for an account: a copy (or a check of the copy) and
// a volume count, each on a task of its own.
#include <fmt/format.h>

#include <thread>

#include "app/human.h"
#include "app/ui/ui.h"
#include "app/ui/ui_sink.h"
#include "core/thread.h"

namespace sw::app {

Status ui::start(const std::shared_ptr<account>& a, bool dryRun, bool check) {
    if (a->job && a->job->Running) return fail(Error("копия уже идёт"));
    if (!a->ready()) return fail(Error("сначала войдите в Яндекс и выберите, куда копировать: бакет или папку"));
    auto j = std::make_shared<app::job>();
    j->Running = true;
    j->Dry = dryRun;
    j->Check = check;
    j->Started = clock->Now();
    a->job = j;
    // The copy works on its own settings, so changes made in the window meanwhile wait for
    // the next copy.
    config cfg = a->cfg;
    std::function<void()> awake = ops.keepAwake();
    spawn([this, a, j, cfg = std::move(cfg), dryRun, check, awake = std::move(awake)] {
        uiSink s(*this, j, a);
        auto stop = [this, j] {
            MutexLock lock(mu);
            return j->Stopping;
        };
        const bool ok = check ? ops.runCheck(cfg, dryRun, s, stop) : ops.runCopy(cfg, dryRun, s, stop);
        awake();
        MutexLock lock(mu);
        j->Running = false;
        j->OK = ok;
        j->Finished = clock->Now();
        // A failed copy repeats too: what it missed is taken the next time.
        // A check keeps the repeat schedule of the copies as it was.
        if (a->repeat && !dryRun && !check && !j->Stopping) a->nextRun = j->Finished + repeatEvery;
    });
    return {};
}

void ui::measure(const std::shared_ptr<account>& a) {
    if (a->volume && a->volume->Busy) return;
    auto v = std::make_shared<app::volume>();
    v->Busy = true;
    a->volume = v;
    spawn([this, v, cfg = a->cfg] {
        // Only what there are credentials for is counted; a WebDAV password cannot measure
        // the Disk.
        sw::Thread mail;
        if (!cfg.Mail.Token.empty() || !cfg.Mail.Password.empty())
            mail = sw::Thread([this, &v, &cfg] {
                auto r = ops.mailVolume(cfg);
                MutexLock lock(mu);
                if (!r) {
                    v->MailErr = r.error().message();
                    return;
                }
                v->Mail = fmt::format("{} писем, {}", r->first, human(r->second));
                v->mailBytes = r->second;
            });
        if (!cfg.Disk.Token.empty()) {
            auto r = ops.diskVolume(cfg);
            MutexLock lock(mu);
            if (!r) {
                v->DiskErr = r.error().message();
            } else {
                v->Disk = human(r->first);
                v->diskBytes = r->first + r->second;
                if (r->second > 0) v->Unlim = human(r->second);
            }
        }
        if (mail.joinable()) mail.join();
        MutexLock lock(mu);
        v->Busy = false;
        if (const int64_t sum = v->mailBytes + v->diskBytes; sum > 0) {
            v->Total = human(sum);
            v->TotalB = sum;
        }
    });
}

}  // namespace sw::app

/*
 * Keeps a window's accounts in memory under the lock mu and carries their settings to and from
 * JSON files. loadAccounts fills the map at the start; later edits go through change, which alters
 * an account under mu, has persist queue a numbered copy of its settings, and calls flushFiles to
 * write the queue once mu is free. accountFiles drops a change that comes after a newer one for
 * the same path. Background work runs on threads made by spawn, whose last step needs mu, so a
 * thread not yet marked as ended must be joined without it.
 */
#include "app/ui/ui.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <vector>

#include "app/human.h"
#include "app/services.h"
#include "app/startup.h"
#include "core/crypto.h"
#include "core/thread.h"

namespace sw::app {

namespace {

constexpr std::string_view filePrefix = ".stashwell";
constexpr std::string_view fileSuffix = ".json";

bool accountFileName(std::string_view name) {
    // The minimum is 10 + 5 = 15 characters, so prefix and suffix cannot overlap. .stashwell.json
    // and .stashwell-2.json pass; .stashwell-2.json.tmp does not.
    return name.size() >= filePrefix.size() + fileSuffix.size() && name.starts_with(filePrefix) &&
           name.ends_with(fileSuffix);
}

}  // namespace

ui::ui(std::string k, std::string d) : key(std::move(k)), dir(std::move(d)) { lastSeen = clock->Now(); }

ui::~ui() {
    std::list<task> tasks;
    {
        MutexLock lock(mu);
        for (auto& [id, a] : accounts)
            if (job* j = runningJob(*a)) j->Stopping = true;
        // The tasks are moved out and joined after mu is released: each takes mu to record its
        // end, so joining under the lock would deadlock.
        tasks.swap(tasks_);
    }
    tasks.clear();  // joins
}

void ui::waitTasks() {
    std::list<task> tasks;
    {
        MutexLock lock(mu);
        tasks.swap(tasks_);
    }
    // The ids are noted before the list goes. These tasks have left tasks_, so spawn would never
    // remove their marks and ended_ would keep them.
    std::vector<uint64_t> ids;
    for (const auto& t : tasks) ids.push_back(t.id);
    tasks.clear();  // joins
    MutexLock lock(mu);
    for (uint64_t id : ids) ended_.erase(id);
}

void ui::spawn(std::function<void()> fn) {
    // Erasing the id is both the test and the clean-up, so a finished task leaves the list and the
    // set together. Its thread is joined here with mu held, which cannot deadlock: the mark can be
    // seen only after that thread has given up mu.
    std::erase_if(tasks_, [this](const task& t) REQUIRES(mu) { return ended_.erase(t.id) > 0; });
    const uint64_t id = ++taskSeq_;
    // The caller holds mu throughout, so even a task whose fn returns at once can mark its end
    // only when it is already in the list.
    tasks_.push_back(task{sw::Thread([this, fn = std::move(fn), id] {
                              fn();
                              MutexLock lock(mu);
                              ended_.insert(id);
                          }),
                          id});
}

void ui::loadAccounts() {
    MutexLock lock(mu);  // nothing else runs yet; held so that addAccount finds it held
    std::vector<std::string> paths;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (accountFileName(name)) paths.push_back((std::filesystem::path(dir) / name).string());
    }
    std::sort(paths.begin(), paths.end());
    for (const auto& path : paths) {
        Loaded l = load(path);
        if (!l.status || !l.cfg) continue;
        std::string name = std::filesystem::path(path).filename().string();
        auto a = std::make_shared<account>();
        // Cuts the leading dot and the suffix, the reverse of addAccount's path: .stashwell-2.json
        // has 17 characters, 17 - 1 - 5 = 11 are kept, giving stashwell-2.
        a->id = name.substr(1, name.size() - 1 - fileSuffix.size());
        a->path = path;
        accountFields& f = of(*a);
        f.cfg = std::move(*l.cfg);
        // From here on these fields hold the current state; persist copies them back into cfg
        // before a save, so the two lists must stay in step.
        f.repeat = f.cfg.Repeat.Enabled;
        f.nextRun = f.cfg.Repeat.NextRun;
        f.lastClean = f.cfg.Repeat.LastClean;
        f.signInRefused = f.cfg.SignInRefused;
        f.notified = f.cfg.Notified;
        f.alert = f.cfg.MuchChanged;
        // A repeat with nothing due was cut off while its copy ran (the next run is set only
        // when a copy ends): it is due now, or it would never run again.
        if (f.repeat && f.nextRun.isZero()) f.nextRun = clock->Now();
        const std::string& own = f.cfg.Disk.ClientID;
        if (!own.empty() && own != windowClientID() && std::regex_match(own, appIDPattern()) &&
            !f.cfg.Mail.Token.empty())
            f.ownApp = own;
        accounts[a->id] = std::move(a);
    }
    if (accounts.empty()) addAccount();
}

std::shared_ptr<account> ui::addAccount() {
    std::string id = "stashwell";
    // Gaps are filled: with stashwell and stashwell-3 present the new id is stashwell-2. An id can
    // thus pass to another account, which is why holds compares addresses as well.
    for (int n = 2; accounts.contains(id); ++n) id = "stashwell-" + std::to_string(n);
    auto a = std::make_shared<account>();
    a->id = id;
    a->path = (std::filesystem::path(dir) / ("." + id + ".json")).string();
    config& c = of(*a).cfg;
    c.Mail.Enabled = true;
    c.Disk.Enabled = true;
    c.Mail.Host = imapAddress();
    accounts[id] = a;
    return a;
}

bool ui::holds(const account& a) const {
    auto it = accounts.find(a.id);
    return it != accounts.end() && it->second.get() == &a;
}

job* ui::runningJob(const account& a) {
    const auto& j = of(a).job;
    return j && of(*j).Running ? &of(*j) : nullptr;
}

bool accountFiles::due(const std::string& path, uint64_t seq) {
    // A path seen for the first time is always due. After change 7, change 5 is refused and change
    // 8 accepted. The number is recorded before the file is touched, so even a change that then
    // fails voids the older ones.
    auto [it, fresh] = done_.try_emplace(path, seq);
    if (fresh) return true;
    if (it->second >= seq) return false;
    it->second = seq;
    return true;
}

Status accountFiles::write(const std::string& path, uint64_t seq, const config& cfg) {
    MutexLock lock(mu_);
    if (!due(path, seq)) return {};
    return save(path, cfg);
}

Status accountFiles::remove(const std::string& path, uint64_t seq) {
    MutexLock lock(mu_);
    if (!due(path, seq)) return {};
    std::error_code ec;
    // For a file that was not there remove returns false without an error, so false alone is no
    // failure.
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return sw::fail(errorf("{}: файл настроек не удалён: {}", path, ec.message()));
    return {};
}

Status ui::change(account& a, const std::function<void(config&, accountFields&)>& mutation) {
    std::string path;
    {
        MutexLock lock(mu);
        // A check runs without the lock; the account may have been removed meanwhile, and its file
        // name may already belong to a new account. Saving then would bring the removed one back.
        if (!holds(a)) return sw::fail("аккаунт удалён, пока шла проверка");
        accountFields& f = of(a);
        mutation(f.cfg, f);
        ++f.rev;
        // Queued under the same hold of mu as the mutation, so the change numbers follow the order
        // of the edits.
        persist(a);
        path = a.path;
    }
    return flushFiles(path);
}

void ui::persist(account& a) {
    accountFields& f = of(a);
    f.cfg.Repeat = {.Enabled = f.repeat, .NextRun = f.nextRun, .LastClean = f.lastClean};
    f.cfg.SignInRefused = f.signInRefused;
    f.cfg.Notified = f.notified;
    f.cfg.MuchChanged = f.alert;
    unsaved_.push_back({.path = a.path, .seq = ++fileSeq_, .cfg = f.cfg});
}

void ui::forget(const account& a) { unsaved_.push_back({.path = a.path, .seq = ++fileSeq_, .cfg = std::nullopt}); }

Status ui::flushFiles(const std::string& path) {
    std::vector<fileChange> changes;
    {
        MutexLock lock(mu);
        changes.swap(unsaved_);
    }
    Status out;
    for (const auto& c : changes) {
        Status st = c.cfg ? files_.write(c.path, c.seq, *c.cfg) : files_.remove(c.path, c.seq);
        if (c.path == path) out = std::move(st);
    }
    return out;
}

accountView ui::view(const account& a) {
    const accountFields& f = of(a);
    const config& c = f.cfg;
    accountView v;
    v.ID = a.id;
    v.Rev = f.rev;
    v.Login = c.Login;
    v.MailAuth = !c.Mail.Token.empty() || !c.Mail.Password.empty();
    v.DiskAuth = !c.Disk.Token.empty() || !c.Disk.Password.empty();
    v.MailErr = f.mailErr;
    v.Bucket = {.endpoint = c.Bucket.Endpoint,
                .region = c.Bucket.Region,
                .name = c.Bucket.Name,
                .access = c.Bucket.Access,
                .addressing = c.Bucket.Addressing,
                .hasSecret = !c.Bucket.Secret.empty(),
                .enabled = !c.Bucket.Disabled,
                .notes = f.bucketNotes};
    v.Alert = f.alert;
    v.Local.enabled = c.Local.Enabled;
    v.Local.path = c.Local.Path;
    if (!c.Local.Path.empty()) {
        if (auto free = ops.freeSpace(c.Local.Path)) {
            v.Local.free = *free;
            v.Local.freeH = human(*free);
        } else {
            v.Local.missing = "Папка недоступна — диск отключён или папку переместили";
        }
    }
    v.Mail = c.Mail.Enabled;
    v.Disk = c.Disk.Enabled;
    v.Spam = c.Mail.Spam;
    v.Folder = c.Disk.Folder;
    v.Speed = c.DownloadLimit;
    v.Repeat = f.repeat;
    v.NextRun = f.nextRun;
    v.LastClean = f.lastClean;
    if (!c.Mail.Token.empty() || !c.Disk.Token.empty()) {
        v.SignInUntil = c.OAuthExpires;
        // A zero expiry gives no warning. With 29 days left the flag is set, with 31 it is not;
        // past the end the difference is negative, so it stays set.
        v.SignInSoon = !c.OAuthExpires.isZero() && c.OAuthExpires - clock->Now() < signInWarning;
    }
    v.SignInAgain = f.signInRefused;
    v.Ready = f.ready();
    if (f.job) v.Job = of(*f.job);
    v.AuthURL = authURL(f.clientID());
    v.OwnApp = !f.ownApp.empty();
    if (f.volume) v.Volume = of(*f.volume);
    return v;
}

Result<std::string> sessionKey(const std::function<std::string(size_t)>& random) {
    constexpr size_t n = 24;
    std::string raw;
    try {
        raw = random(n);
    } catch (const std::exception&) {
        // Clearing raw sends an exception down the same path as a short answer: its size is then
        // 0, not 24.
        raw.clear();
    }
    if (raw.size() != n) return fail(Error("не удалось получить случайный ключ сеанса"));
    return hexLower(raw);
}

}  // namespace sw::app

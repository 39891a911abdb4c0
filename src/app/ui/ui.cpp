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
            if (a->job && a->job->Running) a->job->Stopping = true;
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
    std::vector<uint64_t> ids;
    for (const auto& t : tasks) ids.push_back(t.id);
    tasks.clear();  // joins
    MutexLock lock(mu);
    for (uint64_t id : ids) ended_.erase(id);
}

void ui::spawn(std::function<void()> fn) {
    std::erase_if(tasks_, [this](const task& t) REQUIRES(mu) { return ended_.erase(t.id) > 0; });
    const uint64_t id = ++taskSeq_;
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
        a->id = name.substr(1, name.size() - 1 - fileSuffix.size());
        a->path = path;
        a->cfg = std::move(*l.cfg);
        a->repeat = a->cfg.Repeat.Enabled;
        a->nextRun = a->cfg.Repeat.NextRun;
        a->lastClean = a->cfg.Repeat.LastClean;
        a->signInRefused = a->cfg.SignInRefused;
        a->notified = a->cfg.Notified;
        a->alert = a->cfg.MuchChanged;
        // A repeat with nothing due was cut off while its copy ran (the next run is set only
        // when a copy ends): it is due now, or it would never run again.
        if (a->repeat && a->nextRun.isZero()) a->nextRun = clock->Now();
        const std::string& own = a->cfg.Disk.ClientID;
        if (!own.empty() && own != windowClientID() && std::regex_match(own, appIDPattern()) &&
            !a->cfg.Mail.Token.empty())
            a->ownApp = own;
        accounts[a->id] = std::move(a);
    }
    if (accounts.empty()) addAccount();
}

std::shared_ptr<account> ui::addAccount() {
    std::string id = "stashwell";
    for (int n = 2; accounts.contains(id); ++n) id = "stashwell-" + std::to_string(n);
    auto a = std::make_shared<account>();
    a->id = id;
    a->path = (std::filesystem::path(dir) / ("." + id + ".json")).string();
    a->cfg.Mail.Enabled = true;
    a->cfg.Disk.Enabled = true;
    a->cfg.Mail.Host = imapAddress();
    accounts[id] = a;
    return a;
}

bool ui::holds(const account& a) const {
    auto it = accounts.find(a.id);
    return it != accounts.end() && it->second.get() == &a;
}

bool accountFiles::due(const std::string& path, uint64_t seq) {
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
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return sw::fail(errorf("{}: файл настроек не удалён: {}", path, ec.message()));
    return {};
}

Status ui::change(account& a, const std::function<void(config&, account&)>& mutation) {
    std::string path;
    {
        MutexLock lock(mu);
        // A check runs without the lock; the account may have been removed meanwhile, and its file
        // name may already belong to a new account. Saving then would bring the removed one back.
        if (!holds(a)) return sw::fail("аккаунт удалён, пока шла проверка");
        mutation(a.cfg, a);
        ++a.rev;
        persist(a);
        path = a.path;
    }
    return flushFiles(path);
}

void ui::persist(account& a) {
    a.cfg.Repeat = {.Enabled = a.repeat, .NextRun = a.nextRun, .LastClean = a.lastClean};
    a.cfg.SignInRefused = a.signInRefused;
    a.cfg.Notified = a.notified;
    a.cfg.MuchChanged = a.alert;
    unsaved_.push_back({.path = a.path, .seq = ++fileSeq_, .cfg = a.cfg});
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
    const config& c = a.cfg;
    accountView v;
    v.ID = a.id;
    v.Rev = a.rev;
    v.Login = c.Login;
    v.MailAuth = !c.Mail.Token.empty() || !c.Mail.Password.empty();
    v.DiskAuth = !c.Disk.Token.empty() || !c.Disk.Password.empty();
    v.MailErr = a.mailErr;
    v.Bucket = {.endpoint = c.Bucket.Endpoint,
                .region = c.Bucket.Region,
                .name = c.Bucket.Name,
                .access = c.Bucket.Access,
                .addressing = c.Bucket.Addressing,
                .hasSecret = !c.Bucket.Secret.empty(),
                .enabled = !c.Bucket.Disabled,
                .notes = a.bucketNotes};
    v.Alert = a.alert;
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
    v.Repeat = a.repeat;
    v.NextRun = a.nextRun;
    v.LastClean = a.lastClean;
    if (!c.Mail.Token.empty() || !c.Disk.Token.empty()) {
        v.SignInUntil = c.OAuthExpires;
        v.SignInSoon = !c.OAuthExpires.isZero() && c.OAuthExpires - clock->Now() < signInWarning;
    }
    v.SignInAgain = a.signInRefused;
    v.Ready = a.ready();
    if (a.job) v.Job = *a.job;
    v.AuthURL = authURL(a.clientID());
    v.OwnApp = !a.ownApp.empty();
    if (a.volume) v.Volume = *a.volume;
    return v;
}

Result<std::string> sessionKey(const std::function<std::string(size_t)>& random) {
    constexpr size_t n = 24;
    std::string raw;
    try {
        raw = random(n);
    } catch (const std::exception&) {
        raw.clear();
    }
    if (raw.size() != n) return fail(Error("не удалось получить случайный ключ сеанса"));
    return hexLower(raw);
}

}  // namespace sw::app

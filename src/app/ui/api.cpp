/*
 * Carries out the requests of the window's page: decodeRequest reads the JSON body, a handler
 * applies it to one account, and stateReply describes all accounts. Handlers that test a sign-in
 * or a target work on a copy of the settings without the lock, then store the outcome through
 * u.change. Those that edit the account themselves hold u.mu and first check u.holds, as the
 * account may have been removed meanwhile. Where they write files, flushFiles runs after the lock
 * is released. stateReply takes no lock itself, so its caller must hold u.mu.
 */
#include "app/ui/api.h"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <regex>
#include <system_error>
#include <utility>

#include "app/services.h"
#include "app/startup.h"
#include "core/json_fields.h"
#include "core/text.h"

namespace sw::app {

namespace {

using json = nlohmann::json;

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }

// The settings under the lock, for a test that runs without it.
config copyOf(ui& u, const account& a) {
    MutexLock lock(u.mu);
    return u.of(a).cfg;
}

}  // namespace

Result<request> decodeRequest(std::string_view body) {
    const Error broken("запрос не разобран");
    // With exceptions turned off, text that is not JSON comes back as a discarded value, tested on
    // the next line.
    json doc = json::parse(body, nullptr, false);
    if (doc.is_discarded()) return sw::fail(broken);
    request r;
    // A body of plain null counts as a request with every field at its default.
    if (doc.is_null()) return r;
    if (!doc.is_object()) return sw::fail(broken);
    // The readers below only clear this flag, so all fields are gone through and a single check at
    // the end refuses the request.
    bool ok = true;
    // Missing and null keys keep the defaults; a value of another type refuses the request.
    auto text = [&](const char* key, std::string& out) {
        if (jsonfield::text(doc, key, out) == jsonfield::got::wrongType) ok = false;
    };
    auto flag = [&](const char* key, bool& out) {
        if (jsonfield::flag(doc, key, out) == jsonfield::got::wrongType) ok = false;
    };
    text("id", r.ID);
    text("token", r.Token);
    // A missing lifetime keeps the default, but a negative one, one that does not fit or one of
    // another type refuses the whole request.
    if (const auto g = jsonfield::integer(doc, "expiresIn", r.ExpiresIn);
        g == jsonfield::got::wrongType || g == jsonfield::got::outOfRange || r.ExpiresIn < 0)
        ok = false;
    text("login", r.Login);
    text("password", r.Password);
    text("endpoint", r.Endpoint);
    text("region", r.Region);
    text("name", r.Name);
    text("access", r.Access);
    text("secret", r.Secret);
    text("addressing", r.Addressing);
    flag("mail", r.Mail);
    flag("disk", r.Disk);
    flag("spam", r.Spam);
    text("folder", r.Folder);
    flag("repeat", r.Repeat);
    // Missing or null leaves Speed unset, which setOptions takes as "keep the saved limit"; 0 is a
    // value of its own and is stored. A negative number or a string refuses the request.
    if (auto it = doc.find("speed"); it != doc.end() && !it->is_null()) {
        if (it->is_number() && it->get<double>() >= 0 && std::isfinite(it->get<double>()))
            r.Speed = it->get<double>();
        else
            ok = false;
    }
    flag("dry", r.Dry);
    flag("verify", r.Verify);
    text("path", r.Path);
    flag("useBucket", r.UseBucket);
    flag("useLocal", r.UseLocal);
    flag("on", r.On);
    if (!ok) return sw::fail(broken);
    return r;
}

Status removeAccount(ui& u, const std::shared_ptr<account>& a, const request&) {
    std::string path;
    {
        MutexLock lock(u.mu);
        if (!u.holds(*a)) return sw::fail(noSuchAccount);
        if (u.runningJob(*a)) return sw::fail("сначала остановите копию");
        // The caller's shared pointer keeps the account alive after it leaves the map, so its id
        // and path can still be read.
        u.accounts.erase(a->id);
        u.forget(*a);
        path = a->path;
    }
    Status removed = u.flushFiles(path);
    // Only a removal that worked leaves the window without accounts; the page always has one.
    MutexLock lock(u.mu);
    // Looked at under a new lock, because other requests may have added or removed accounts while
    // the files were being written.
    if (removed && u.accounts.empty()) u.addAccount();
    return removed;
}

Status signIn(ui& u, const std::shared_ptr<account>& a, const request& r) {
    const std::string token = trimmed(r.Token);
    if (token.empty()) return sw::fail("Яндекс не вернул токен — попробуйте войти ещё раз");
    auto login = u.ops.whoAmI(token);
    if (!login) return sw::fail(login.error());
    Status disk = u.ops.checkDisk(token);
    // The password is removed from the copy so that the mail test stands on the token alone.
    config probe = copyOf(u, *a);
    probe.Login = *login;
    probe.Mail.Token = token;
    probe.Mail.Password.clear();
    Status mail = u.ops.checkMail(probe);
    // One working service is enough to sign in. When both refuse, the message carries the Disk's
    // error.
    if (!disk && !mail) return sw::fail(wrapf(disk.error(), "токен не открывает ни Диск, ни почту: {}", disk.error()));

    // Works on the account's current settings and not on probe, so changes made elsewhere during
    // the tests survive, apart from the fields set here.
    return u.change(*a, [&](config& c, accountFields& acc) REQUIRES(u.mu) {
        c.Login = *login;
        // A token that opens only the mail is not kept for the Disk, and the old Disk token goes
        // as well.
        c.Disk.Token = disk ? token : "";
        c.Disk.Password.clear();
        c.Disk.ClientID = acc.clientID();
        // Beyond ten years is no lifetime Yandex gives; such a figure is not believed.
        const bool known = r.ExpiresIn > 0 && r.ExpiresIn < int64_t(10) * 365 * 24 * 3600;
        // 3600 gives one hour from now; 0, or 315360000 and more, gives the zero time, which
        // stands for unknown.
        c.OAuthExpires = known ? u.clock->Now() + std::chrono::seconds(r.ExpiresIn) : Time();
        acc.signInRefused.clear();
        acc.mailErr.clear();
        if (mail) {
            c.Mail.Token = token;
            c.Mail.Password.clear();
        } else {
            // The token does not open the mail, so none is kept for it. A saved application
            // password stays in use, and the error is shown only when there is no such password.
            c.Mail.Token.clear();
            if (c.Mail.Password.empty()) acc.mailErr = mail.error().message();
        }
        if (c.Mail.Host.empty()) c.Mail.Host = imapAddress();
        u.measure(a);
    });
}

Status setOwnApp(ui& u, const std::shared_ptr<account>& a, const request& r) {
    const std::string id = trimmed(r.Token);
    // An empty identifier passes and brings back the built-in application, since clientID falls
    // back to it.
    if (!id.empty() && !std::regex_match(id, appIDPattern()))
        return sw::fail("ClientID — это 32 знака из цифр и букв a–f; скопируйте его со страницы приложения");
    // Saved as the Disk client_id with the next sign-in; until then only the card changes.
    MutexLock lock(u.mu);
    if (!u.holds(*a)) return sw::fail(noSuchAccount);
    accountFields& f = u.of(*a);
    f.ownApp = id;
    ++f.rev;
    return {};
}

Status setMailPassword(ui& u, const std::shared_ptr<account>& a, const request& r) {
    config probe = copyOf(u, *a);
    // An empty login in the request means the saved one; the check below refuses only when both
    // are empty.
    if (std::string login = trimmed(r.Login); !login.empty()) probe.Login = login;
    if (probe.Login.empty())
        return sw::fail("укажите логин Яндекса целиком, например ivan@" + std::string(yandexMailDomain));
    const std::string password = trimmed(r.Password);
    // mailSource prefers a token to a password, so a token left in the copy would hide the
    // password being tested.
    probe.Mail.Token.clear();
    probe.Mail.Password = password;
    if (Status st = u.ops.checkMail(probe); !st)
        return sw::fail(wrapf(st.error(), "почта не открылась: {}", st.error()));
    return u.change(*a, [&](config& c, accountFields& acc) REQUIRES(u.mu) {
        c.Login = probe.Login;
        c.Mail.Token.clear();
        c.Mail.Password = password;
        acc.mailErr.clear();
        acc.signInRefused.clear();
        u.measure(a);
    });
}

Status setBucket(ui& u, const std::shared_ptr<account>& a, const request& r) {
    config probe = copyOf(u, *a);
    bucketConfig& b = probe.Bucket;
    b.Endpoint = trimmed(r.Endpoint);
    b.Region = trimmed(r.Region);
    b.Name = trimmed(r.Name);
    b.Access = trimmed(r.Access);
    b.Addressing = r.Addressing;
    // An empty secret keeps the saved one: the page never receives it back to send again.
    if (std::string secret = trimmed(r.Secret); !secret.empty()) b.Secret = secret;
    if (b.Endpoint.empty() || b.Name.empty() || b.Access.empty() || b.Secret.empty())
        return sw::fail("заполните адрес, имя бакета и оба ключа");
    auto checked = u.ops.checkBucket(probe);
    if (!checked) return sw::fail(wrapf(checked.error(), "бакет не принял пробную запись: {}", checked.error()));
    return u.change(*a, [&](config& c, accountFields& acc) {
        // The rest of the bucket record is replaced by the tested one, but the switch is taken
        // from the current settings: setTargets may have changed it since the copy was made.
        const bool disabled = c.Bucket.Disabled;
        c.Bucket = b;
        c.Bucket.Disabled = disabled;
        acc.bucketNotes = std::move(*checked);
    });
}

Status setTargets(ui& u, const std::shared_ptr<account>& a, const request& r) {
    return u.change(*a, [&](config& c, accountFields&) {
        // The bucket's switch is stored as Disabled and the folder's as Enabled, so only the first
        // is inverted. Neither target is tested here.
        c.Bucket.Disabled = !r.UseBucket;
        c.Local.Enabled = r.UseLocal;
    });
}

Status setLocal(ui& u, const std::shared_ptr<account>& a, const request& r) {
    const std::string path = trimmed(r.Path);
    if (path.empty()) return sw::fail("укажите папку");
    auto [clean, st] = u.ops.checkFolder(path);
    if (!st) return sw::fail(wrapf(st.error(), "папка не подходит: {}", st.error()));
    return u.change(*a, [&](config& c, accountFields&) {
        // Saves the path as checkFolder returned it, not as it was typed, and choosing a folder
        // also switches it on.
        c.Local.Path = clean;
        c.Local.Enabled = true;
    });
}

Status setOptions(ui& u, const std::shared_ptr<account>& a, const request& r) {
    // Outer slashes are dropped and inner ones kept: "/Photos/2024/" becomes "Photos/2024", and
    // "/" becomes empty. The view points into r.Folder until it is copied into the settings.
    std::string_view folder = trimSpace(r.Folder);
    while (folder.starts_with('/')) folder.remove_prefix(1);
    while (folder.ends_with('/')) folder.remove_suffix(1);
    // Not counted in rev: the page must not rebuild the card while the user ticks boxes or
    // types the folder.
    std::string path;
    {
        MutexLock lock(u.mu);
        if (!u.holds(*a)) return sw::fail(noSuchAccount);
        accountFields& f = u.of(*a);
        config& c = f.cfg;
        c.Mail.Enabled = r.Mail;
        c.Disk.Enabled = r.Disk;
        c.Mail.Spam = r.Spam;
        c.Disk.Folder = std::string(folder);
        if (r.Speed) c.DownloadLimit = *r.Speed;
        // Turning the repeat on while nothing is due makes the next copy due a period on, as after
        // a copy: without it, a repeat turned on before any copy would never start one.
        if (r.Repeat && !f.repeat && f.nextRun.isZero() && !u.runningJob(*a))
            f.nextRun = u.clock->Now() + u.repeatEvery;
        // Assigned only after the test above, which needs the old value to see that the repeat is
        // being turned on.
        f.repeat = r.Repeat;
        // Turning the repeat off also drops the due time, so turning it on again counts a full
        // period from that moment.
        if (!r.Repeat) f.nextRun = Time();
        u.persist(*a);
        path = a->path;
    }
    return u.flushFiles(path);
}

Status countVolume(ui& u, const std::shared_ptr<account>& a, const request&) {
    MutexLock lock(u.mu);
    if (!u.holds(*a)) return sw::fail(noSuchAccount);
    if (u.of(*a).cfg.Login.empty()) return sw::fail("сначала войдите в Яндекс");
    u.measure(a);
    return {};
}

Status startCopy(ui& u, const std::shared_ptr<account>& a, const request& r) {
    MutexLock lock(u.mu);
    if (!u.holds(*a)) return sw::fail(noSuchAccount);
    // Starts under the same lock as the check above, so the account cannot be removed between the
    // two.
    return u.start(a, r.Dry, r.Verify);
}

Status alertSeen(ui& u, const std::shared_ptr<account>& a, const request&) {
    std::string path;
    {
        MutexLock lock(u.mu);
        if (!u.holds(*a)) return sw::fail(noSuchAccount);
        u.of(*a).alert.clear();
        // Saved as well as cleared, so that a warning already seen does not come back from the
        // settings file.
        u.persist(*a);
        path = a->path;
    }
    return u.flushFiles(path);
}

Status stopCopy(ui& u, const std::shared_ptr<account>& a, const request&) {
    MutexLock lock(u.mu);
    if (!u.holds(*a)) return sw::fail(noSuchAccount);
    // Only raises the flag and returns at once; the copy may still be running when the page gets
    // its answer.
    if (job* j = u.runningJob(*a)) j->Stopping = true;
    // The due time is dropped even when no copy is running, while the repeat switch stays as it
    // was.
    u.of(*a).nextRun = Time();
    return {};
}

nlohmann::ordered_json stateReply(ui& u) {
    // Every state reply records when the page last asked.
    u.lastSeen = u.clock->Now();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // The map is ordered by id byte for byte.
    for (const auto& [id, a] : u.accounts) list.push_back(toJSON(u.view(*a)));
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["accounts"] = std::move(list);
    out["redirectURI"] = redirectURI();
    // Whole hours only, cut and not rounded: a period of 90 minutes is sent as 1.
    out["repeatHours"] = std::chrono::duration_cast<std::chrono::hours>(u.repeatEvery).count();
    out["version"] = programVersion;
    out["autostart"] = u.autostart;
    return out;
}

}  // namespace sw::app

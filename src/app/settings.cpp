#include "app/settings.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "core/json_fields.h"
#include "core/os_error.h"
#include "core/stream.h"
#include "localfs/durable.h"

namespace sw::app {

namespace {

using json = nlohmann::ordered_json;

// Reads values out of a decoded object, remembering every key whose value had the wrong type.
// Missing and null keys leave the defaults.
class Decoder {
public:
    std::vector<std::string> wrong;

    void text(const json& obj, const char* key, std::string_view where, std::string& out) {
        if (jsonfield::text(obj, key, out) == jsonfield::got::wrongType) wrong.push_back(name(where, key));
    }

    void flag(const json& obj, const char* key, std::string_view where, bool& out) {
        if (jsonfield::flag(obj, key, out) == jsonfield::got::wrongType) wrong.push_back(name(where, key));
    }

    // An RFC 3339 time; text that is not one counts as the wrong type.
    void time(const json& obj, const char* key, std::string_view where, Time& out) {
        std::string text;
        const jsonfield::got g = jsonfield::text(obj, key, text);
        if (g == jsonfield::got::absent) return;
        std::optional<Time> t = g == jsonfield::got::read ? parseRFC3339(text) : std::nullopt;
        if (!t) {
            wrong.push_back(name(where, key));
            return;
        }
        out = *t;
    }

    // A number of at least 0; anything else is a wrong value and leaves out as it was.
    void number(const json& obj, const char* key, std::string_view where, double& out) {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return;
        if (!it->is_number() || !(it->get<double>() >= 0) || !std::isfinite(it->get<double>())) {
            wrong.push_back(name(where, key));
            return;
        }
        out = it->get<double>();
    }

    // The nested object under key, or nullptr when it is absent or not an object.
    const json* object(const json& obj, const char* key) {
        const json* v = nullptr;
        if (jsonfield::object(obj, key, v) == jsonfield::got::wrongType) wrong.push_back(key);
        return v;
    }

private:
    static std::string name(std::string_view where, const char* key) {
        return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
    }
};

config decode(const json& doc, Decoder& d) {
    config c;
    if (const json* b = d.object(doc, "bucket")) {
        d.text(*b, "endpoint", "bucket", c.Bucket.Endpoint);
        d.text(*b, "region", "bucket", c.Bucket.Region);
        d.text(*b, "bucket", "bucket", c.Bucket.Name);
        d.text(*b, "access_key", "bucket", c.Bucket.Access);
        d.text(*b, "secret_key", "bucket", c.Bucket.Secret);
        d.text(*b, "addressing", "bucket", c.Bucket.Addressing);
        d.flag(*b, "disabled", "bucket", c.Bucket.Disabled);
    }
    if (const json* l = d.object(doc, "local")) {
        d.flag(*l, "enabled", "local", c.Local.Enabled);
        d.text(*l, "path", "local", c.Local.Path);
    }
    d.text(doc, "login", "", c.Login);
    if (const json* m = d.object(doc, "mail")) {
        d.flag(*m, "enabled", "mail", c.Mail.Enabled);
        d.text(*m, "host", "mail", c.Mail.Host);
        d.text(*m, "app_password", "mail", c.Mail.Password);
        d.text(*m, "oauth_token", "mail", c.Mail.Token);
        d.flag(*m, "include_spam_and_trash", "mail", c.Mail.Spam);
    }
    if (const json* k = d.object(doc, "disk")) {
        d.flag(*k, "enabled", "disk", c.Disk.Enabled);
        d.text(*k, "oauth_token", "disk", c.Disk.Token);
        d.text(*k, "client_id", "disk", c.Disk.ClientID);
        d.text(*k, "app_password", "disk", c.Disk.Password);
        d.text(*k, "folder", "disk", c.Disk.Folder);
    }
    d.time(doc, "oauth_expires", "", c.OAuthExpires);
    d.text(doc, "sign_in_refused", "", c.SignInRefused);
    if (const json* r = d.object(doc, "repeat")) {
        d.flag(*r, "enabled", "repeat", c.Repeat.Enabled);
        d.time(*r, "next_run", "repeat", c.Repeat.NextRun);
        d.time(*r, "last_clean", "repeat", c.Repeat.LastClean);
    }
    if (const json* n = d.object(doc, "notified"); n != nullptr && n->is_object())
        for (const auto& [kind, when] : n->items()) {
            Time t;
            d.time(*n, kind.c_str(), "notified", t);
            if (!t.isZero()) c.Notified[kind] = t;
        }
    d.text(doc, "much_changed", "", c.MuchChanged);
    d.number(doc, "download_mb_per_second", "", c.DownloadLimit);
    return c;
}

json toJSON(const config& c) {
    json b = json::object();
    b["endpoint"] = c.Bucket.Endpoint;
    b["region"] = c.Bucket.Region;
    b["bucket"] = c.Bucket.Name;
    b["access_key"] = c.Bucket.Access;
    b["secret_key"] = c.Bucket.Secret;
    b["addressing"] = c.Bucket.Addressing;
    if (c.Bucket.Disabled) b["disabled"] = true;

    json l = json::object();
    l["enabled"] = c.Local.Enabled;
    l["path"] = c.Local.Path;

    json m = json::object();
    m["enabled"] = c.Mail.Enabled;
    m["host"] = c.Mail.Host;
    m["app_password"] = c.Mail.Password;
    if (!c.Mail.Token.empty()) m["oauth_token"] = c.Mail.Token;
    m["include_spam_and_trash"] = c.Mail.Spam;

    json k = json::object();
    k["enabled"] = c.Disk.Enabled;
    k["oauth_token"] = c.Disk.Token;
    k["client_id"] = c.Disk.ClientID;
    k["app_password"] = c.Disk.Password;
    k["folder"] = c.Disk.Folder;

    json doc = json::object();
    doc["bucket"] = std::move(b);
    doc["local"] = std::move(l);
    doc["login"] = c.Login;
    doc["mail"] = std::move(m);
    doc["disk"] = std::move(k);
    if (!c.OAuthExpires.isZero()) doc["oauth_expires"] = formatRFC3339(c.OAuthExpires);
    if (!c.SignInRefused.empty()) doc["sign_in_refused"] = c.SignInRefused;
    if (c.Repeat != repeatConfig{}) {
        json r = json::object();
        r["enabled"] = c.Repeat.Enabled;
        r["next_run"] = formatRFC3339(c.Repeat.NextRun);
        r["last_clean"] = formatRFC3339(c.Repeat.LastClean);
        doc["repeat"] = std::move(r);
    }
    if (!c.Notified.empty()) {
        json n = json::object();
        for (const auto& [kind, when] : c.Notified) n[kind] = formatRFC3339(when);
        doc["notified"] = std::move(n);
    }
    if (!c.MuchChanged.empty()) doc["much_changed"] = c.MuchChanged;
    if (c.DownloadLimit > 0) doc["download_mb_per_second"] = c.DownloadLimit;
    return doc;
}

// The file's bytes, and a note when it was open to other users: it holds secrets, so its
// permissions are narrowed to its owner's at once rather than at the next save, which may never
// come. Only the group's and others' bits go; the owner's stay as they were.
struct fileText {
    std::string data;
    std::string note;
};

std::string narrowAccess(int fd, const std::string& path) {
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return {};
    const mode_t was = st.st_mode & 07777, now = st.st_mode & 0700;
    if (::fchmod(fd, now) != 0) {
        return fmt::format("Файл настроек {} доступен другим пользователям (права {:04o}), сузить права не удалось: {}",
                           path, was, lastOSError(path).message());
    }
    return fmt::format("Файл настроек {} был доступен другим пользователям (права {:04o}), теперь права {:04o}.", path,
                       was, now);
}

Result<fileText> readFile(const std::string& path, int& failedErrno) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        failedErrno = errno;
        return fail(osError(path, failedErrno));
    }
    fileText out;
    out.note = narrowAccess(fd, path);
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            failedErrno = errno;
            Error e = osError(path, failedErrno);
            ::close(fd);
            return fail(e);
        }
        if (n == 0) break;
        out.data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// Builds the document as far as the text is valid, so that a damaged file still yields the
// settings that precede the damage. Only complete values are ever stored.
class PartialBuilder final : public nlohmann::json_sax<json> {
public:
    json root;
    size_t errorByte = 0;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t& v) override { return put(json::binary(std::move(v))); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        key_ = std::move(k);
        return true;
    }
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        errorByte = position;
        return false;
    }

private:
    // The open containers, innermost last. Only the innermost grows, so the pointers to its
    // ancestors stay valid.
    std::vector<json*> stack_;
    string_t key_;

    json* add(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_object()) {
            json& slot = parent[key_];
            slot = std::move(v);
            return &slot;
        }
        parent.push_back(std::move(v));
        return &parent.back();
    }
    bool put(json v) {
        add(std::move(v));
        return true;
    }
    bool open(json v) {
        stack_.push_back(add(std::move(v)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

}  // namespace

std::string configPath(std::string_view flagValue) {
    if (!flagValue.empty()) return std::string(flagValue);
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') return "stashwell.json";
    std::string path = home;
    if (path.back() != '/') path += '/';
    return path + ".stashwell.json";
}

Loaded load(const std::string& path) {
    int failedErrno = 0;
    auto file = readFile(path, failedErrno);
    if (!file)
        return {.cfg = std::nullopt,
                .status = fail(wrapf(file.error(), "настройки не прочитаны: {}", file.error())),
                .unreadable = failedErrno != ENOENT};
    Loaded out;
    out.note = std::move(file->note);
    PartialBuilder doc;
    bool parsed = false;
    try {
        parsed = json::sax_parse(file->data, &doc);
    } catch (const json::exception&) {
        parsed = false;
    }
    Decoder d;
    out.cfg = doc.root.is_object() ? decode(doc.root, d) : config{};
    if (!parsed) {
        out.status = fail(errorf("файл настроек {} повреждён: ошибка JSON около байта {}", path, doc.errorByte));
    } else if (!doc.root.is_object()) {
        out.status = fail(errorf("файл настроек {} повреждён: в нём не объект JSON", path));
    } else if (!d.wrong.empty()) {
        out.status = fail(errorf("файл настроек {}: неверный тип значения: {}", path, fmt::join(d.wrong, ", ")));
    }
    return out;
}

Result<std::string> encode(const config& cfg) {
    try {
        return toJSON(cfg).dump(2) + "\n";
    } catch (const json::exception&) {
        // Only text that is not UTF-8 fails here; replacing it would silently change a
        // password or a path.
        return fail("настройки не сохранены: в них есть текст не в кодировке UTF-8");
    }
}

Status save(const std::string& path, const config& cfg) {
    auto data = encode(cfg);
    if (!data) return fail(data.error());
    std::string base = path.substr(path.rfind('/') + 1);
    StringReader body(std::move(*data));
    // Secrets inside: exactly 0600, whatever an older file had; a save cut off by a kill or a
    // power cut left its temporary file, secrets and all.
    return localfs::writeDurably(path, body, -1,
                                 {.tmpPrefix = "." + base + ".tmp-",
                                  .mode = 0600,
                                  .exactMode = true,
                                  .shownAs = path,
                                  .leftoversAfter = std::chrono::minutes(10)});
}

bool useBucket(const config& cfg) {
    return !cfg.Bucket.Disabled && !cfg.Bucket.Name.empty() && !cfg.Bucket.Secret.empty();
}

bool useLocal(const config& cfg) { return cfg.Local.Enabled && !cfg.Local.Path.empty(); }

}  // namespace sw::app

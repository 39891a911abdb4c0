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
class decoder {
public:
    // Full names in the order decode meets them; load joins them into its error, as in "login,
    // mail.host".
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
    // ("mail", "host") gives "mail.host", and ("", "login") gives "login".
    static std::string name(std::string_view where, const char* key) {
        return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
    }
};

// Whether a key is written when its value is the default (empty, false, zero); read it is
// always the same.
enum class saved { always, whenSet };

// Every key of the file, in the file's order, once for reading and for writing: io is a reader
// (c a config to fill) or a writer (c the config to save). A section is written only when when
// holds; a reader enters every section present.
template <class IO, class C>
void eachKey(IO& io, C& c) {
    if (io.open("bucket")) {
        io.text("endpoint", c.Bucket.Endpoint);
        io.text("region", c.Bucket.Region);
        io.text("bucket", c.Bucket.Name);
        io.text("access_key", c.Bucket.Access);
        io.text("secret_key", c.Bucket.Secret);
        io.text("addressing", c.Bucket.Addressing);
        io.flag("disabled", c.Bucket.Disabled, saved::whenSet);
        io.close();
    }
    if (io.open("local")) {
        io.flag("enabled", c.Local.Enabled);
        io.text("path", c.Local.Path);
        io.close();
    }
    io.text("login", c.Login);
    if (io.open("mail")) {
        io.flag("enabled", c.Mail.Enabled);
        io.text("host", c.Mail.Host);
        io.text("app_password", c.Mail.Password);
        io.text("oauth_token", c.Mail.Token, saved::whenSet);
        io.flag("include_spam_and_trash", c.Mail.Spam);
        io.close();
    }
    if (io.open("disk")) {
        io.flag("enabled", c.Disk.Enabled);
        io.text("oauth_token", c.Disk.Token);
        io.text("client_id", c.Disk.ClientID);
        io.text("app_password", c.Disk.Password);
        io.text("folder", c.Disk.Folder);
        io.close();
    }
    io.time("oauth_expires", c.OAuthExpires, saved::whenSet);
    io.text("sign_in_refused", c.SignInRefused, saved::whenSet);
    if (io.open("repeat", c.Repeat != repeatConfig{})) {
        io.flag("enabled", c.Repeat.Enabled);
        io.time("next_run", c.Repeat.NextRun);
        io.time("last_clean", c.Repeat.LastClean);
        io.close();
    }
    io.times("notified", c.Notified);
    io.text("much_changed", c.MuchChanged, saved::whenSet);
    io.number("download_mb_per_second", c.DownloadLimit, saved::whenSet);
}

// Fills a config from the document through the Decoder, one section at a time.
class reader {
public:
    reader(const json& doc, decoder& d) : doc_(doc), d_(d), cur_(&doc) {}

    bool open(const char* key, bool = true) {
        const json* v = d_.object(doc_, key);
        if (v == nullptr) return false;
        cur_ = v;
        where_ = key;
        return true;
    }
    void close() {
        cur_ = &doc_;
        where_ = {};
    }
    void text(const char* key, std::string& out, saved = saved::always) { d_.text(*cur_, key, where_, out); }
    void flag(const char* key, bool& out, saved = saved::always) { d_.flag(*cur_, key, where_, out); }
    void time(const char* key, Time& out, saved = saved::always) { d_.time(*cur_, key, where_, out); }
    void number(const char* key, double& out, saved = saved::always) { d_.number(*cur_, key, where_, out); }
    // An object of times by name; a name whose time is unreadable or zero is left out.
    template <class Map>
    void times(const char* key, Map& out) {
        const json* n = d_.object(*cur_, key);
        if (n == nullptr || !n->is_object()) return;
        for (const auto& [kind, when] : n->items()) {
            Time t;
            d_.time(*n, kind.c_str(), key, t);
            if (!t.isZero()) out[kind] = t;
        }
    }

private:
    const json& doc_;
    decoder& d_;
    const json* cur_;
    std::string_view where_;
};

// Builds the document of a config, one section at a time.
class writer {
public:
    json doc = json::object();

    bool open(const char* key, bool when = true) {
        if (!when) return false;
        key_ = key;
        section_ = json::object();
        cur_ = &section_;
        return true;
    }
    void close() {
        doc[key_] = std::move(section_);
        cur_ = &doc;
    }
    void text(const char* key, const std::string& v, saved s = saved::always) {
        if (s == saved::always || !v.empty()) (*cur_)[key] = v;
    }
    void flag(const char* key, bool v, saved s = saved::always) {
        if (s == saved::always || v) (*cur_)[key] = v;
    }
    void time(const char* key, const Time& v, saved s = saved::always) {
        if (s == saved::always || !v.isZero()) (*cur_)[key] = formatRFC3339(v);
    }
    void number(const char* key, double v, saved s = saved::always) {
        if (s == saved::always || v > 0) (*cur_)[key] = v;
    }
    template <class Map>
    void times(const char* key, const Map& m) {
        if (m.empty()) return;
        json n = json::object();
        for (const auto& [kind, when] : m) n[kind] = formatRFC3339(when);
        (*cur_)[key] = std::move(n);
    }

private:
    json section_;
    json* cur_ = &doc;
    const char* key_ = "";
};

config decode(const json& doc, decoder& d) {
    config c;
    reader r(doc, d);
    eachKey(r, c);
    return c;
}

json toJSON(const config& c) {
    writer w;
    eachKey(w, c);
    return std::move(w.doc);
}

// The file's bytes, and a note when it was open to other users: it holds secrets, so its
// permissions are narrowed to its owner's at once rather than at the next save, which may never
// come. Only the group's and others' bits go; the owner's stay as they were.
struct fileText {
    std::string data;
    std::string note;
};

// Works on the open descriptor, so the file changed is the one about to be read even if path is
// meanwhile replaced. The result is the note; a failed fchmod is told there and does not stop the
// reading.
std::string narrowAccess(int fd, const std::string& path) {
    struct stat st;
    // A pipe or device given as the path keeps its permissions.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return {};
    // For 0644, was is 0644 and now is 0600; 0755 becomes 0700.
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
class partialBuilder final : public nlohmann::json_sax<json> {
public:
    // Stays null when not even the first value was read, as for an empty file; load then falls
    // back to a default config.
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
    // Held until its value arrives, so text cut between the two leaves no entry for the key.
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
    // Nested keys overwrite it, which is harmless: add has made the parent's slot before the
    // nested container's first key is read.
    string_t key_;

    // Places v at the root, under the pending key or at the array's end, and returns where it now
    // lives so that open can push that address.
    json* add(json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_object()) {
            // A repeated key finds its existing slot, so the later value wins.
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
    // The container joins the tree while still empty and is filled in place; otherwise damage
    // inside it would lose the members already read.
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
    partialBuilder doc;
    bool parsed = false;
    try {
        parsed = json::sax_parse(file->data, &doc);
    } catch (const json::exception&) {
        parsed = false;
    }
    decoder d;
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

// Encoding comes first, so bad text ends the save before any file is created.
Status save(const std::string& path, const config& cfg) {
    auto data = encode(cfg);
    if (!data) return fail(data.error());
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, taking the whole path. For
    // "/home/u/.stashwell.json" the temporary prefix becomes "..stashwell.json.tmp-".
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

// Endpoint and access key are not looked at here. setup picks its default answer from this and
// useLocal.
bool useBucket(const config& cfg) {
    return !cfg.Bucket.Disabled && !cfg.Bucket.Name.empty() && !cfg.Bucket.Secret.empty();
}

bool useLocal(const config& cfg) { return cfg.Local.Enabled && !cfg.Local.Path.empty(); }

}  // namespace sw::app

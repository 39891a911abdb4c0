#include "imapsrc/source.h"

#include <algorithm>
#include <charconv>
#include <thread>

#include "core/crypto.h"

namespace sw::imapsrc {

struct Source::shared {
    std::mutex mu;                            // guards pool, folders and dialled
    std::vector<std::unique_ptr<conn>> pool;  // idle, logged-in connections; last in, first out
    std::map<std::string, Folder> folders;    // safe name -> folder, filled by List
    int dialled = 0;

    void put(std::unique_ptr<conn> c) {
        std::lock_guard lock(mu);
        pool.push_back(std::move(c));
    }
};

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool endsWith(std::string_view s, std::string_view p) {
    return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allDigits(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), isDigit); }
bool isWordChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

// Digits right after the first occurrence of word + " " (word standing alone when whole).
std::string_view digitsAfter(std::string_view line, std::string_view word, bool whole) {
    std::string needle = std::string(word) + " ";
    for (size_t at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
        if (whole && at > 0 && isWordChar(line[at - 1])) continue;
        size_t b = at + needle.size(), e = b;
        while (e < line.size() && isDigit(line[e])) ++e;
        if (e > b) return line.substr(b, e - b);
        if (!whole) return {};
    }
    return {};
}

// A literal announcement "{123}" at the end of a line: its length, or -1 when there is none.
// Lengths that do not fit count as none.
int64_t literalLength(std::string_view line) {
    if (line.size() < 3 || line.back() != '}') return -1;
    auto open = line.rfind('{');
    if (open == std::string_view::npos) return -1;
    auto d = line.substr(open + 1, line.size() - open - 2);
    if (!allDigits(d)) return -1;
    int64_t n = 0;
    auto [p, ec] = std::from_chars(d.data(), d.data() + d.size(), n);
    return ec == std::errc() ? n : -2;
}

// Reads the next response line; a literal announced by a line that carries no body is read
// and dropped (bounded), so the response stays in step.
Result<std::string> nextLine(conn& c, bool& literal, int64_t& length) {
    auto line = c.readLine();
    if (!line) return line;
    length = literalLength(*line);
    literal = length >= 0;
    if (length == -2) return fail(Error("сервер объявил литерал неверной длины"));
    return line;
}

Error vanished(std::string_view key) { return errorf("{}: письма уже нет в ящике", key); }

// The reader of one message: the rest of the FETCH literal, straight from the connection.
class body final : public ReadCloser {
public:
    body(std::shared_ptr<Source::shared> src, std::unique_ptr<conn> c, std::string tag, int64_t left)
        : src_(std::move(src)), c_(std::move(c)), tag_(std::move(tag)), left_(left) {}
    ~body() override { (void)close(); }

    Result<size_t> read(std::span<char> buf) override {
        if (err_) return fail(*err_);
        if (left_ == 0 || buf.empty()) return size_t{0};
        if (done_) return fail(Error("письмо уже закрыто"));
        // Renewed before every read: a big message may take long as long as data keeps coming.
        c_->renewDeadline();
        size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(buf.size())));
        auto n = c_->r.read(buf.first(want));
        if (!n) {
            err_ = n.error();
            return fail(*err_);
        }
        if (*n == 0) {
            err_ = Error("сервер закрыл соединение посреди письма");
            return fail(*err_);
        }
        left_ -= static_cast<int64_t>(*n);
        return *n;
    }

    Status close() override {
        if (done_) return {};
        done_ = true;
        // In the middle of a literal the connection cannot carry another command.
        if (left_ > 0 || err_) {
            c_.reset();
            return {};
        }
        std::string prefix = tag_ + " ";
        c_->renewDeadline();
        for (;;) {
            bool literal = false;
            int64_t length = 0;
            auto line = nextLine(*c_, literal, length);
            if (!line) {
                c_.reset();
                return {};
            }
            if (startsWith(*line, prefix)) break;
            if (literal) {
                if (length > static_cast<int64_t>(maxLiteral) || !c_->r.readFull(static_cast<size_t>(length))) {
                    c_.reset();
                    return {};
                }
            }
        }
        src_->put(std::move(c_));
        return {};
    }

private:
    std::shared_ptr<Source::shared> src_;
    std::unique_ptr<conn> c_;
    std::string tag_;
    int64_t left_;
    bool done_ = false;
    std::optional<Error> err_;
};

}  // namespace

const Error& errUnavailable() {
    static const Error e = Error::fixed("почтовый сервер временно не отдаёт письма");
    return e;
}

std::string safeName(std::string_view name) {
    std::string out(name);
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == '\\') ch = '_';
    return out;
}

std::vector<std::string> safeNames(const std::vector<Folder>& folders) {
    std::vector<std::string> names;
    std::vector<bool> plain;
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < folders.size(); ++i) {
        const Folder& f = folders[i];
        names.push_back(safeName(f.Name));
        bool slashMade =
            !f.delim.empty() && f.delim != "NIL" && f.delim != "/" && decodeUTF7(f.Raw).find('/') != std::string::npos;
        plain.push_back(names.back() == f.Name && !slashMade);
        groups[names.back()].push_back(i);
    }
    for (auto& [name, members] : groups) {
        if (members.size() < 2) continue;
        auto keeper = std::find_if(members.begin(), members.end(), [&](size_t i) { return plain[i]; });
        for (auto it = members.begin(); it != members.end(); ++it) {
            if (it == keeper) continue;
            names[*it].append("~").append(hexLower(sha256(folders[*it].Raw)), 0, 8);
        }
    }
    return names;
}

Source::Source(std::string addr, std::string user, std::string pass, bool oauth)
    : addr_(std::move(addr)),
      user_(std::move(user)),
      pass_(std::move(pass)),
      oauth_(oauth),
      st_(std::make_shared<shared>()) {}

std::unique_ptr<Source> Source::New(std::string addr, std::string user, std::string password) {
    return std::unique_ptr<Source>(new Source(std::move(addr), std::move(user), std::move(password), false));
}

std::unique_ptr<Source> Source::NewOAuth(std::string addr, std::string user, std::string token) {
    return std::unique_ptr<Source>(new Source(std::move(addr), std::move(user), std::move(token), true));
}

Source::~Source() { Close(); }

int Source::dials() const {
    std::lock_guard lock(st_->mu);
    return st_->dialled;
}

Result<std::unique_ptr<conn>> Source::get() {
    {
        std::lock_guard lock(st_->mu);
        if (!st_->pool.empty()) {
            auto c = std::move(st_->pool.back());
            st_->pool.pop_back();
            return c;
        }
        ++st_->dialled;
    }
    return conn::dial(dialParams{addr_, user_, pass_, oauth_, dialFn, DialTimeout, CommandTimeout});
}

Result<int> Source::Check() {
    auto c = get();
    if (!c) return fail(c.error());
    auto fs = (*c)->folders();
    if (!fs) return fail(fs.error());
    st_->put(std::move(*c));
    return static_cast<int>(fs->size());
}

Result<std::vector<mirror::Object>> Source::List(std::string_view) {
    auto got = get();
    if (!got) return fail(got.error());
    auto& c = *got;
    auto fs = c->folders();
    if (!fs) return fail(fs.error());
    auto names = safeNames(*fs);

    std::vector<mirror::Object> out;
    for (size_t i = 0; i < fs->size(); ++i) {
        const Folder& f = (*fs)[i];
        if (f.Skip && !IncludeSkipped) continue;
        {
            std::lock_guard lock(st_->mu);
            st_->folders[names[i]] = f;
        }
        // Such a name cannot travel in a quoted string; a backup that left the folder out
        // silently would be worse than one that says why it stops.
        if (breaksLine(f.Raw))
            return fail(
                errorf("папка {}: в имени есть перевод строки или нулевой байт, такую папку нельзя открыть", names[i]));
        auto ex = c->examine(f.Raw);
        if (!ex) return fail(ex.error());
        if (ex->exists == 0) continue;
        auto lines = c->cmd("UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE)");
        if (!lines) return fail(wrapf(lines.error(), "папка {}: {}", f.Name, lines.error()));
        for (auto& line : *lines) {
            std::string_view l = line;
            if (l.find(" FETCH ") == std::string_view::npos) continue;
            auto uid = digitsAfter(l, "UID", true);
            if (uid.empty()) continue;
            mirror::Object o;
            o.Key = fmt::format("{}/{}.{}.eml", names[i], ex->uidValidity, uid);
            if (auto size = digitsAfter(l, "RFC822.SIZE", false); !size.empty()) {
                int64_t n = 0;
                auto [p, ec] = std::from_chars(size.data(), size.data() + size.size(), n);
                o.Size = ec == std::errc() ? n : 0;
            }
            if (auto at = l.find("INTERNALDATE \""); at != std::string_view::npos) {
                auto rest = l.substr(at + 14);
                if (auto q = rest.find('"'); q != std::string_view::npos)
                    if (auto t = parseInternalDate(rest.substr(0, q))) o.LastModified = *t;
            }
            out.push_back(std::move(o));
        }
    }
    st_->put(std::move(c));
    return out;
}

Result<mirror::Opened> Source::Open(std::string_view key) {
    Result<mirror::Opened> last = fail(Error(""));
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(attempt * attempt * RetryDelay);
        last = openOnce(key);
        if (last || !last.error().is(errUnavailable())) return last;
    }
    return last;
}

Result<mirror::Opened> Source::openOnce(std::string_view key) {
    if (key.find('/') == std::string_view::npos || !endsWith(key, ".eml")) return fail(errorf("не письмо: {}", key));
    auto slash = key.rfind('/');
    std::string folderName(key.substr(0, slash));
    auto file = key.substr(slash + 1, key.size() - slash - 1 - 4);
    std::vector<std::string_view> pieces;
    for (size_t b = 0;;) {
        auto dot = file.find('.', b);
        pieces.push_back(file.substr(b, dot == std::string_view::npos ? std::string_view::npos : dot - b));
        if (dot == std::string_view::npos) break;
        b = dot + 1;
    }
    Folder f;
    bool known = false;
    {
        std::lock_guard lock(st_->mu);
        if (auto it = st_->folders.find(folderName); it != st_->folders.end()) {
            f = it->second;
            known = true;
        }
    }
    // The UID goes into the command line: only a number is a UID.
    if (!known || pieces.size() != 2 || !allDigits(pieces[1])) return fail(errorf("неизвестное письмо: {}", key));
    std::string validity(pieces[0]), uid(pieces[1]);

    auto got = get();
    if (!got) return fail(got.error());
    auto& c = *got;
    // The selection is reused only while it carries the key's UIDVALIDITY; after a mismatch
    // the folder is examined again on every try, so an old UID never reaches a renumbered folder.
    if (c->selected != f.Raw || c->selectedValidity != validity) {
        auto ex = c->examine(f.Raw);
        if (!ex) return fail(ex.error());
        if (ex->uidValidity != validity) {
            st_->put(std::move(c));
            return fail(errorf("{}: папка изменилась, письмо уйдёт в следующий запуск", key));
        }
    }
    auto tag = c->send("UID FETCH {} (BODY.PEEK[])", uid);
    if (!tag) return fail(tag.error());
    std::string prefix = *tag + " ";
    for (;;) {
        bool literal = false;
        int64_t length = 0;
        auto line = nextLine(*c, literal, length);
        if (!line) return fail(line.error());
        if (startsWith(*line, prefix)) {
            std::string rest = line->substr(prefix.size());
            st_->put(std::move(c));
            if ((rest.size() > 1 && startsWith(rest, "NO")) || rest.find("UNAVAILABLE") != std::string::npos)
                return fail(wrapf(errUnavailable(), "{}: {} ({})", key, errUnavailable(), rest));
            return fail(vanished(key));
        }
        if (!literal) continue;
        if (line->find("BODY[]") != std::string::npos) {
            mirror::Opened o;
            o.Size = length;
            o.ContentType = "message/rfc822";
            o.Body = std::make_unique<body>(st_, std::move(c), *tag, length);
            return o;
        }
        // Some other literal: read past it so the response stays in step.
        if (length > static_cast<int64_t>(maxLiteral))
            return fail(errorf("сервер объявил слишком длинный литерал ({} байт) вне текста письма", length));
        if (auto skip = c->r.readFull(static_cast<size_t>(length)); !skip) return fail(skip.error());
    }
}

void Source::Close() {
    std::vector<std::unique_ptr<conn>> idle;
    {
        std::lock_guard lock(st_->mu);
        idle.swap(st_->pool);
    }
    // Logged out outside the lock: a slow peer must not hold up a task returning a connection.
    for (auto& c : idle) {
        (void)c->sendLine("LOGOUT");
        c->close();
    }
}

}  // namespace sw::imapsrc

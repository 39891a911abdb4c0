#include "imapsrc/source.h"

#include <algorithm>
#include <charconv>
#include <deque>
#include <iterator>

#include "core/crypto.h"
#include "core/retry.h"
#include "core/text.h"
#include "mirror/listing.h"

namespace sw::imapsrc {

struct Source::shared {
    sw::Mutex mu;
    std::vector<std::unique_ptr<conn>> pool GUARDED_BY(mu);  // idle, logged-in connections; last in, first out
    std::map<std::string, Folder> folders GUARDED_BY(mu);    // safe name -> folder, filled by List
    // Counts attempts, not successes: it goes up before the dial, so a failed login is included.
    int dialled GUARDED_BY(mu) = 0;

    void put(std::unique_ptr<conn> c) {
        MutexLock lock(mu);
        pool.push_back(std::move(c));
    }
    void remember(const std::string& safe, const Folder& f) {
        MutexLock lock(mu);
        folders[safe] = f;
    }
};

const Error& errUnavailable() {
    static const Error e = Error::fixed("почтовый сервер временно не отдаёт письма", errNotHandedOut());
    return e;
}

std::string safeName(std::string_view name) {
    std::string out(name);
    // The cast matters where char is signed: without it the bytes of a UTF-8 letter would be
    // negative, pass the test for control characters and turn into "_".
    for (char& ch : out)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == '\\') ch = '_';
    return out;
}

// Works in two passes: the first groups folder indexes by safe name, the second renames inside
// groups of two or more. With folders "a\b" and "a_b" both safe names are "a_b"; the second needed
// no replacement and keeps it, the first becomes "a_b~" and eight hex digits.
std::vector<std::string> safeNames(const std::vector<Folder>& folders) {
    std::vector<std::string> names;
    std::vector<bool> plain;
    std::map<std::string, std::vector<size_t>> groups;
    for (size_t i = 0; i < folders.size(); ++i) {
        const Folder& f = folders[i];
        names.push_back(safeName(f.Name));
        // With a delimiter other than "/", parseListLine has already made a literal slash "_": raw
        // "a/b" under "." arrives as Name "a_b". Comparing Name with its safe form would miss that
        // replacement, so the raw name is checked as well.
        bool slashMade =
            !f.delim.empty() && f.delim != "NIL" && f.delim != "/" && decodeUTF7(f.Raw).find('/') != std::string::npos;
        plain.push_back(names.back() == f.Name && !slashMade);
        groups[names.back()].push_back(i);
    }
    for (auto& [name, members] : groups) {
        if (members.size() < 2) continue;
        // When no member is plain, the keeper is end() and the whole group gets suffixes; when
        // several are, the first in listing order keeps the name.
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
    MutexLock lock(st_->mu);
    return st_->dialled;
}

// Takes the connection returned last, or dials when the pool is empty. The dial runs after the
// lock's scope has ended, so a slow login does not block other users of the pool.
Result<std::unique_ptr<conn>> Source::get() {
    {
        MutexLock lock(st_->mu);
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

namespace {

// Folder listings written ahead of their answers: at most this many command bytes in flight, so
// the writes never wait on a server that is itself waiting for its answers to be read.
constexpr size_t listingWindow = 16 << 10;

// One folder's line of "UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE)" as a listed object.
void addListed(mirror::Listing& out, std::string& key, std::string_view folder, std::string_view validity,
               std::string_view l) {
    if (l.find(" FETCH ") == std::string_view::npos) return;
    auto uid = digitsAfter(l, "UID", true);
    // A FETCH without the size is none of the listing's answers: another session changed
    // flags meanwhile, and the server told of it (some servers name the UID there too).
    auto digits = digitsAfter(l, "RFC822.SIZE", false);
    if (uid.empty() || digits.empty()) return;
    key.clear();
    fmt::format_to(std::back_inserter(key), "{}/{}.{}.eml", folder, validity, uid);
    int64_t size = 0;
    {
        int64_t n = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
        size = ec == std::errc() ? n : 0;
    }
    Time modified;
    if (auto at = l.find("INTERNALDATE \""); at != std::string_view::npos) {
        auto rest = l.substr(at + 14);
        if (auto q = rest.find('"'); q != std::string_view::npos)
            if (auto t = parseInternalDate(rest.substr(0, q))) modified = *t;
    }
    out.add(key, size, {}, modified);
}

// A tagged line that answers some other command than the one read now: the answers are out of
// step, and nothing after it can be trusted to belong to the folder it seems to.
bool taggedLine(std::string_view l) { return !l.empty() && l[0] != '*' && l[0] != '+'; }

// The folders a listing covers, as indices into fs; each is remembered under its safe name for
// Open. A name that cannot be sent is an error.
Result<std::vector<size_t>> chooseFolders(Source::shared& st, const std::vector<Folder>& fs,
                                          const std::vector<std::string>& names, bool includeSkipped) {
    std::vector<size_t> chosen;
    for (size_t i = 0; i < fs.size(); ++i) {
        const Folder& f = fs[i];
        if (f.Skip && !includeSkipped) continue;
        st.remember(names[i], f);
        // Such a name cannot travel in a quoted string; a backup that left the folder out
        // silently would be worse than one that says why it stops.
        if (breaksLine(f.Raw))
            return fail(
                errorf("папка {}: в имени есть перевод строки или нулевой байт, такую папку нельзя открыть", names[i]));
        chosen.push_back(i);
    }
    return chosen;
}

// The untagged lines of an EXAMINE answer read whole, and whether a tagged line of some other
// command came among them.
struct examineAnswer {
    Status status;
    std::vector<std::string> lines;
    bool outOfStep = false;
};

examineAnswer readExamine(conn& c, std::string_view tag) {
    examineAnswer a;
    c.renewDeadline();
    a.status = c.answer(tag, [&](std::string_view l) {
        a.outOfStep = a.outOfStep || taggedLine(l);
        a.lines.emplace_back(l);
    });
    return a;
}

// Every folder is examined and listed in turn on one connection, but the commands go out ahead
// of the answers: a far server costs a round trip for the whole listing rather than two per
// folder. The server runs them in order, so each listing follows its own folder's EXAMINE and
// takes the UIDVALIDITY that answer gave.
class folderListing {
public:
    folderListing(conn& c, const std::vector<Folder>& fs, const std::vector<std::string>& names,
                  std::vector<size_t> chosen)
        : c_(c), fs_(fs), names_(names), chosen_(std::move(chosen)) {
        // The run reads in key order, so the copy starts in the folder whose keys come first:
        // the connection is left with it selected, its EXAMINE sent behind the last listing,
        // rather than with the last folder listed, which would cost the first fetch a round trip.
        first_ = chosen_.empty() ? 0 : chosen_.front();
        for (size_t i : chosen_)
            if (names_[i] + "/" < names_[first_] + "/") first_ = i;
        reselect_ = !chosen_.empty() && first_ != chosen_.back();
    }

    // Every chosen folder's messages, added to out.
    Status listAll(mirror::Listing& out) {
        for (size_t k = 0; k < chosen_.size(); ++k) {
            if (auto st = sendMore(); !st) return st;
            if (auto st = listFolder(k, out); !st) return st;
        }
        return {};
    }

    // Reads the answer that selects the first folder again, if one was sent; whether the
    // connection is fit to pool.
    bool reselected();

private:
    struct sent {
        std::string examineTag, fetchTag;
        size_t bytes = 0;
    };

    Status sendMore();
    Status listFolder(size_t k, mirror::Listing& out);

    conn& c_;
    const std::vector<Folder>& fs_;
    const std::vector<std::string>& names_;
    const std::vector<size_t> chosen_;
    size_t first_ = 0;
    bool reselect_ = false;
    std::string firstTag_;
    std::deque<sent> flight_;
    size_t next_ = 0, inFlight_ = 0;
    std::string key_;  // reused for every entry's key
};

// Writes the next folders' commands while fewer than listingWindow bytes of them are in flight.
Status folderListing::sendMore() {
    std::string out;
    while (next_ < chosen_.size() && (flight_.empty() || inFlight_ + out.size() < listingWindow)) {
        const Folder& f = fs_[chosen_[next_++]];
        sent s{c_.nextTag(), c_.nextTag(), 0};
        size_t before = out.size();
        fmt::format_to(std::back_inserter(out), "{} EXAMINE {}\r\n{} UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE)\r\n",
                       s.examineTag, quote(f.Raw), s.fetchTag);
        s.bytes = out.size() - before;
        inFlight_ += s.bytes;
        flight_.push_back(std::move(s));
        if (next_ == chosen_.size() && reselect_) {
            firstTag_ = c_.nextTag();
            fmt::format_to(std::back_inserter(out), "{} EXAMINE {}\r\n", firstTag_, quote(fs_[first_].Raw));
        }
    }
    if (out.empty()) return {};
    c_.renewDeadline();
    return c_.writeRaw(out);
}

// Reads the answers to the k-th chosen folder's EXAMINE and listing.
Status folderListing::listFolder(size_t k, mirror::Listing& out) {
    const Folder& f = fs_[chosen_[k]];
    const std::string& name = names_[chosen_[k]];
    sent s = std::move(flight_.front());
    flight_.pop_front();
    inFlight_ -= s.bytes;

    auto examined = readExamine(c_, s.examineTag);
    if (examined.outOfStep) return fail(errorf("сервер ответил не по порядку: ждали ответ на {}", s.examineTag));
    if (!examined.status) return examined.status;
    auto ex = conn::examinedFrom(f.Raw, examined.lines);
    if (!ex) return fail(ex.error());
    c_.selected = f.Raw;
    c_.selectedValidity = ex->uidValidity;

    // Each answer line becomes an entry as it arrives; a refusal at the end fails the listing.
    // An empty folder has nothing to list, whatever a server answers to 1:* there.
    bool outOfStep = false;
    c_.renewDeadline();
    auto listed = c_.answer(s.fetchTag, [&](std::string_view l) {
        outOfStep = outOfStep || taggedLine(l);
        if (ex->exists > 0 && !outOfStep) addListed(out, key_, name, ex->uidValidity, l);
    });
    if (outOfStep) return fail(errorf("сервер ответил не по порядку: ждали ответ на {}", s.fetchTag));
    if (!listed && (ex->exists > 0 || !c_.refused))
        return fail(wrapf(listed.error(), "папка {}: {}", f.Name, listed.error()));
    return {};
}

bool folderListing::reselected() {
    if (firstTag_.empty()) return true;
    // The listing is whole already; what this answer says only decides the selection the
    // connection is pooled with. A refusal leaves none (the first fetch examines afresh); an
    // answer that cannot be read leaves the connection unfit to pool.
    auto examined = readExamine(c_, firstTag_);
    const std::string& raw = fs_[first_].Raw;
    auto ex = examined.status ? conn::examinedFrom(raw, examined.lines)
                              : Result<conn::examined>(fail(examined.status.error()));
    c_.selected.clear();
    c_.selectedValidity.clear();
    if (ex && !examined.outOfStep) {
        c_.selected = raw;
        c_.selectedValidity = ex->uidValidity;
    }
    return !(examined.outOfStep || (!examined.status && !c_.refused));
}

}  // namespace

Result<mirror::Listing> Source::List(std::string_view) {
    auto got = get();
    if (!got) return fail(got.error());
    auto& c = *got;
    auto fs = c->folders();
    if (!fs) return fail(fs.error());
    auto names = safeNames(*fs);
    auto chosen = chooseFolders(*st_, *fs, names, IncludeSkipped);
    if (!chosen) return fail(chosen.error());

    folderListing listing(*c, *fs, names, std::move(*chosen));
    mirror::Listing out;
    if (auto st = listing.listAll(out); !st) return fail(st.error());
    if (listing.reselected()) st_->put(std::move(c));
    return out;
}

// Builds the pipeline once, even with concurrent callers. Its settings are copied at that moment,
// so a later change to dialFn, the timeouts or Ahead does not reach it, while get() reads the
// current values at each dial.
std::shared_ptr<pipeline> Source::pipe() {
    std::call_once(pipeOnce_, [this] {
        // The callbacks hold the shared state weakly, so the pipeline does not keep it alive. Once
        // it is gone, pooled yields no connection and parse no message.
        std::weak_ptr<shared> st = st_;
        auto pooled = [st]() -> std::unique_ptr<conn> {
            auto s = st.lock();
            if (!s) return nullptr;
            MutexLock lock(s->mu);
            if (s->pool.empty()) return nullptr;
            auto c = std::move(s->pool.back());
            s->pool.pop_back();
            return c;
        };
        // The parameters are captured by value, so dialling does not touch the Source; only the
        // counting needs the shared state.
        auto dial = [st, p = dialParams{addr_, user_, pass_, oauth_, dialFn, DialTimeout,
                                        CommandTimeout}]() -> Result<std::unique_ptr<conn>> {
            if (auto s = st.lock()) {
                MutexLock lock(s->mu);
                ++s->dialled;
            }
            return conn::dial(p);
        };
        auto parse = [st](std::string_view key) -> std::optional<wanted> {
            auto s = st.lock();
            if (!s) return std::nullopt;
            auto w = parseKeyIn(*s, key);
            if (!w) return std::nullopt;
            return std::move(*w);
        };
        pipe_ = std::make_shared<pipeline>(std::move(pooled), std::move(dial), Ahead, std::move(parse));
    });
    return pipe_;
}

// Creates the pipeline if there is none yet, which also fixes its settings.
int64_t Source::readAheadPeak() { return pipe()->peakHeld(); }

// The text behind the keys has to outlive the reading ahead, since the pipeline parses it later.
void Source::Expect(std::span<const mirror::Expected> objs) {
    // Only views of the keys are kept: each is taken apart when reading ahead comes to it, so
    // the run's order costs a view and a size per message.
    std::vector<expectedKey> order;
    order.reserve(objs.size());
    for (const auto& o : objs) order.push_back({o.Key, o.Size});
    pipe()->expect(std::move(order));
}

// Makes at most three attempts, and each parses the key afresh. Any error other than
// errUnavailable is returned at once.
Result<mirror::Opened> Source::Open(std::string_view key) {
    return retry(
        {.attempts = 3, .delay = RetryDelay, .clock = clock, .stop = Stop}, [&] { return openOnce(key); },
        [](const Error& e) { return e.is(errUnavailable()); });
}

// Takes a key apart from the right, because folder names may contain "/" themselves:
// "Work/2024/583.17.eml" gives folder "Work/2024", validity "583" and UID "17". Static, so that
// the pipeline's callback can use it without a Source.
Result<wanted> Source::parseKeyIn(shared& st, std::string_view key) {
    if (key.find('/') == std::string_view::npos || !key.ends_with(".eml")) return fail(errorf("не письмо: {}", key));
    auto slash = key.rfind('/');
    std::string folderName(key.substr(0, slash));
    // The 4 is the length of ".eml". The key ends with it and it holds no slash, so the last slash
    // lies before it and the length cannot go below zero.
    auto file = key.substr(slash + 1, key.size() - slash - 1 - 4);
    std::vector<std::string_view> pieces;
    // Empty pieces are kept, so "583..17" yields three and is refused below.
    for (size_t b = 0;;) {
        auto dot = file.find('.', b);
        pieces.push_back(file.substr(b, dot == std::string_view::npos ? std::string_view::npos : dot - b));
        if (dot == std::string_view::npos) break;
        b = dot + 1;
    }
    wanted w;
    bool known = false;
    {
        MutexLock lock(st.mu);
        if (auto it = st.folders.find(folderName); it != st.folders.end()) {
            w.raw = it->second.Raw;
            known = true;
        }
    }
    // The UID goes into the command line: only a number is a UID.
    if (!known || pieces.size() != 2 || !allDigits(pieces[1])) return fail(errorf("неизвестное письмо: {}", key));
    w.key = std::string(key);
    w.validity = std::string(pieces[0]);
    w.uid = std::string(pieces[1]);
    return w;
}

Result<wanted> Source::parseKey(std::string_view key) { return parseKeyIn(*st_, key); }

Result<mirror::Opened> Source::openOnce(std::string_view key) {
    auto w = parseKey(key);
    if (!w) return fail(w.error());
    return pipe()->open(*w);
}

// May run more than once, as the destructor calls it too: the swap leaves the pool empty, and a
// second call finds nothing to log out. Whether LOGOUT could be sent is ignored, since the
// connection is closed next anyway.
void Source::Close() {
    if (pipe_) pipe_->close();
    std::vector<std::unique_ptr<conn>> idle;
    {
        MutexLock lock(st_->mu);
        idle.swap(st_->pool);
    }
    // Logged out outside the lock: a slow peer must not hold up a task returning a connection.
    for (auto& c : idle) {
        (void)c->sendLine("LOGOUT");
        c->close();
    }
}

}  // namespace sw::imapsrc

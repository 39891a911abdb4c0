// The listing side of the Disk REST source: token check, used space, the plain file listing,
// the unlimited photo area and download addresses.
#include "yadisk/rest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>

#include "core/retry.h"
#include "core/stream.h"
#include "core/text.h"
#include "core/thread.h"
#include "core/workers.h"
#include "mirror/listing.h"
#include "net/url.h"
#include "yadisk/rest_json.h"

namespace sw::yadisk {

using namespace std::chrono_literals;
namespace rj = restjson;

namespace {

constexpr size_t errorBodyLimit = 4096;
// Replies are decoded whole, so each kind has a limit well above what a real one holds: a
// small document (the account, a file's details, an address), a page of the file listing by
// its number of files, the photo slice with every photo's path and id.
constexpr size_t smallReply = size_t(1) << 20;
constexpr size_t perListedFile = size_t(64) << 10;
constexpr size_t sliceReply = size_t(256) << 20;
constexpr int attempts = 5;
constexpr int lookupTasks = 24;
constexpr std::string_view tokenMessage =
    "токен не принят: получите новый и проверьте, что у приложения есть право «Чтение всего Диска»";

// The whole body, closed afterwards.
Result<std::string> readBody(net::Response& resp, size_t limit = smallReply) {
    auto body = readAll(*resp.body, limit);
    (void)resp.body->close();
    return body;
}

}  // namespace

const Error& errVanished() {
    // One shared value: getJSON returns it for a 404 when asked to, and listUnlim recognises it to
    // skip a photo instead of failing.
    static const Error e = Error::fixed("файла больше нет");
    return e;
}

std::optional<photoMeta> UnlimMetaCache::get(const std::string& rid) const {
    const part& p = partOf(rid);
    MutexLock lock(p.mu);
    auto it = p.m.find(rid);
    if (it == p.m.end()) return std::nullopt;
    return it->second;
}

void UnlimMetaCache::put(const std::string& rid, photoMeta meta) {
    part& p = partOf(rid);
    MutexLock lock(p.mu);
    p.m[rid] = std::move(meta);
}

size_t UnlimMetaCache::size() const {
    size_t n = 0;
    for (const part& p : parts_) {
        MutexLock lock(p.mu);
        n += p.m.size();
    }
    return n;
}

std::string photoIndex::find(std::string_view key) const {
    // Binary search, so the index must already be sorted by key; listUnlim sorts it before
    // publishing. Looking for "b" among "a" and "c" lands on "c", hence the equality check below.
    auto at = std::lower_bound(l_.begin(), l_.end(), key,
                               [](const mirror::Listing::Entry& e, std::string_view k) { return e.key() < k; });
    if (at == l_.end() || at->key() != key) return {};
    // In this index the etag slot holds the photo's resource id, not an MD5.
    return at->etag().str();
}

Error answerError(int status, std::string message) {
    if (net::slowDown(status)) return Error::wrap(std::move(message), errServerFailed(), errNotHandedOut());
    return Error::wrap(std::move(message), errServerFailed());
}

WaitGauge& yandexWaits() {
    static WaitGauge gauge;
    return gauge;
}

std::optional<Duration> askedWait(const net::Response& resp, Clock& clock) {
    if (!net::slowDown(resp.status)) return std::nullopt;
    return net::retryAfter(resp.headers, clock.Now());
}

UnlimMetaCache& unlimMetaCache() {
    // Shared by every REST object in the process. Ids begin with the account's uid, which keeps
    // the photos of different accounts apart.
    static UnlimMetaCache cache;
    return cache;
}

net::Client defaultRESTClient() {
    auto t = net::Transport::make({.connectTimeout = 20s,
                                   .tlsHandshakeTimeout = 20s,
                                   .responseHeaderTimeout = 5min,
                                   .maxIdlePerHost = 16,
                                   .waits = &yandexWaits()});
    return net::Client(std::move(t), {.timeout = Duration::zero(), .redirects = net::Redirects::follow});
}

// ---- requests ---------------------------------------------------------------------------------

Result<net::Response> REST::get(const std::string& url, bool auth) {
    auto u = net::parseURL(url);
    if (!u || u->scheme.empty())
        return fail(errorf("Яндекс Диск: неверный адрес запроса {}", net::describe("GET", url)));
    std::optional<Duration> asked;
    auto once = [&]() -> Result<net::Response> {
        net::Request req{.method = "GET", .url = url};
        if (auth) req.headers.set("Authorization", "OAuth " + Token);
        auto resp = HTTP.send(std::move(req));
        asked = resp ? askedWait(*resp, *clock) : std::nullopt;
        if (resp && (resp->status == 429 || resp->status >= 500)) {
            std::string ignored;  // read so that the connection can serve the next try
            (void)readUpTo(*resp->body, errorBodyLimit, ignored);
            (void)resp->body->close();
            return fail(answerError(resp->status, fmt::format("Яндекс Диск: код {}", resp->status)));
        }
        return resp;
    };
    // A request the client cannot even make will not get better by asking again.
    auto again = [](const Error& e) { return net::failureOf(e) != net::Failure::request; };
    return retry({.attempts = attempts,
                  .delay = RetryDelay,
                  .clock = clock,
                  .stop = Stop,
                  .asked = &asked,
                  .gauge = &yandexWaits()},
                 once, again);
}

namespace {

// What one JSON read of the API calls its request, and how its failures read.
struct apiRead {
    std::string_view what;  // in the API's errors: "Яндекс Диск: <what>: код ..."
    bool wrap = false;      // a body that cannot be read or decoded is told about with what, too
    bool gone = false;      // 404 is errVanished, not the API's error
    size_t limit = smallReply;
};

// GET url with the token; a 200 answer's body is read whole, parsed and handed to decode,
// whose result is the answer. Any other code is the API's error about how.what.
template <class Decode>
auto getJSON(REST& api, const std::string& url, apiRead how, Decode decode)
    -> std::invoke_result_t<Decode, const rj::json&> {
    auto bad = [&](const Error& cause) {
        return how.wrap ? wrapf(cause, "Яндекс Диск: {}: {}", how.what, cause) : cause;
    };
    auto resp = api.get(url, true);
    if (!resp) return fail(resp.error());
    if (how.gone && resp->status == 404) {
        (void)resp->body->close();
        return fail(errVanished());
    }
    if (resp->status != 200) return fail(api.apiError(*resp, how.what));
    auto body = readBody(*resp, how.limit);
    if (!body) return fail(bad(body.error()));
    try {
        return decode(rj::parse(*body));
    } catch (const std::exception& e) {
        return fail(bad(rj::decodeError(e)));
    }
}

}  // namespace

Error REST::apiError(net::Response& resp, std::string_view what) {
    std::string body;  // a read error only leaves the text shorter
    (void)readUpTo(*resp.body, errorBodyLimit, body);
    (void)resp.body->close();
    if (resp.status == 401) return Error::wrap(std::string(tokenMessage), errSignInRefused());
    std::string error, message;
    try {
        auto j = rj::parse(body);
        error = rj::text(j, "error");
        message = rj::text(j, "message");
    } catch (const std::exception&) {
        // A body that says nothing useful leaves both empty.
    }
    return errorf("Яндекс Диск: {}: код {} {} {}", what, resp.status, error, message);
}

Status REST::Check() {
    auto resp = get(Base + "/v1/disk", true);
    if (!resp) return fail(resp.error());
    // Only the status matters: a 200 means the token is accepted, and its body is closed unread.
    if (resp->status != 200) return fail(apiError(*resp, "проверка токена"));
    (void)resp->body->close();
    return {};
}

Result<std::pair<int64_t, int64_t>> REST::Used() {
    return getJSON(*this, Base + "/v1/disk?fields=used_space,trash_size,photounlim_size", {.what = "объём Диска"},
                   [](const rj::json& j) -> Result<std::pair<int64_t, int64_t>> {
                       int64_t used = rj::integer(j, "used_space");
                       int64_t trash = rj::integer(j, "trash_size");
                       int64_t unlimited = rj::integer(j, "photounlim_size");
                       // The first number leaves out the trash: 100 used with 30 in the trash
                       // gives 70. The photo area is returned separately and not added in.
                       return std::pair{used - trash, unlimited};
                   });
}

Result<std::string> REST::uid() {
    return getJSON(*this, Base + "/v1/disk?fields=user.uid", {.what = "сведения об аккаунте"},
                   [](const rj::json& j) -> Result<std::string> {
                       const rj::json* user = rj::field(j, "user");
                       const rj::json* id = user ? rj::field(*user, "uid") : nullptr;
                       // A missing user or uid counts as success with an empty string, unlike a
                       // uid of the wrong type, which is an error.
                       if (!id) return std::string();
                       // dump writes an integer as plain decimal digits without quotes.
                       if (id->is_number_integer()) return id->dump();
                       if (id->is_string()) {
                           // A number sent as a string: only its digits are taken as they are.
                           std::string s = id->get<std::string>();
                           if (allDigits(s)) return s;
                       }
                       return fail(Error("ответ не разобран: поле uid не число"));
                   });
}

std::string REST::keyOf(std::string_view p) {
    constexpr std::string_view unlimScheme = "photounlim:";
    constexpr std::string_view diskScheme = "disk:";
    // "disk:/a/b.jpg" becomes "a/b.jpg", while "photounlim:/x.jpg" becomes unlimFolder followed by
    // "x.jpg", so the two areas stay distinguishable by key. At most one leading slash is removed.
    if (p.starts_with(unlimScheme)) {
        p.remove_prefix(unlimScheme.size());
        if (p.starts_with("/")) p.remove_prefix(1);
        return std::string(unlimFolder) + std::string(p);
    }
    if (p.starts_with(diskScheme)) p.remove_prefix(diskScheme.size());
    if (p.starts_with("/")) p.remove_prefix(1);
    return std::string(p);
}

// ---- listing ----------------------------------------------------------------------------------

namespace {

// Whether a reply of the plain listing holds a whole page: every entry has one "path" key. Only
// decides whether the next page is asked for early; the decoded count decides what follows.
bool looksFull(std::string_view body, int64_t pageSize) {
    constexpr std::string_view key = "\"path\":";
    int64_t n = 0;
    for (size_t at = body.find(key); at != std::string_view::npos && n < pageSize; at = body.find(key, at + 1)) ++n;
    return n >= pageSize;
}

// Fetches the plain listing's next page on a thread of its own while the caller decodes the
// current one. One thread serves the whole listing: on a busy machine a thread started for each
// page waited for the scheduler longer than the page took to arrive. Made when first asked, so
// a listing of one page starts none; where the system refuses one, pages come one after another.
class pageAhead {
public:
    pageAhead(REST& api, int64_t pageSize) : api_(api), pageSize_(pageSize) {}
    ~pageAhead() {
        {
            MutexLock lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        // thread_ joins as it goes, after the page it may be fetching.
    }
    pageAhead(const pageAhead&) = delete;
    pageAhead& operator=(const pageAhead&) = delete;

    // Starts fetching the page at offset; at most one is asked for at a time.
    void ask(int64_t offset) EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            asked_ = offset;
            got_.reset();
        }
        if (!thread_.joinable() && !alone_) {
            try {
                thread_ = sw::Thread([this] { run(); });
            } catch (const std::system_error&) {
                alone_ = true;
            }
        }
        cv_.notify_all();
    }

    // The page asked for last.
    Result<std::string> take() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (alone_) {
            const int64_t at = asked_.value_or(0);
            asked_.reset();
            lock.unlock();
            return api_.listingPage(at, pageSize_);
        }
        while (!got_) cv_.wait(mu_);
        Result<std::string> page = std::move(*got_);
        got_.reset();
        return page;
    }

private:
    void run() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        for (;;) {
            while (!quit_ && !asked_) cv_.wait(mu_);
            if (quit_) return;
            const int64_t at = *asked_;
            asked_.reset();
            lock.unlock();
            auto page = api_.listingPage(at, pageSize_);
            lock.lock();
            got_ = std::move(page);
            cv_.notify_all();
        }
    }

    REST& api_;
    const int64_t pageSize_;
    Mutex mu_;
    CondVar cv_;
    std::optional<int64_t> asked_ GUARDED_BY(mu_);
    std::optional<Result<std::string>> got_ GUARDED_BY(mu_);
    bool quit_ GUARDED_BY(mu_) = false;
    bool alone_ = false;  // no thread: take() fetches; only the listing's own thread sets it
    sw::Thread thread_;   // last: stopped before what it uses goes
};

// The photos of index under prefix, in the slice's order; those that vanished before their
// lookup are left out.
void addPhotos(std::string_view prefix, const photoIndex& index, const std::vector<std::optional<photoMeta>>& metas,
               mirror::Listing& out) {
    for (size_t i = 0; i < metas.size(); ++i) {
        if (!metas[i]) continue;
        const photoMeta& e = *metas[i];
        const std::string_view key = index[i].key();
        if (key.starts_with(prefix)) out.add(key, e.size, e.md5, e.modified);
    }
}

// Adds the files of a page of the plain listing that lie under prefix to out, and notes whether
// any lies in the photo area; how many files the page held. The reply is freed once decoded.
Result<size_t> addListingPage(std::string& body, std::string_view prefix, mirror::Listing& out, bool& hasUnlim) {
    size_t count = 0;
    try {
        const rj::json j = rj::parse(body);
        std::string().swap(body);
        const rj::json* items = rj::array(j, "items");
        if (items) {
            for (const auto& it : *items) {
                mirror::Object o;
                o.Key = REST::keyOf(rj::text(it, "path"));
                o.Size = rj::integer(it, "size");
                o.LastModified = rj::timeField(it, "modified");
                o.ETag = rj::text(it, "md5");
                ++count;
                if (o.Key.starts_with(unlimFolder)) hasUnlim = true;
                if (o.Key.starts_with(prefix)) out.add(std::move(o));
            }
        }
    } catch (const std::exception& e) {
        Error cause = rj::decodeError(e);
        return fail(wrapf(cause, "Яндекс Диск: список файлов: {}", cause));
    }
    return count;
}

}  // namespace

Result<std::string> REST::listingPage(int64_t offset, int64_t pageSize) {
    std::string query = net::encodeForm({{"fields", "items.path,items.size,items.modified,items.md5"},
                                         {"limit", std::to_string(pageSize)},
                                         {"offset", std::to_string(offset)}});
    auto resp = get(Base + "/v1/disk/resources/files?" + query, true);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(apiError(*resp, "список файлов"));
    auto body = readBody(*resp, smallReply + size_t(pageSize) * perListedFile);
    if (!body) return fail(wrapf(body.error(), "Яндекс Диск: список файлов: {}", body.error()));
    return body;
}

Result<mirror::Listing> REST::List(std::string_view prefixIn) {
    std::string prefix(trimChar(prefixIn, '/'));
    if (!prefix.empty()) prefix += '/';

    {
        MutexLock lock(mu);
        unread.reset();
    }
    mirror::Listing out;
    bool plainHasUnlim = false;
    int64_t pageSize = std::max(1, PageSize);
    // The next page travels while this one is decoded, asked for as soon as this page's reply
    // shows it is full.
    pageAhead ahead(*this, pageSize);
    Result<std::string> body = listingPage(0, pageSize);
    for (int64_t offset = 0;; offset += pageSize) {
        if (!body) return fail(body.error());
        const bool full = looksFull(*body, pageSize);
        if (full) ahead.ask(offset + pageSize);
        auto count = addListingPage(*body, prefix, out, plainHasUnlim);
        if (!count) return fail(count.error());
        if (Progress) Progress(offset + int64_t(*count));
        if (int64_t(*count) < pageSize) break;
        body = full ? ahead.take() : listingPage(offset + pageSize, pageSize);
    }

    if (!plainHasUnlim && (prefix.empty() || prefix.starts_with(unlimFolder))) {
        if (auto photos = listUnlim(prefix, out); !photos) return fail(photos.error());
    }
    return out;
}

Status REST::listUnlim(std::string_view prefix, mirror::Listing& out) {
    auto user = uid();
    if (!user) return fail(user.error());
    auto href = photoSlice();
    if (!href) return fail(href.error());
    if (!*href) return {};
    auto index = slicePhotos(**href, *user);
    if (!index) return fail(index.error());
    auto metas = photoMetas(**index);
    if (!metas) return fail(metas.error());
    addPhotos(prefix, **index, *metas, out);
    keepPhotoIndex(std::move(*index), std::move(*metas));
    return {};
}

Result<net::Response> REST::askPhotoSlice() {
    // One POST, asked again only when the API refused it unread (429, or 503 with a pause to
    // keep) and then as other requests are.
    std::optional<Duration> asked;
    int refused = 0;
    auto once = [&]() -> Result<net::Response> {
        net::Request req{.method = "POST", .url = Base + "/v1/disk/photoslice"};
        req.headers.set("Authorization", "OAuth " + Token);
        auto resp = HTTP.send(std::move(req));
        asked = resp ? askedWait(*resp, *clock) : std::nullopt;
        if (resp && (resp->status == 429 || asked)) {
            refused = resp->status;
            std::string ignored;
            (void)readUpTo(*resp->body, errorBodyLimit, ignored);
            (void)resp->body->close();
            return fail(notHandedOut(fmt::format("Яндекс Диск: фото с телефона: код {}", refused)));
        }
        refused = 0;
        return resp;
    };
    auto resp = retry({.attempts = attempts,
                       .delay = RetryDelay,
                       .clock = clock,
                       .stop = Stop,
                       .asked = &asked,
                       .gauge = &yandexWaits()},
                      once, [&](const Error&) { return refused != 0; });
    if (!resp && refused) return fail(resp.error());
    if (!resp) return fail(wrapf(resp.error(), "Яндекс Диск: фото с телефона: {}", resp.error()));
    return resp;
}

Result<std::optional<std::string>> REST::photoSlice() {
    auto resp = askPhotoSlice();
    if (!resp) return fail(resp.error());
    std::string href;
    bool decoded = false;
    if (auto body = readBody(*resp)) {
        try {
            auto j = rj::parse(*body);
            href = rj::text(j, "href");
            decoded = true;
        } catch (const std::exception&) {
        }
    }
    int st = resp->status;
    if (st >= 400 && st <= 499 && st != 429) {
        // Most such accounts have no photo area; one whose account says otherwise (or cannot
        // say) must not lose its photos without a word.
        auto used = Used();
        const int64_t bytes = used ? used->second : -1;
        if (bytes != 0) {
            MutexLock lock(mu);
            unread = unreadPhotos{.status = st, .bytes = bytes};
        }
        return std::optional<std::string>();
    }
    if (st != 200 || !decoded || href.empty()) return fail(errorf("Яндекс Диск: фото с телефона: код {}", st));
    return std::optional<std::string>(std::move(href));
}

Result<std::unique_ptr<photoIndex>> REST::slicePhotos(const std::string& href, const std::string& user) {
    auto resp = get(href, true);
    if (!resp) return fail(resp.error());
    int st = resp->status;
    auto bad = [&] { return fail(errorf("Яндекс Диск: список фото с телефона: код {}", st)); };
    if (st != 200) {
        (void)resp->body->close();
        return bad();
    }
    auto body = readBody(*resp, sliceReply);
    if (!body) return bad();
    auto index = std::make_unique<photoIndex>();
    try {
        std::string rid = user + ":";
        const size_t idAt = rid.size();
        rj::slicePhotos(*body, [&](std::string_view path, std::string_view hash) {
            rid.resize(idAt);
            rid += hash;
            index->add(keyOf(path), rid);
        });
    } catch (const std::exception&) {
        return bad();
    }
    return index;
}

Result<photoMeta> REST::photoMetaOf(const std::string& rid) {
    if (auto cached = unlimMetaCache().get(rid)) return *cached;
    auto meta = resource(rid);
    if (!meta) return fail(meta.error());
    photoMeta entry{.size = meta->size, .md5 = meta->md5, .modified = meta->modified};
    unlimMetaCache().put(rid, entry);
    return entry;
}

Result<std::vector<std::optional<photoMeta>>> REST::photoMetas(const photoIndex& index) {
    // 24 lookups at a time; every lookup runs even after one failed.
    struct lookups {
        explicit lookups(size_t n) : metas(n) {}
        Mutex mu;
        std::vector<std::optional<photoMeta>> metas GUARDED_BY(mu);
        std::optional<Error> firstErr GUARDED_BY(mu);
        int64_t done GUARDED_BY(mu) = 0;
    } got(index.size());
    // Each free task takes the next index; nothing waits in between, so a listing whose metadata
    // is all cached costs no hand-over between threads.
    forEachIndex(index.size(), lookupTasks, [&](size_t i) {
        auto meta = photoMetaOf(index[i].etag().str());
        MutexLock lock(got.mu);
        if (!meta) {
            if (!got.firstErr && !meta.error().is(errVanished())) got.firstErr = meta.error();
            return;
        }
        got.metas[i] = std::move(*meta);
        ++got.done;
        if (Progress && got.done % 200 == 0) Progress(got.done);
    });
    MutexLock lock(got.mu);
    if (got.firstErr) return fail(wrapf(*got.firstErr, "Яндекс Диск: сведения о фото с телефона: {}", *got.firstErr));
    return std::move(got.metas);
}

void REST::keepPhotoIndex(std::unique_ptr<photoIndex> index, std::vector<std::optional<photoMeta>> metas) {
    // Open finds this listing's photos (not those that vanished before their lookup), and those
    // an earlier listing found that this one did not (a photo gone since answers as gone).
    if (std::any_of(metas.begin(), metas.end(), [](const auto& m) { return !m; })) {
        auto found = std::make_unique<photoIndex>();
        for (size_t i = 0; i < metas.size(); ++i)
            if (metas[i]) found->add((*index)[i].key(), (*index)[i].etag().str());
        index = std::move(found);
    }
    std::vector<std::optional<photoMeta>>().swap(metas);
    MutexLock lock(mu);
    if (unlim)
        for (size_t i = 0; i < unlim->size(); ++i) index->add((*unlim)[i].key(), (*unlim)[i].etag().str());
    index->sort();
    unlim = std::move(index);
}

std::optional<unreadPhotos> REST::UnreadPhotos() {
    MutexLock lock(mu);
    return unread;
}

Result<resourceMeta> REST::resource(const std::string& rid) {
    // The id contains a colon and is escaped to fit in one path segment. Asking for four fields
    // keeps the reply small.
    return getJSON(*this, Base + "/v1/disk/resources/" + net::pathEscape(rid) + "?fields=size,md5,modified,file",
                   {.what = "сведения о файле", .gone = true}, [](const rj::json& j) -> Result<resourceMeta> {
                       resourceMeta m;
                       m.size = rj::integer(j, "size");
                       m.md5 = rj::text(j, "md5");
                       m.modified = rj::timeField(j, "modified");
                       m.file = rj::text(j, "file");
                       return m;
                   });
}

Result<std::string> REST::href(std::string_view keyIn) {
    std::string key(keyIn);
    // Photos are looked up by resource id, which only a previous listing can supply; other files
    // are addressed by path.
    if (key.starts_with(unlimFolder)) {
        std::string rid;
        {
            MutexLock lock(mu);
            // Copied out under the lock, which is released before the network request. Without any
            // listing yet, rid stays empty and the key is reported as not found.
            if (unlim) rid = unlim->find(key);
        }
        if (rid.empty()) return fail(errorf("Яндекс Диск: {}: файл не найден среди фото с телефона", key));
        auto meta = resource(rid);
        if (!meta) return fail(wrapf(meta.error(), "Яндекс Диск: {}: {}", key, meta.error()));
        if (meta->file.empty()) return fail(errorf("Яндекс Диск: нет ссылки на {}", key));
        return meta->file;
    }
    // Puts back the "disk:/" that keyOf removed; encodeForm makes the path fit for a query.
    auto resp = get(Base + "/v1/disk/resources/download?" + net::encodeForm({{"path", "disk:/" + key}}), true);
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(apiError(*resp, "ссылка на " + key));
    std::string link;
    // A body that cannot be read or parsed leaves link empty and ends in the same error as an
    // answer without href.
    if (auto body = readBody(*resp)) {
        try {
            link = rj::text(rj::parse(*body), "href");
        } catch (const std::exception&) {
        }
    }
    if (link.empty()) return fail(errorf("Яндекс Диск: нет ссылки на {}", key));
    return link;
}

}  // namespace sw::yadisk

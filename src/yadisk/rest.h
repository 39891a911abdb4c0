// The Disk REST source: reads a Yandex Disk through the REST API with an OAuth token.
//
// Listing: the plain file listing, page by page, plus the unlimited phone-photo area, which the
// plain listing leaves out; its photos are found through the photo slice and their metadata
// looked up 24 at a time (remembered for the whole process in unlimMetaCache).
//
// Downloads: the API gives a download address; the file comes from a storage node reached
// through redirects. Every request and every gap in the body is watched; a node that stalls is
// paused for a growing while, and files sent to it meanwhile are given up at once, deferred to
// the next run. A body that breaks off after some bytes goes on from there (resume.h).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "core/wait_gauge.h"
#include "mirror/object.h"
#include "net/http.h"
#include "net/watchdog.h"
#include "yadisk/resume.h"

namespace sw {
class RetryWaits;
}
namespace sw::net {
class Watchdog;
}

namespace sw::yadisk {

// Folder of the unlimited phone-photo area in this source's keys.
inline constexpr std::string_view unlimFolder = "Фото с телефона (безлимит)/";

// "файла больше нет": a resource the API no longer knows (404).
const Error& errVanished();

// What a photo's listing entry holds besides its key.
struct photoMeta {
    int64_t size = 0;
    mirror::EntityTag md5;
    Time modified;
};

// Process-wide, concurrent: a photo's resource id to what its listing entry holds. Filled by
// photo listings, never emptied. Split by the id's hash, each part with its own lock: every
// lookup task of a listing asks it twice per photo, and one lock would keep them waiting.
class UnlimMetaCache {
public:
    std::optional<photoMeta> get(const std::string& rid) const;
    void put(const std::string& rid, photoMeta meta);
    size_t size() const;

private:
    struct part {
        mutable Mutex mu;
        std::unordered_map<std::string, photoMeta> m GUARDED_BY(mu);
    };
    const part& partOf(const std::string& rid) const { return parts_[std::hash<std::string>{}(rid) % parts_.size()]; }
    part& partOf(const std::string& rid) { return parts_[std::hash<std::string>{}(rid) % parts_.size()]; }
    std::array<part, 32> parts_;
};
UnlimMetaCache& unlimMetaCache();

// The JSON of one resource.
struct resourceMeta {
    int64_t size = 0;
    std::string md5;
    Time modified;
    std::string file;  // direct download address
};

// The photo area's keys with each photo's resource id, for every Open of a photo: a listing in
// key order whose entries carry the resource id where a listing has its tags, so a photo costs
// its key's and its id's bytes and no more.
class photoIndex {
public:
    void add(std::string_view key, std::string_view rid) { l_.add(key, 0, mirror::EntityTag(rid), Time()); }
    // Ready for find; of a key added twice, the first is found.
    void sort() { l_.sortByKey(); }
    size_t size() const { return l_.size(); }
    const mirror::Listing::Entry& operator[](size_t i) const { return l_[i]; }
    // The resource id of key, or empty.
    std::string find(std::string_view key) const;

private:
    mirror::Listing l_;
};

// Tasks of the Disk sources that now wait because Yandex asked them to slow down.
WaitGauge& yandexWaits();

// The error of a request whose last answer was status: Yandex's "not now" (429, 503) is of
// errNotHandedOut's kind, so that a file it holds back counts as deferred rather than failed.
Error answerError(int status, std::string message);

// The wait a 429 or 503 answer asks for in its Retry-After; none for other answers.
std::optional<Duration> askedWait(const net::Response& resp, Clock& clock);

// The API client with the connection limits the Disk needs: 20 s connect, 20 s TLS handshake,
// 5 min for response headers, 16 idle connections per host, no overall limit, redirects
// followed.
net::Client defaultRESTClient();

// The photo area holds data, but its slice was refused: the listing holds none of its photos.
struct unreadPhotos {
    int status = 0;      // the slice request's answer
    int64_t bytes = -1;  // what the account says the area holds; -1 when that could not be read
};

class REST final : public mirror::Source {
public:
    // base: the API's scheme and host, chosen by the caller (the program's service address, or a
    // test's server).
    REST(std::string token, std::string base) : Base(std::move(base)), Token(std::move(token)) {}
    REST(const REST&) = delete;
    REST& operator=(const REST&) = delete;

    std::string Base;  // scheme and host, no trailing slash
    std::string Token;
    net::Client HTTP = defaultRESTClient();
    std::function<void(int64_t)> Progress;          // listing entries read so far; optional
    Duration RetryDelay = std::chrono::seconds(2);  // try k+1 of a request waits k*k*RetryDelay
    int PageSize = 1000;
    Duration Idle{};  // zero or negative: 20 s
    Duration FirstByte = std::chrono::seconds(8);
    Duration NodePause = std::chrono::minutes(5);
    Clock* clock = &realClock();  // the retries' waits and the nodes' pauses
    std::function<bool()> Stop;   // optional: once true, a retry wait ends and no retry follows

    // Is the token accepted.
    Status Check();
    // (used bytes without the trash, bytes of the unlimited area).
    Result<std::pair<int64_t, int64_t>> Used();
    Result<mirror::Listing> List(std::string_view prefix) override;
    Result<mirror::Opened> Open(std::string_view key) override;
    // Set by the last List when the photo area could not be read although it may hold photos;
    // empty after a listing that read it, found none or did not ask.
    std::optional<unreadPhotos> UnreadPhotos() EXCLUDES(mu);
    // Download address of a key.
    Result<std::string> href(std::string_view key);
    // Storage nodes still in their pause, in ascending byte order.
    std::vector<std::string> DownNodes();

    // Internals, open for the tests.
    Result<net::Response> get(const std::string& url, bool auth);
    Error apiError(net::Response& resp, std::string_view what);
    static std::string keyOf(std::string_view apiPath);
    // Adds the photo area's objects under prefix to out.
    Status listUnlim(std::string_view prefix, mirror::Listing& out);
    Result<resourceMeta> resource(const std::string& rid);
    // The reply of the plain listing's page at offset, read whole.
    Result<std::string> listingPage(int64_t offset, int64_t pageSize);
    Result<std::string> uid();
    net::Client noFollow();
    bool nodeDown(const std::string& node);
    void markNode(const std::string& node, bool ok);
    // Waits what a node asked for before asking it again, while this download's paced tries
    // last: false when they are used up or the stop came meanwhile.
    bool waitAsked(RetryWaits& paced, Duration asked, net::Watchdog& timer);
    // End of a node's pause, if it has one (for tests).
    std::optional<Time> pauseEnd(const std::string& node);

private:
    // The steps of listUnlim, in order. The photo slice request, asked again while the API
    // refuses it unread.
    Result<net::Response> askPhotoSlice();
    // The slice's address; none where the account has no photo area to read (noted in unread
    // when it may hold photos after all).
    Result<std::optional<std::string>> photoSlice() EXCLUDES(mu);
    // The photos in the slice's order, each with its resource id.
    Result<std::unique_ptr<photoIndex>> slicePhotos(const std::string& href, const std::string& user);
    // Each photo's listing entry, from the cache or looked up; none for a photo that vanished.
    Result<std::vector<std::optional<photoMeta>>> photoMetas(const photoIndex& index);
    Result<photoMeta> photoMetaOf(const std::string& rid);
    // Keeps index for Open: without the photos that vanished before their lookup, with those an
    // earlier listing found.
    void keepPhotoIndex(std::unique_ptr<photoIndex> index, std::vector<std::optional<photoMeta>> metas) EXCLUDES(mu);

    struct reached;
    Duration idleLimit() const;
    // The hops of one request of a download from address: redirects followed by hand, nodes in
    // their pause skipped (but ownNode), one second chance after a server error. With a Range
    // among headers a 206 is an answer too.
    Result<reached> reach(const std::string& key, const std::string& address, const net::Headers& headers,
                          const std::shared_ptr<net::CancelToken>& ctx, net::Watchdog& timer,
                          const std::string& ownNode);
    // The answer's body under the idle limit.
    ReadCloserPtr watchedPiece(const std::string& key, reached& got, std::unique_ptr<net::Watchdog> timer,
                               std::shared_ptr<net::CancelToken> ctx, std::shared_ptr<bool> marked);
    // The rest of key from offset, when its body broke off there; node is the node the broken
    // piece came from, and becomes the new piece's.
    Result<ReadCloserPtr> resume(const std::string& key, int64_t offset, const fileIdentity& id, std::string& node,
                                 const std::shared_ptr<bool>& marked, const Error& broke);

    Mutex mu;
    std::unique_ptr<photoIndex> unlim GUARDED_BY(mu);
    std::optional<net::Client> plain GUARDED_BY(mu);
    std::unique_ptr<std::map<std::string, Time>> down GUARDED_BY(mu);  // node -> end of its pause
    std::map<std::string, int64_t> fails GUARDED_BY(mu);
    std::optional<unreadPhotos> unread GUARDED_BY(mu);
};

}  // namespace sw::yadisk

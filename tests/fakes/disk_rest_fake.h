// A scripted Yandex Disk REST API and scripted storage nodes on loopback (plain HTTP).
//
// DiskRestFake answers the requests the REST source makes: the account (/v1/disk with its
// field selections), the paged file listing, the photo slice (POST, then the listing at the
// address it gives), resource metadata by resource id and download addresses. Tests fill its
// public fields before the source talks to it and may answer any request themselves through
// intercept. A storage node is a ScriptedServer whose handler the test chooses (redirects,
// bodies, silence, a stall half way).
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace sw::fakes {

struct SeenRequest {
    std::string method;
    std::string path;    // decoded path
    std::string target;  // path and query as sent
    std::string auth;    // Authorization field, "" when absent
    std::string range;   // Range field, "" when absent
};

// One loopback HTTP server that answers through a handler and records every request.
class ScriptedServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    explicit ScriptedServer(Handler h = {});
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    void setHandler(Handler h);
    // Every request first waits this long (a slow network in benchmarks).
    void setDelay(std::chrono::microseconds d) { delayUs_ = d.count(); }
    // A busy server: this share (0 to 1) of all requests, picked by a generator seeded with
    // seed, is answered 429 with the given Retry-After before the handler sees it; 0 ends it.
    // inARow, when above 0, is the most busy answers one address gets one after another.
    void setThrottle(double share, std::string retryAfter = "1", uint64_t seed = 1, int inARow = 0);
    size_t throttled() const;  // requests answered so

    std::string base() const;  // "http://127.0.0.1:<port>"
    std::string host() const;  // "127.0.0.1:<port>", the node name the source sees
    std::vector<SeenRequest> seen() const;
    size_t count(const std::string& path) const;  // requests for this decoded path
    size_t total() const;
    void clearSeen();

    // For handlers: wait until release() or the server's end (a peer that says nothing).
    void hold();
    void release();

    // Handlers for storage nodes.
    static Handler serve(std::string content, std::string type = "application/octet-stream");
    static Handler redirect(std::string location, int status = 302);
    static Handler status(int code);
    // code with a Retry-After field ("" sends none).
    static Handler busy(int code, std::string retryAfter);
    Handler silent();                                   // never sends the headers
    Handler stallAfter(std::string content, size_t n);  // headers and n bytes, then nothing
    // The whole length declared, n bytes sent, then the connection closed: a truncated download.
    static Handler cutAfter(std::string content, size_t n);
    // A file served as a storage node serves it, with its length declared.
    struct Ranged {
        int64_t size = 0;
        // Fills out with the file's bytes from offset on.
        std::function<void(int64_t offset, std::span<char> out)> bytes;
        // The k-th answer closes its connection once it has sent the file up to offset cuts[k]
        // (answers past the list's end send to the end): a download cut short.
        std::vector<int64_t> cuts{};
        bool honourRange = true;  // "Range: bytes=N-" gets a 206 with the rest; else a 200 with all
        std::string etag{};       // sent with every answer when set
        std::shared_ptr<std::atomic<int64_t>> sent =
            std::make_shared<std::atomic<int64_t>>(0);  // body bytes, all answers
    };
    static Handler ranged(Ranged file);
    // The bytes of content, for Ranged::bytes.
    static std::function<void(int64_t, std::span<char>)> bytesOf(std::string content);
    // The handlers in turn, the last one for every later request.
    static Handler sequence(std::vector<Handler> hs);

private:
    mutable std::mutex mu_;  // guards handler_, seen_, released_
    std::condition_variable cv_;
    Handler handler_;
    std::vector<SeenRequest> seen_;
    bool released_ = false;
    double throttleShare_ = 0;  // guarded by mu_, as are the three below
    std::string retryAfter_;
    std::mt19937_64 pick_;
    size_t throttled_ = 0;
    int inARow_ = 0;
    std::map<std::string, int> busyInARow_;  // target -> busy answers since its last served one
    std::atomic<int64_t> delayUs_{0};
    httplib::Server svr_;
    int port_ = 0;
    std::thread thread_;
};

class DiskRestFake {
public:
    struct File {
        std::string path;  // "disk:/a/b.txt" or "photounlim:/x.jpg"
        int64_t size = 0;
        std::string md5{};
        std::string modified = "2024-05-01T10:00:00+00:00";
    };
    struct Photo {
        std::string itemID{};
        std::string path{};
    };
    struct Meta {
        int status = 200;
        int64_t size = 0;
        std::string md5{};
        std::string modified = "2024-05-01T10:00:00+00:00";
        std::string file{};
    };

    DiskRestFake();

    std::string base() const { return server.base(); }

    // A photo with a well-formed item id, its metadata and its download address; md5 is the
    // listed MD5 (empty: one made from the name, for tests that never download the photo).
    void addPhoto(const std::string& name, int64_t size, const std::string& file = "", const std::string& md5 = "");
    static std::string ridHash(const std::string& name);  // 64 hex digits derived from name

    // Configure before the source talks to the fake.
    std::string token = "T";
    std::string uid = "4001";  // sent as a JSON number
    int64_t usedSpace = 0, trashSize = 0, photounlimSize = 0;
    std::vector<File> files;  // the plain listing, in this order
    int sliceStatus = 200;
    std::string sliceBody;      // empty: {"href": <own slice listing address>}
    std::string sliceListBody;  // empty: built from photos
    std::vector<Photo> photos;
    size_t clusterSize = 40;
    std::map<std::string, Meta> meta;          // resource id -> metadata
    std::map<std::string, std::string> links;  // "disk:/key" -> download address
    // Asked first for every request; true when it answered.
    std::function<bool(const httplib::Request&, httplib::Response&)> intercept;

    ScriptedServer server;

private:
    void answer(const httplib::Request& req, httplib::Response& res);
};

}  // namespace sw::fakes

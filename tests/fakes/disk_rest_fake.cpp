/*
 * Runs a loopback HTTP server that answers through a replaceable handler, and builds a fake disk
 * REST API on top of it. A request is recorded under mu_ along with a copy of the current handler
 * and the throttle decision, then answered with the lock dropped, so a handler may block or call
 * back into the server object. The handler factories return closures that own or share their data
 * and can be nested in sequence(). DiskRestFake installs one handler that picks an answer by path
 * from its public fields; these are read without a lock, so they must be set before requests
 * arrive.
 */
#include "fakes/disk_rest_fake.h"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <optional>

#include "core/crypto.h"

namespace sw::fakes {

using json = nlohmann::json;
using namespace std::chrono_literals;

// ---- ScriptedServer ---------------------------------------------------------------------------

ScriptedServer::ScriptedServer(Handler h) : handler_(std::move(h)) {
    // Enough workers for 24 parallel lookups on kept-alive connections plus stalled handlers.
    svr_.new_task_queue = [] { return new httplib::ThreadPool(96); };
    svr_.set_keep_alive_max_count(1000000);
    svr_.set_tcp_nodelay(true);  // no delayed-ACK pauses between header and body writes
    auto route = [this](const httplib::Request& req, httplib::Response& res) {
        // The wait comes before the lock, so delayed requests wait side by side, and a request
        // shows up in seen() only once its delay is over.
        if (auto us = delayUs_.load(); us > 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
        Handler h;
        std::optional<std::string> throttle;  // the Retry-After of a busy answer
        {
            // Recording comes first, so throttled and unhandled requests are counted too. The
            // handler is copied because it must run without mu_: hold() locks mu_ itself, and
            // setHandler() may replace handler_ while an older copy is still running.
            std::lock_guard lock(mu_);
            seen_.push_back({req.method, req.path, req.target, req.get_header_value("Authorization"),
                             req.get_header_value("Range")});
            h = handler_;
            if (throttleShare_ > 0) {
                // A number is drawn for each request while throttling is on, even if the row limit
                // then overrules it, so the picks depend only on the seed and on how many requests
                // came before.
                bool pick = std::uniform_real_distribution<double>(0, 1)(pick_) < throttleShare_;
                // The key is the target with its query, so two pages of one listing have separate
                // rows. A target not met before starts at 0.
                int& row = busyInARow_[req.target];
                // With a share of 1 and inARow_ of 2, one target gets busy, busy, served, busy,
                // busy, served: the third request finds row at 2, is let through and sets row back
                // to 0.
                if (pick && (inARow_ == 0 || row < inARow_)) {
                    throttle = retryAfter_;
                    ++throttled_;
                    ++row;
                } else {
                    row = 0;
                }
            }
        }
        if (throttle)
            busy(429, *throttle)(req, res);
        else if (h)
            h(req, res);
        else
            res.status = 404;
    };
    svr_.Get(".*", route);
    svr_.Post(".*", route);
    // The library listens with a backlog of 5; two dozen simultaneous connects would then wait
    // a second for SYN retransmits. Widen it on the socket the library made.
    int listenFd = -1;
    // The callback runs while the library creates its socket inside bind_to_any_port(), which is
    // how the descriptor gets out. It takes the place of the library's own options callback, so
    // SO_REUSEADDR is set here by hand.
    svr_.set_socket_options([&listenFd](socket_t fd) {
        int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        listenFd = fd;
    });
    port_ = svr_.bind_to_any_port("127.0.0.1");
    // Calling listen() again on a listening socket changes its backlog, so this has to follow the
    // bind.
    if (listenFd >= 0) ::listen(listenFd, 512);
    // The callback set above refers to a local variable that ends with this constructor, so it
    // must not stay installed.
    svr_.set_socket_options(httplib::default_socket_options);
    // Lets the wait below finish even if listen_after_bind() returns at once and is_running() is
    // never seen true. It is shared because the thread sets it long after this constructor has
    // returned.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    thread_ = std::thread([this, ended] {
        svr_.listen_after_bind();
        *ended = true;
    });
    // A stop() that comes before the accept loop runs would be lost and the loop never ends.
    while (!svr_.is_running() && !*ended) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

ScriptedServer::~ScriptedServer() {
    // The order matters: release() wakes handlers blocked in hold(), which could otherwise keep
    // the server thread from ending for up to 60 seconds, then stop() ends the accept loop, and
    // the join comes before the members the thread uses are destroyed.
    release();
    svr_.stop();
    if (thread_.joinable()) thread_.join();
}

void ScriptedServer::setHandler(Handler h) {
    // Requests that already took their copy finish with the old handler; later ones get the new
    // one.
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
}

std::string ScriptedServer::base() const { return "http://" + host(); }
std::string ScriptedServer::host() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> ScriptedServer::seen() const {
    std::lock_guard lock(mu_);
    return seen_;
}

size_t ScriptedServer::count(const std::string& path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& s : seen_) n += s.path == path;
    return n;
}

size_t ScriptedServer::total() const {
    std::lock_guard lock(mu_);
    return seen_.size();
}

void ScriptedServer::clearSeen() {
    std::lock_guard lock(mu_);
    seen_.clear();
}

void ScriptedServer::hold() {
    // The wait gives up mu_ while it sleeps, so other requests are still recorded and answered.
    // Nothing sets released_ back to false, so after one release() each later hold() returns at
    // once.
    std::unique_lock lock(mu_);
    // Bounded, so a forgotten release cannot hang a test run.
    cv_.wait_for(lock, 60s, [&] { return released_; });
}

void ScriptedServer::release() {
    {
        // The flag changes under the lock so that a waiter between its check and its sleep cannot
        // miss the notification.
        std::lock_guard lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

ScriptedServer::Handler ScriptedServer::serve(std::string content, std::string type) {
    return [content = std::move(content), type = std::move(type)](const httplib::Request&, httplib::Response& res) {
        res.set_content(content, type);
    };
}

ScriptedServer::Handler ScriptedServer::redirect(std::string location, int status) {
    return [location = std::move(location), status](const httplib::Request&, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", location);
    };
}

ScriptedServer::Handler ScriptedServer::status(int code) {
    return [code](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        // An empty object keeps the body valid JSON for clients that parse error answers.
        res.set_content("{}", "application/json");
    };
}

ScriptedServer::Handler ScriptedServer::busy(int code, std::string retryAfter) {
    return [code, retryAfter = std::move(retryAfter)](const httplib::Request&, httplib::Response& res) {
        res.status = code;
        if (!retryAfter.empty()) res.set_header("Retry-After", retryAfter);
        res.set_content("{\"error\":\"TooManyRequests\"}", "application/json");
    };
}

void ScriptedServer::setThrottle(double share, std::string retryAfter, uint64_t seed, int inARow) {
    std::lock_guard lock(mu_);
    // Clearing the rows and reseeding starts the picks afresh, so the same seed and request order
    // give the same busy answers. The throttled_ count is not reset and runs on across calls.
    inARow_ = inARow;
    busyInARow_.clear();
    throttleShare_ = share;
    retryAfter_ = std::move(retryAfter);
    pick_.seed(seed);
}

size_t ScriptedServer::throttled() const {
    std::lock_guard lock(mu_);
    return throttled_;
}

ScriptedServer::Handler ScriptedServer::silent() {
    // The handler uses this server's hold(), so it must not outlive the server. The 500 goes out
    // only after release() or the time limit, to a client that may have left by then.
    return [this](const httplib::Request&, httplib::Response& res) {
        hold();
        res.status = 500;
    };
}

ScriptedServer::Handler ScriptedServer::stallAfter(std::string content, size_t n) {
    auto data = std::make_shared<std::string>(std::move(content));
    return [this, data, n](const httplib::Request&, httplib::Response& res) {
        // The library calls the provider again with the offset reached so far. With 10 bytes of
        // content and n of 4, the first call writes bytes 0 to 3 and the second, at offset 4,
        // blocks in hold() and then drops the connection. The declared length stays 10. n must not
        // exceed the content's size.
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [this, data, n](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset < n) {
                                         sink.write(data->data() + offset, n - offset);
                                         return true;
                                     }
                                     hold();
                                     return false;
                                 });
    };
}

ScriptedServer::Handler ScriptedServer::cutAfter(std::string content, size_t n) {
    auto data = std::make_shared<std::string>(std::move(content));
    return [data, n](const httplib::Request&, httplib::Response& res) {
        // Works like stallAfter() but fails the second call at once, so the client sees fewer
        // bytes than the declared length. Here too n must not exceed the content's size.
        res.set_content_provider(data->size(), "application/octet-stream",
                                 [data, n](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= n) return false;  // closes the connection
                                     sink.write(data->data() + offset, n - offset);
                                     return true;
                                 });
    };
}

std::function<void(int64_t, std::span<char>)> ScriptedServer::bytesOf(std::string content) {
    auto data = std::make_shared<std::string>(std::move(content));
    // There is no range check: offset plus the length of out must stay within the content, so a
    // Ranged using this needs a size no larger than the content.
    return [data](int64_t offset, std::span<char> out) { std::copy_n(data->data() + offset, out.size(), out.data()); };
}

ScriptedServer::Handler ScriptedServer::ranged(Ranged file) {
    // The server copies its handler for each request, so the file and the answer counter are
    // shared between the copies; a counter held by value would start at 0 every time.
    auto f = std::make_shared<Ranged>(std::move(file));
    auto answers = std::make_shared<std::atomic<size_t>>(0);
    return [f, answers](const httplib::Request& req, httplib::Response& res) {
        // Each request uses up one entry of cuts, a 416 answer included. With size 100 and cuts
        // {40}, the first answer stops at offset 40, and a second one asking for "bytes=40-" sends
        // 40 to 99.
        const size_t k = answers->fetch_add(1);
        const int64_t cut = k < f->cuts.size() ? f->cuts[k] : f->size;
        // Ranges are answered here, as the node would; the library must not cut the body again.
        const_cast<httplib::Request&>(req).ranges.clear();
        int64_t from = 0;
        const std::string range = req.get_header_value("Range");
        // Only the open-ended form is understood; a range with an end, such as "bytes=0-9", gets a
        // 200 with the whole file.
        if (f->honourRange && range.starts_with("bytes=") && range.ends_with("-")) {
            // Drops the 6 characters of "bytes=" and the final dash: "bytes=40-" has 9 characters,
            // so 2 are kept, "40".
            from = std::stoll(range.substr(6, range.size() - 7));
            // A start equal to the size is refused too, as no byte is left to send: for 100 bytes,
            // "bytes=99-" gets one byte and "bytes=100-" gets 416.
            if (from >= f->size) {
                res.status = 416;
                return;
            }
            res.status = 206;
            // The last position is inclusive, so from 40 in a file of 100 bytes gives "bytes
            // 40-99/100".
            res.set_header("Content-Range", "bytes " + std::to_string(from) + "-" + std::to_string(f->size - 1) + "/" +
                                                std::to_string(f->size));
        }
        if (!f->etag.empty()) res.set_header("ETag", f->etag);
        // The declared length runs to the end of the file and ignores cut, which is what makes a
        // cut visible to the client as a short body.
        res.set_content_provider(
            size_t(f->size - from), "application/octet-stream",
            [f, from, cut](size_t offset, size_t length, httplib::DataSink& sink) {
                // offset counts from the start of this body; adding from turns it into a position
                // in the file, the scale that cut and bytes use.
                const int64_t at = from + int64_t(offset);
                if (at >= cut) return false;  // closes the connection
                std::array<char, 65536> buf;
                // Sends at most one buffer per call and never past cut; the library calls again
                // for the rest. The check above keeps cut - at positive.
                const size_t n = size_t(std::min<int64_t>({int64_t(length), cut - at, int64_t(buf.size())}));
                f->bytes(at, std::span<char>(buf.data(), n));
                // A chunk is added to sent only after its write succeeded, so a client that hangs
                // up does not raise the count by the failed chunk.
                if (!sink.write(buf.data(), n)) return false;
                *f->sent += int64_t(n);
                return true;
            });
    };
}

ScriptedServer::Handler ScriptedServer::sequence(std::vector<Handler> hs) {
    auto next = std::make_shared<std::atomic<size_t>>(0);
    return [hs = std::move(hs), next](const httplib::Request& req, httplib::Response& res) {
        // The counter keeps growing while the index stops at the last entry: three handlers are
        // used as 0, 1, 2, 2, 2. The list must hold at least one handler.
        size_t i = std::min(next->fetch_add(1), hs.size() - 1);
        hs[i](req, res);
    };
}

// ---- DiskRestFake -----------------------------------------------------------------------------

DiskRestFake::DiskRestFake() {
    // The server member is already listening at this point with no handler, so a request before
    // this line would get a 404.
    server.setHandler([this](const httplib::Request& req, httplib::Response& res) { answer(req, res); });
}

std::string DiskRestFake::ridHash(const std::string& name) { return hexLower(sha256(name)); }

void DiskRestFake::addPhoto(const std::string& name, int64_t size, const std::string& file, const std::string& md5sum) {
    // One hash ties the photo's item id to its metadata key, uid, a colon and the hash, so uid
    // must have its final value before this call. Adding the same name twice lists two photos but
    // keeps only the later metadata.
    std::string hash = ridHash(name);
    photos.push_back({"photo_" + hash + "_1", "photounlim:/" + name});
    meta[uid + ":" + hash] =
        Meta{.status = 200, .size = size, .md5 = md5sum.empty() ? hexLower(md5(name)) : md5sum, .file = file};
}

namespace {
void reply(httplib::Response& res, int status, const json& j) {
    res.status = status;
    res.set_content(j.dump(), "application/json; charset=utf-8");
}
void notFound(httplib::Response& res) {
    reply(res, 404, {{"error", "DiskNotFoundError"}, {"message", "Не удалось найти запрошенный ресурс."}});
}
}  // namespace

void DiskRestFake::answer(const httplib::Request& req, httplib::Response& res) {
    // Comes before the token check, so a test can also script answers to requests with a wrong or
    // absent token.
    if (intercept && intercept(req, res)) return;
    if (req.get_header_value("Authorization") != "OAuth " + token) {
        reply(res, 401, {{"error", "UnauthorizedError"}, {"message", "Не авторизован."}});
        return;
    }
    const std::string& p = req.path;
    if (req.method == "POST") {
        if (p != "/v1/disk/photoslice") return notFound(res);
        res.status = sliceStatus;
        // The default address leads back to this server, to the slice listing answered further
        // down. The body goes out whatever sliceStatus is.
        std::string body =
            sliceBody.empty() ? json{{"href", base() + "/v1/disk/photoslice/abc?fields=items"}}.dump() : sliceBody;
        res.set_content(body, "application/json");
        return;
    }
    if (p == "/v1/disk") {
        std::string fields = req.get_param_value("fields");
        if (fields == "user.uid")
            reply(res, 200, json::parse("{\"user\":{\"uid\":" + uid + ",\"login\":\"x\"}}"));
        else
            reply(res, 200,
                  {{"used_space", usedSpace},
                   {"trash_size", trashSize},
                   {"photounlim_size", photounlimSize},
                   {"total_space", 1 << 30}});
        return;
    }
    if (p == "/v1/disk/resources/files") {
        // Both parameters are required, since std::stoul throws on empty text.
        size_t limit = std::stoul(req.get_param_value("limit"));
        size_t offset = std::stoul(req.get_param_value("offset"));
        json items = json::array();
        // With 5 files, a limit of 2 and an offset of 4, only the last file is listed; an offset
        // past the end gives an empty list, not an error.
        for (size_t i = offset; i < files.size() && i < offset + limit; ++i) {
            const File& f = files[i];
            json item = {{"path", f.path}, {"size", f.size}, {"md5", f.md5}};
            // An empty date leaves the field out altogether, so a test can show the source an item
            // without one.
            if (!f.modified.empty()) item["modified"] = f.modified;
            items.push_back(std::move(item));
        }
        reply(res, 200, {{"items", items}, {"limit", limit}, {"offset", offset}});
        return;
    }
    if (p == "/v1/disk/photoslice/abc") {
        if (!sliceListBody.empty()) {
            res.set_content(sliceListBody, "application/json");
            return;
        }
        json clusters = json::array();
        // Each cluster is named after the index of its first photo: 90 photos with a clusterSize
        // of 40 give "0", "40" and "80", the last with 10 items. clusterSize must be above 0 or
        // the loop would not advance.
        for (size_t i = 0; i < photos.size(); i += clusterSize) {
            json its = json::array();
            for (size_t k = i; k < photos.size() && k < i + clusterSize; ++k)
                its.push_back({{"item_id", photos[k].itemID}, {"path", photos[k].path}});
            clusters.push_back({{"id", std::to_string(i)}, {"items", its}});
        }
        reply(res, 200, {{"clusters", {{"items", clusters}}}});
        return;
    }
    if (p == "/v1/disk/resources/download") {
        auto it = links.find(req.get_param_value("path"));
        if (it == links.end()) return notFound(res);
        reply(res, 200, {{"href", it->second}, {"method", "GET"}, {"templated", false}});
        return;
    }
    constexpr std::string_view resources = "/v1/disk/resources/";
    // This prefix also fits the file listing and download paths, so it must be tested after them;
    // otherwise "files" would be looked up as a resource id.
    if (p.starts_with(resources)) {
        auto it = meta.find(p.substr(resources.size()));
        if (it == meta.end()) return notFound(res);
        const Meta& m = it->second;
        // A status other than 200 makes this one resource fail while the others still answer.
        if (m.status != 200) {
            reply(res, m.status, {{"error", "FakeError"}, {"message", "сбой"}});
            return;
        }
        reply(res, 200, {{"size", m.size}, {"md5", m.md5}, {"modified", m.modified}, {"file", m.file}});
        return;
    }
    notFound(res);
}

}  // namespace sw::fakes

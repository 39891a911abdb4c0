// The HTTP client against HTTPS peers on loopback, trusted through SSL_CERT_FILE.
#include "net/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <span>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/thread.h"
#include "net/watchdog.h"
#include "support/fd.h"

namespace sw::net {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A door a server handler waits at until the test opens it; every peer opens its door when it
// stops, so no handler outlives a test.
class Gate {
public:
    // False when the door stayed shut for 10 seconds.
    bool wait() {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, 10s, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = false;
};

// An HTTPS server on a free loopback port that notes every connection it serves.
class Peer {
public:
    explicit Peer(const fs::path& ca) : svr((ca / "server.pem").c_str(), (ca / "server.key").c_str()) {
        svr.set_keep_alive_max_count(1000);
        port = svr.bind_to_any_port("127.0.0.1");
        thread = std::thread([this] { svr.listen_after_bind(); });
        while (!svr.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~Peer() {
        gate.open();
        svr.stop();
        thread.join();
    }

    std::string url(std::string_view path, std::string_view host = "127.0.0.1") const {
        return fmt::format("https://{}:{}{}", host, port, path);
    }
    void seen(const httplib::Request& r) {
        std::lock_guard lock(mu);
        ports.insert(r.remote_port);
    }
    size_t connections() {
        std::lock_guard lock(mu);
        return ports.size();
    }

    // path answers first and then stalls until the gate opens, with the body never ended before.
    void stallAfter(const std::string& path, std::string first) {
        svr.Get(path, [this, first](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/octet-stream",
                                             [this, first](size_t off, httplib::DataSink& sink) {
                                                 if (off > 0) {
                                                     gate.wait();
                                                     sink.done();
                                                     return true;
                                                 }
                                                 return sink.write(first.data(), first.size());
                                             });
        });
    }

    httplib::SSLServer svr;
    int port = 0;
    std::thread thread;
    Gate gate;
    std::mutex mu;
    std::set<int> ports;  // client ports seen, one per connection
};

// A TCP socket on loopback that never accepts; with backlog 0 and the queue filled, new
// connection attempts are not even answered.
class SilentSocket {
public:
    explicit SilentSocket(bool fillBacklog) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, fillBacklog ? 0 : 16);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        if (fillBacklog) {
            for (int i = 0; i < 4; ++i) {
                int c = sw::testing::nonBlocking(::socket(AF_INET, SOCK_STREAM, 0));
                ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
                fillers_.push_back(c);
            }
            std::this_thread::sleep_for(50ms);  // let the handshakes land in the queue
        }
    }
    ~SilentSocket() {
        for (int c : fillers_) ::close(c);
        ::close(fd_);
    }
    int port = 0;

private:
    int fd_ = -1;
    std::vector<int> fillers_;
};

class HttpTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ::setenv("SSL_CERT_FILE", (trusted() / "ca.pem").c_str(), 1); }

    // Certificate authorities shared by the test processes of one build (every test case runs in
    // a process of its own): made in a private folder, then renamed into place; whoever comes
    // second uses the winner's. They are made anew once they are a day old (they last two).
    static fs::path sharedCA(const std::string& name) {
        fs::path dir = fs::path(STASHWELL_BINARY_DIR) / "tests" / "net" / name;
        auto fresh = [&] {
            std::error_code ec;
            auto t = fs::last_write_time(dir / "server.pem", ec);
            return !ec && fs::file_time_type::clock::now() - t < std::chrono::hours(24);
        };
        if (fresh()) return dir;
        fs::create_directories(dir.parent_path());
        std::string tmpl = dir.string() + ".XXXXXX";
        if (!::mkdtemp(tmpl.data())) return dir;
        std::string cmd = fmt::format("bash '{}/tests/peers/make_ca.sh' '{}'", STASHWELL_SOURCE_DIR, tmpl);
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::error_code ec;
        if (fs::exists(dir, ec) && !fresh()) fs::remove_all(dir, ec);
        fs::rename(tmpl, dir, ec);
        if (ec) fs::remove_all(tmpl, ec);  // another process was quicker
        return dir;
    }
    static fs::path trusted() { return sharedCA("ca-trusted"); }
    static fs::path untrusted() { return sharedCA("ca-untrusted"); }

    static std::string readBody(Response& r) {
        auto s = readAll(*r.body);
        EXPECT_TRUE(s) << (s ? "" : s.error().message());
        (void)r.body->close();
        return s ? *s : "";
    }
};

char patternAt(size_t off) { return char((off * 7 + off / 4099) % 251); }

TEST_F(HttpTest, LargeBodyArrivesAtTheReadersPace) {
    constexpr size_t total = 64 << 20, firstPart = 1 << 20;
    // Declared before the peer: its handlers may touch them until it has stopped.
    std::atomic<size_t> written{0};
    std::atomic<bool> gateTimedOut{false};
    Peer peer(trusted());
    peer.svr.Get("/big", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [&](size_t off, size_t len, httplib::DataSink& sink) {
                                     // The rest waits until the client has the headers in hand.
                                     if (off == firstPart && !peer.gate.wait()) gateTimedOut = true;
                                     size_t n = std::min<size_t>({len, 65536, firstPart > off ? firstPart - off : len});
                                     std::string chunk(n, '\0');
                                     for (size_t i = 0; i < n; ++i) chunk[i] = patternAt(off + i);
                                     written += n;
                                     return sink.write(chunk.data(), n);
                                 });
    });

    Client client(Transport::make({.responseHeaderTimeout = 10s}));
    auto resp = client.send({.url = peer.url("/big")});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_FALSE(gateTimedOut) << "the headers came only after the server gave up waiting";
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->contentLength, int64_t(total));
    peer.gate.open();

    // Whatever the server has sent beyond what was read sits in socket buffers, not in the client.
    size_t got = 0, maxAhead = 0;
    bool same = true;
    char buf[4096];
    for (;;) {
        auto n = resp->body->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        for (size_t i = 0; i < *n && same; ++i) same = buf[i] == patternAt(got + i);
        got += *n;
        maxAhead = std::max(maxAhead, written.load() - got);
    }
    EXPECT_TRUE(same);
    EXPECT_EQ(got, total);
    EXPECT_LT(maxAhead, size_t(24 << 20));
    EXPECT_TRUE(resp->body->close());
}

// Reads of every size, smaller and larger than what the connection delivers at a time and in
// changing turns, get the body's bytes exactly once and in order.
TEST_F(HttpTest, ReadsOfAnySizeGetEveryByteInOrder) {
    constexpr size_t total = (4 << 20) + 12345;
    Peer peer(trusted());
    peer.svr.Get("/body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(total, "application/octet-stream",
                                 [&](size_t off, size_t len, httplib::DataSink& sink) {
                                     // Pieces of changing sizes, one of them a single byte.
                                     size_t n = std::min<size_t>(len, off % 3 == 0 ? 1 : 1 + off % 200000);
                                     std::string chunk(n, '\0');
                                     for (size_t i = 0; i < n; ++i) chunk[i] = patternAt(off + i);
                                     return sink.write(chunk.data(), n);
                                 });
    });
    const std::vector<std::vector<size_t>> turns = {{1}, {4096}, {65536 + 3}, {1 << 20}, {1, 300000, 7, 16384, 99999}};
    Client client(Transport::make({.responseHeaderTimeout = 10s}));
    std::vector<char> buf(1 << 20);
    for (const auto& sizes : turns) {
        SCOPED_TRACE(::testing::PrintToString(sizes));
        auto resp = client.send({.url = peer.url("/body")});
        ASSERT_TRUE(resp) << resp.error().message();
        size_t got = 0, mismatchAt = SIZE_MAX;
        for (size_t turn = 0;; turn++) {
            auto n = resp->body->read(std::span<char>(buf.data(), sizes[turn % sizes.size()]));
            ASSERT_TRUE(n) << n.error().message();
            if (*n == 0) break;
            for (size_t i = 0; i < *n && mismatchAt == SIZE_MAX; ++i)
                if (buf[i] != patternAt(got + i)) mismatchAt = got + i;
            got += *n;
        }
        EXPECT_EQ(mismatchAt, SIZE_MAX);
        EXPECT_EQ(got, total);
        EXPECT_TRUE(resp->body->close());
    }
}

TEST_F(HttpTest, BodiesCutShortAreErrorsNotEndings) {
    Peer peer(trusted());
    peer.svr.Get("/declared", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
            sink.write(std::string(50000, 'd').data(), 50000);
            return false;  // the server gives up and closes the connection
        });
    });
    peer.svr.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [](size_t, httplib::DataSink& sink) {
            sink.write(std::string(50000, 'c').data(), 50000);
            return false;  // no closing chunk
        });
    });
    Client client(Transport::make({.responseHeaderTimeout = 10s}));
    for (const char* path : {"/declared", "/chunked"}) {
        SCOPED_TRACE(path);
        auto r = client.send({.url = peer.url(path)});
        ASSERT_TRUE(r) << r.error().message();
        auto all = readAll(*r->body);
        ASSERT_FALSE(all) << all->size() << " bytes read as a whole body";
        EXPECT_EQ(failureOf(all.error()), Failure::broken) << all.error().message();
    }
    // Every byte that came before the cut is handed out before the error, whether the reader's
    // buffer takes a piece of it or all of it at once: a download goes on from there.
    std::vector<char> buf(1 << 20);
    for (const char* path : {"/declared", "/chunked"}) {
        for (size_t size : {size_t(4096), buf.size()}) {
            SCOPED_TRACE(::testing::Message() << path << ", reads of " << size);
            auto r = client.send({.url = peer.url(path)});
            ASSERT_TRUE(r) << r.error().message();
            std::string got;
            Result<size_t> n;
            while ((n = r->body->read(std::span<char>(buf.data(), size))) && *n > 0) got.append(buf.data(), *n);
            ASSERT_FALSE(n) << "the cut read as the end";
            EXPECT_EQ(got.size(), 50000u);
            EXPECT_EQ(got.find_first_not_of(path[1]), std::string::npos);
        }
    }
}

// A reader that yields its bytes and then, optionally, fails instead of ending.
class ScriptedReader : public Reader {
public:
    ScriptedReader(std::string data, std::optional<Error> failure) : data_(std::move(data)), failure_(failure) {}
    Result<size_t> read(std::span<char> buf) override {
        if (pos_ == data_.size()) {
            if (failure_) return std::unexpected(*failure_);
            return size_t{0};
        }
        size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t pos_ = 0;
    std::optional<Error> failure_;
};

TEST_F(HttpTest, StreamedPutSendsExactlyTheDeclaredLength) {
    std::mutex mu;
    std::string received, lengthHeader;  // the failing cases' handlers may still write here late
    Peer peer(trusted());
    peer.svr.Put("/up", [&](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& rd) {
        std::string body;
        rd([&](const char* d, size_t n) {
            body.append(d, n);
            return true;
        });
        std::lock_guard lock(mu);
        received = body;
        lengthHeader = req.get_header_value("Content-Length");
        res.set_content("stored", "text/plain");
    });

    const Error stopped = Error::fixed("остановлено");
    std::string big(3 << 20, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = patternAt(i);
    struct Case {
        const char* name;
        std::string data;
        int64_t declared;
        std::optional<Error> readerFails;
        Failure want;  // none: success
    };
    const Case cases[] = {
        {"exact", big, int64_t(big.size()), {}, Failure::none},
        {"empty", "", 0, {}, Failure::none},
        {"shorter", std::string(1000, 'a'), 2000, {}, Failure::request},
        {"longer", std::string(2000, 'a'), 1000, {}, Failure::request},
        {"reader fails", std::string(100, 'a'), 5000, stopped, Failure::other},
    };
    Client client(Transport::make({.responseHeaderTimeout = 10s}));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mu);
            received = lengthHeader = "-";
        }
        ScriptedReader body(c.data, c.readerFails);
        auto resp = client.send({.method = "PUT",
                                 .url = peer.url("/up"),
                                 .headers = {{"Content-Type", "application/octet-stream"}},
                                 .bodyReader = &body,
                                 .bodyLength = c.declared});
        if (c.want == Failure::none) {
            ASSERT_TRUE(resp) << resp.error().message();
            EXPECT_EQ(resp->status, 200);
            EXPECT_EQ(readBody(*resp), "stored");
            std::lock_guard lock(mu);
            EXPECT_EQ(lengthHeader, std::to_string(c.data.size()));
            EXPECT_TRUE(received == c.data) << received.size() << " bytes arrived";
            continue;
        }
        ASSERT_FALSE(resp);
        EXPECT_EQ(failureOf(resp.error()), c.want) << resp.error().message();
        if (c.readerFails) {
            EXPECT_TRUE(resp.error().is(stopped)) << resp.error().message();
        }
    }
}

TEST_F(HttpTest, RedirectsAreHandedBackOrFollowed) {
    const std::string odd = "../другая папка/%zz?x=1&y=a+b";  // relative, unescaped, invalid escape
    Peer peer(trusted());
    peer.svr.Get("/odd", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", odd);
        res.set_content("moved", "text/plain");
    });
    peer.svr.Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/final");
    });
    auto echo = [](const httplib::Request& req, httplib::Response& res) {
        res.set_content(fmt::format("{} {} [{}]", req.method, req.body.size(), req.get_header_value("Authorization")),
                        "text/plain");
    };
    peer.svr.Get("/final", echo);
    peer.svr.Post("/post", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 303;
        res.set_header("Location", "/final");
    });
    peer.svr.Get("/cross", [&](const httplib::Request&, httplib::Response& res) {
        res.status = 307;
        res.set_header("Location", peer.url("/final", "localhost"));
    });

    auto t = Transport::make({.responseHeaderTimeout = 10s});
    Client handBack(t, {.redirects = Redirects::handBack});
    Client follow(t);

    auto r = handBack.send({.url = peer.url("/odd")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(r->headers.get("location"), odd);
    EXPECT_EQ(readBody(*r), "moved");

    struct Case {
        const char* name;
        Request req;
        std::string wantBody;
        std::string wantURL;
    };
    const Case cases[] = {
        {"same host keeps credentials",
         {.url = peer.url("/hop"), .headers = {{"Authorization", "OAuth t"}}},
         "GET 0 [OAuth t]",
         peer.url("/final")},
        {"303 after POST turns into GET",
         {.method = "POST", .url = peer.url("/post"), .body = "x=1"},
         "GET 0 []",
         peer.url("/final")},
        {"another host gets no credentials",
         {.url = peer.url("/cross"), .headers = {{"Authorization", "OAuth t"}}},
         "GET 0 []",
         peer.url("/final", "localhost")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto resp = follow.send(c.req);
        ASSERT_TRUE(resp) << resp.error().message();
        EXPECT_EQ(resp->status, 200);
        EXPECT_EQ(resp->url, c.wantURL);
        EXPECT_EQ(readBody(*resp), c.wantBody);
    }
}

TEST_F(HttpTest, BasicAuthAndBodyGoOutWithTheFirstRequest) {
    std::atomic<int> requests{0};
    const std::string want = "Basic " + base64Encode("почта@yandex.ru:пароль приложения");
    Peer peer(trusted());
    peer.svr.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
        ++requests;
        if (req.get_header_value("Authorization") != want) {
            res.status = 401;
            res.set_header("WWW-Authenticate", "Basic realm=\"x\"");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    peer.svr.Patch("/.*", [&](const httplib::Request& req, httplib::Response& res) {
        res.status = 207;
        res.set_content(fmt::format("{} {} depth={} {}", req.get_header_value("Host"), req.method,
                                    req.get_header_value("Depth"), req.body),
                        "application/xml");
    });

    Client client(Transport::make({.responseHeaderTimeout = 10s}));
    auto resp = client.send({.method = "PATCH",
                             .url = peer.url("/%D0%94%D0%B8%D1%81%D0%BA/", "LocalHost"),
                             .headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}},
                             .body = "<propfind/>",
                             .basicAuth = BasicAuth{"почта@yandex.ru", "пароль приложения"}});
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(resp->status, 207);
    EXPECT_EQ(readBody(*resp), fmt::format("LocalHost:{} PATCH depth=1 <propfind/>", peer.port));
    EXPECT_EQ(requests.load(), 1);
}

TEST_F(HttpTest, TimeLimitsEndStalledRequests) {
    Peer peer(trusted());
    peer.svr.Get("/mute", [&](const httplib::Request&, httplib::Response& res) {
        peer.gate.wait();
        res.set_content("late", "text/plain");
    });
    peer.stallAfter("/trickle", "first");
    SilentSocket full(true), mute(false);

    // Waiting for the answer: a header limit, or the client's limit on the whole request.
    {
        Client c(Transport::make({.responseHeaderTimeout = 200ms}));
        auto r = c.send({.url = peer.url("/mute")});
        ASSERT_FALSE(r);
        EXPECT_EQ(failureOf(r.error()), Failure::timeout) << r.error().message();
    }
    {
        Client c(Transport::make({.responseHeaderTimeout = 10s}), {.timeout = 300ms});
        auto r = c.send({.url = peer.url("/trickle")});
        ASSERT_TRUE(r) << r.error().message();
        char buf[16];
        auto n = r->body->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        EXPECT_EQ(std::string_view(buf, *n), "first");
        n = r->body->read(buf);
        ASSERT_FALSE(n);
        EXPECT_EQ(failureOf(n.error()), Failure::timeout) << n.error().message();
    }
    // Connecting: nobody completes the TCP handshake, or nobody speaks TLS.
    {
        Client c(Transport::make({.connectTimeout = 200ms, .tlsHandshakeTimeout = 10s}));
        auto r = c.send({.url = fmt::format("https://127.0.0.1:{}/", full.port)});
        ASSERT_FALSE(r);
        EXPECT_EQ(failureOf(r.error()), Failure::timeout) << r.error().message();
    }
    {
        Client c(Transport::make({.connectTimeout = 10s, .tlsHandshakeTimeout = 200ms}));
        auto r = c.send({.url = fmt::format("https://127.0.0.1:{}/", mute.port)});
        ASSERT_FALSE(r);
        EXPECT_EQ(failureOf(r.error()), Failure::timeout) << r.error().message();
        EXPECT_NE(r.error().message().find("защищённое соединение"), std::string::npos) << r.error().message();
    }
}

TEST_F(HttpTest, CancelFromAnotherThreadEndsBlockedWaits) {
    Peer peer(trusted());
    peer.svr.Get("/mute", [&](const httplib::Request&, httplib::Response& res) {
        peer.gate.wait();
        res.set_content("late", "text/plain");
    });
    peer.stallAfter("/stall", "some bytes");
    Client client(Transport::make({.responseHeaderTimeout = 30s}));

    // Whether the cancel lands before or while the wait blocks, the wait ends with errCancelled.
    auto cancelSoon = [](auto cancel) {
        return sw::Thread([cancel] {
            std::this_thread::sleep_for(50ms);
            cancel();
        });
    };
    {
        auto token = CancelToken::make();
        auto canceller = cancelSoon([token] { token->cancel(); });
        auto r = client.send({.url = peer.url("/mute"), .cancel = token});
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is(errCancelled())) << r.error().message();
    }
    for (bool viaToken : {true, false}) {
        SCOPED_TRACE(viaToken ? "token" : "body");
        auto token = CancelToken::make();
        auto r = client.send({.url = peer.url("/stall"), .cancel = token});
        ASSERT_TRUE(r) << r.error().message();
        char buf[64];
        auto n = r->body->read(buf);
        ASSERT_TRUE(n);
        EXPECT_EQ(std::string_view(buf, *n), "some bytes");
        Body* body = r->body.get();
        auto canceller = cancelSoon([&, body] { viaToken ? token->cancel() : body->cancel(); });
        n = r->body->read(buf);
        ASSERT_FALSE(n);
        EXPECT_EQ(failureOf(n.error()), Failure::cancelled) << n.error().message();
        canceller.join();
    }
    // A token cancelled earlier stops a request before it starts.
    auto token = CancelToken::make();
    token->cancel();
    auto r = client.send({.url = peer.url("/mute"), .cancel = token});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(errCancelled()));
}

TEST_F(HttpTest, ConnectionsAreReusedAcrossRequestsAndClients) {
    Peer peer(trusted());
    peer.svr.Get("/small", [&](const httplib::Request& req, httplib::Response& res) {
        peer.seen(req);
        res.set_content("hello", "text/plain");
    });
    peer.svr.Get("/large", [&](const httplib::Request& req, httplib::Response& res) {
        peer.seen(req);
        res.set_content(std::string(4 << 20, 'x'), "application/octet-stream");
    });
    peer.svr.Delete("/small", [&](const httplib::Request& req, httplib::Response& res) {
        peer.seen(req);
        res.status = 204;
    });

    auto shared = Transport::make({.responseHeaderTimeout = 10s, .maxIdlePerHost = 4});
    Client a(shared), b(shared, {.redirects = Redirects::handBack});
    for (int i = 0; i < 3; ++i) {
        auto r = a.send({.url = peer.url("/small")});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(readBody(*r), "hello");
    }
    for (const char* method : {"HEAD", "DELETE"}) {
        // Closed without reading: the (empty) rest is drained and the connection kept.
        auto r = b.send({.method = method, .url = peer.url("/small")});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(r->status, std::string_view(method) == "HEAD" ? 200 : 204);
        if (std::string_view(method) == "HEAD") {
            EXPECT_EQ(r->contentLength, 5);
        }
        EXPECT_TRUE(r->body->close());
    }
    EXPECT_EQ(peer.connections(), 1u);
    EXPECT_EQ(shared->idleConnections(), 1u);

    // A body given up half-way takes its connection with it.
    {
        auto r = a.send({.url = peer.url("/large")});
        ASSERT_TRUE(r) << r.error().message();
        char buf[100];
        ASSERT_TRUE(r->body->read(buf));
    }  // destroyed without close()
    auto r = b.send({.url = peer.url("/small")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readBody(*r), "hello");
    EXPECT_EQ(peer.connections(), 2u);

    // A transport of its own has connections of its own.
    Client other(Transport::make({}));
    r = other.send({.url = peer.url("/small")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readBody(*r), "hello");
    EXPECT_EQ(peer.connections(), 3u);
}

// Requests that follow each other on one kept connection: none inherits the method, body, length
// or credentials of the one before.
TEST_F(HttpTest, ARequestLeavesNothingOfItsOwnToTheNextOnItsConnection) {
    Peer peer(trusted());
    std::vector<std::string> seen;
    auto note = [&](const httplib::Request& req, httplib::Response& res) {
        peer.seen(req);
        std::string line = fmt::format("{} auth={} length={} [{}]", req.method, req.has_header("Authorization"),
                                       req.get_header_value("Content-Length"), req.body);
        {
            std::lock_guard lock(peer.mu);
            seen.push_back(line);
        }
        res.set_content(line, "text/plain");
    };
    peer.svr.Get("/x", note);  // HEAD too
    peer.svr.Post("/x", note);
    peer.svr.Put("/x", note);
    peer.svr.Patch("/x", note);
    peer.svr.Delete("/x", note);
    peer.svr.Options("/x", note);
    struct step {
        std::string method;
        std::string body;
        bool auth;
        std::string want;
    };
    const std::vector<step> steps = {
        {"HEAD", "", false, "HEAD auth=false length= []"},
        {"GET", "", false, "GET auth=false length= []"},
        {"PATCH", "a=1", true, "PATCH auth=true length=3 [a=1]"},
        {"GET", "", false, "GET auth=false length= []"},
        {"PUT", "xyz", false, "PUT auth=false length=3 [xyz]"},
        {"DELETE", "", false, "DELETE auth=false length= []"},
        {"HEAD", "", true, "HEAD auth=true length= []"},
        {"OPTIONS", "", false, "OPTIONS auth=false length= []"},
        {"POST", "", false, "POST auth=false length=0 []"},
        {"GET", "", false, "GET auth=false length= []"},
    };
    Client client(Transport::make({.responseHeaderTimeout = 10s}));
    for (const auto& st : steps) {
        SCOPED_TRACE(st.want);
        Request req{.method = st.method, .url = peer.url("/x"), .body = st.body};
        if (st.auth) req.basicAuth = BasicAuth{"u", "p"};
        auto r = client.send(std::move(req));
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(readBody(*r), st.method == "HEAD" ? "" : st.want);
    }
    std::vector<std::string> want;
    for (const auto& st : steps) want.push_back(st.want);
    EXPECT_EQ(seen, want);
    EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(HttpTest, IdleConnectionsAgeOnTheTransportsClock) {
    Peer peer(trusted());
    peer.svr.Get("/small", [&](const httplib::Request& req, httplib::Response& res) {
        peer.seen(req);
        res.set_content("hello", "text/plain");
    });
    ManualClock clock;
    auto t = Transport::make({.responseHeaderTimeout = 10s, .idleConnTimeout = 90s, .clock = &clock});
    Client c(t);
    auto get = [&] {
        auto r = c.send({.url = peer.url("/small")});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(readBody(*r), "hello");
    };
    // Idle for exactly the limit, a connection is still used; a moment longer, it is closed.
    const struct {
        Duration idle;
        size_t connections;
    } steps[] = {{0s, 1}, {90s, 1}, {90s + 1ms, 2}, {1s, 2}};
    for (const auto& s : steps) {
        SCOPED_TRACE(formatDuration(s.idle));
        clock.Advance(s.idle);
        get();
        EXPECT_EQ(peer.connections(), s.connections);
        EXPECT_EQ(t->idleConnections(), 1u);
    }
}

TEST_F(HttpTest, TimeLimitsRunOnTheTransportsClock) {
    Peer peer(trusted());
    peer.svr.Get("/mute", [&](const httplib::Request&, httplib::Response& res) {
        peer.gate.wait();
        res.set_content("late", "text/plain");
    });
    // Limits far beyond the test's real time: only the clock's advance can end the wait.
    const struct {
        const char* name;
        TransportOptions transport;
        ClientOptions client;
    } cases[] = {
        {"header", {.responseHeaderTimeout = 1h}, {}},
        {"whole request", {}, {.timeout = 1h}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManualClock clock;
        auto o = c.transport;
        o.clock = &clock;
        Client client(Transport::make(o), c.client);
        std::atomic<bool> done = false;
        sw::Thread ticker([&] {
            while (!done) {
                clock.Advance(10min);
                std::this_thread::sleep_for(2ms);
            }
        });
        auto r = client.send({.url = peer.url("/mute")});
        done = true;
        ASSERT_FALSE(r);
        EXPECT_EQ(failureOf(r.error()), Failure::timeout) << r.error().message();
        EXPECT_GE(clock.Steady(), 1h) << "ended before its limit";
    }
}

TEST_F(HttpTest, AWatchedBodyStallsWhenAManualClockPassesItsIdleLimit) {
    Peer peer(trusted());
    peer.stallAfter("/stall", "some bytes");
    ManualClock clock;
    Client client(Transport::make({.responseHeaderTimeout = 30s}));
    auto ctx = CancelToken::make();
    auto timer = std::make_unique<Watchdog>(ctx, 20s, clock);
    auto r = client.send({.url = peer.url("/stall"), .cancel = ctx});
    ASSERT_TRUE(r) << r.error().message();
    WatchedBody body(std::move(r->body), std::move(timer), 20s, ctx, [] { return Error("сервер молчит"); });
    clock.Advance(19s);
    char buf[64];
    auto n = body.read(buf);  // data: the limit starts again
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(std::string_view(buf, *n), "some bytes");
    // The server stays silent for real; only the clock passing the limit ends the read.
    sw::Thread later([&] {
        std::this_thread::sleep_for(20ms);
        clock.Advance(19s);
        std::this_thread::sleep_for(20ms);
        clock.Advance(1s);
    });
    n = body.read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "сервер молчит");
}

TEST_F(HttpTest, ManyThreadsShareOneTransport) {
    Peer peer(trusted());
    peer.svr.Get(R"(/n/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
        peer.seen(req);
        res.set_content(std::string(std::stoul(req.matches[1]), 'n'), "text/plain");
    });
    auto shared = Transport::make({.responseHeaderTimeout = 10s, .maxIdlePerHost = 6});
    std::atomic<int> bad{0};
    {
        std::vector<sw::Thread> workers;
        for (int w = 0; w < 6; ++w) {
            workers.emplace_back([&, w] {
                Client c(shared, {.redirects = w % 2 ? Redirects::follow : Redirects::handBack});
                for (int i = 0; i < 30; ++i) {
                    size_t len = size_t(w * 1000 + i * 997);
                    auto r = c.send({.url = peer.url(fmt::format("/n/{}", len))});
                    if (!r) {
                        ++bad;
                        continue;
                    }
                    auto body = readAll(*r->body);
                    if (!body || *body != std::string(len, 'n')) ++bad;
                }
            });
        }
    }
    EXPECT_EQ(bad.load(), 0);
    // 180 requests; without reuse there would be as many connections. A few may be replaced when
    // the server drops an idle one on a slow machine.
    EXPECT_LT(peer.connections(), 40u);
    EXPECT_LE(shared->idleConnections(), 6u);
}

TEST_F(HttpTest, ASlowedHostTakesRequestsInTurnsThatStartTheCallersWatch) {
    Peer peer(trusted());
    std::atomic<int> calls{0};
    peer.svr.Get("/busy", [&](const httplib::Request&, httplib::Response& res) {
        if (calls++ == 0) {
            res.status = 429;
            res.set_header("Retry-After", "1");
            return;
        }
        res.set_content(std::string(4 << 20, 'b'), "application/octet-stream");
    });
    auto t = Transport::make({.responseHeaderTimeout = 10s, .pace = {.floor = 2, .ceiling = 64, .cooldown = 0s}});
    Client c(t);
    const std::string url = peer.url("/busy");
    auto first = c.send({.url = url});
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 429);
    (void)first->body->close();
    EXPECT_EQ(t->hostLimit(url), 2);

    // Unread bodies keep their turns: two fine answers make it three turns, the third fills them.
    std::vector<Response> held;
    for (int i = 0; i < 3; ++i) {
        auto r = c.send({.url = url});
        ASSERT_TRUE(r);
        held.push_back(std::move(*r));
    }
    EXPECT_EQ(t->hostLimit(url), 3);
    std::atomic<bool> turned{false};
    std::optional<Result<Response>> second;
    {
        sw::Thread waiter([&] { second = c.send({.url = url, .onTurn = [&] { turned = true; }}); });
        auto token = CancelToken::make();
        token->cancel();
        auto cancelled = c.send({.url = url, .cancel = token});
        ASSERT_FALSE(cancelled);
        EXPECT_EQ(failureOf(cancelled.error()), Failure::cancelled);
        auto late = Client(t, {.timeout = 50ms}).send({.url = url});
        ASSERT_FALSE(late);
        EXPECT_EQ(failureOf(late.error()), Failure::timeout);
        EXPECT_FALSE(turned);
        EXPECT_EQ(readBody(held[0]).size(), size_t(4) << 20);
    }
    EXPECT_TRUE(turned);
    ASSERT_TRUE(second && *second);
    EXPECT_EQ(readBody(**second).size(), size_t(4) << 20);
    EXPECT_EQ(t->hostLimit(url), 3);  // the next step up needs three fine answers
}

TEST_F(HttpTest, PeersAreVerified) {
    Peer stranger(untrusted());
    stranger.svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
    Peer known(trusted());
    known.svr.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });

    Client client(Transport::make({}));
    auto r = client.send({.url = stranger.url("/")});
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOf(r.error()), Failure::tls) << r.error().message();

    // A folder of trusted certificates named by SSL_CERT_DIR adds its CAs (read when a transport
    // is made).
    {
        fs::path certDir = untrusted() / "hashed";
        fs::create_directories(certDir);
        std::string cmd = fmt::format("openssl rehash '{}' 2>/dev/null || c_rehash '{}' >/dev/null", certDir.string(),
                                      certDir.string());
        fs::copy_file(untrusted() / "ca.pem", certDir / "ca.pem", fs::copy_options::overwrite_existing);
        ASSERT_EQ(std::system(cmd.c_str()), 0);
        std::string savedFile = std::getenv("SSL_CERT_FILE");
        ::unsetenv("SSL_CERT_FILE");
        ::setenv("SSL_CERT_DIR", certDir.c_str(), 1);
        Client withDir(Transport::make({}));
        ::unsetenv("SSL_CERT_DIR");
        ::setenv("SSL_CERT_FILE", savedFile.c_str(), 1);
        auto ok = withDir.send({.url = stranger.url("/")});
        ASSERT_TRUE(ok) << ok.error().message();
        EXPECT_EQ(readBody(*ok), "x");
    }

    // The same client trusts the test CA's peer, also under its host name.
    r = client.send({.url = known.url("/", "localhost")});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(readBody(*r), "x");

    // A port nobody listens on refuses, and is told apart from the other failures.
    int closedPort = SilentSocket(false).port;  // closed again at once
    r = client.send({.url = fmt::format("https://127.0.0.1:{}/", closedPort)});
    ASSERT_FALSE(r);
    EXPECT_EQ(failureOf(r.error()), Failure::connect) << r.error().message();
}

}  // namespace
}  // namespace sw::net

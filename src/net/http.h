// The HTTP client every network component of the program uses (bucket, Disk REST API, storage
// nodes, WebDAV, sign-in checks). HTTP/1.1 over TLS (or plain HTTP for loopback peers), on
// libcurl.
//
// Shape:
//   auto t = Transport::make({.connectTimeout = 10s, .tlsHandshakeTimeout = 10s,
//                             .responseHeaderTimeout = 120s, .maxIdlePerHost = 8});
//   Client small(t, {.timeout = 5min});
//   Client plain(t, {.redirects = Redirects::handBack});     // shares t's connections
//   auto resp = small.send({.method = "GET", .url = "https://host/key"});
//   if (!resp) ... resp.error() is a transport failure (any HTTP status is a Response)
//   resp->status, resp->headers.get("Content-Type"), resp->body->read(buf) ...
//
// Bodies are pull style: send() returns as soon as the final response's headers are in, and
// the body arrives only as fast as the caller reads it (the transfer is paused in between, so
// at most one network chunk of about 16 KiB waits in memory). All network work of a request
// happens in the thread that calls send() and read(); nothing runs in the background.
//
// TLS peers are always verified against the system's trusted roots; SSL_CERT_FILE and
// SSL_CERT_DIR, when set at the time a Transport is made, replace the default CA file and CA
// directory. Connections never go through a proxy (proxy variables are ignored).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/stream.h"
#include "core/time.h"
#include "core/wait_gauge.h"
#include "net/pace.h"

namespace sw::net {

// ---- Failure kinds ----------------------------------------------------------------------------
// Every transport error returned by this module wraps exactly one of these fixed errors (test with
// err.is(net::errTimeout()) or failureOf(err)), except errors of a request body's reader, which
// wrap the reader's own error unchanged (so errStopped and the like stay recognisable), and rare
// internal failures of libcurl (Failure::other). Messages are Russian sentences that name the
// request as "METHOD scheme://host/path" (never the query, which may carry signatures).

const Error& errTimeout();    // a time limit of the transport or client ran out
const Error& errCancelled();  // cancel() was called
const Error& errConnect();    // the connection was refused or the host is unreachable
const Error& errResolve();    // the host name could not be resolved
const Error& errTLS();        // TLS handshake failed, certificate not trusted or wrong name
const Error& errBroken();     // the connection broke off or the peer sent garbage
const Error& errRequest();    // the request itself is unusable (bad URL, body length mismatch,
                              // too many redirects, unsupported scheme)

enum class Failure { none, timeout, cancelled, connect, resolve, tls, broken, request, other };
Failure failureOf(const Error& e);

// ---- Headers ----------------------------------------------------------------------------------

// An ordered list of header fields; names compare case-insensitively (ASCII), values are kept
// byte for byte as given or received. A name may occur several times.
class Headers {
public:
    Headers() = default;
    Headers(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

    void add(std::string name, std::string value);  // appends another value
    void set(std::string name, std::string value);  // replaces every value of name
    void del(std::string_view name);

    bool has(std::string_view name) const;
    std::string get(std::string_view name) const;  // first value, "" when absent
    std::vector<std::string> values(std::string_view name) const;
    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// ---- Cancellation -----------------------------------------------------------------------------

class CancelWaker;  // what a running request registers with its token

// Lets another thread (a watchdog, a stop button) abort requests. Once cancel() was called, every
// request carrying the token fails with errCancelled: a send() waiting for headers and a body
// read blocked on a silent peer return promptly, and requests started later fail at once. One
// token may serve several requests, e.g. all hops of one download. Thread-safe; cancel() is
// cheap and may be called at any time, also after the requests ended. (A request body's own
// reader, blocked inside its read(), is not interrupted: cancel that reader's source as well.)
class CancelToken {
public:
    static std::shared_ptr<CancelToken> make();
    void cancel() EXCLUDES(mu_);
    bool cancelled() const { return cancelled_.load(); }

    CancelToken() = default;
    CancelToken(const CancelToken&) = delete;
    CancelToken& operator=(const CancelToken&) = delete;

private:
    friend class CancelWaker;  // running requests register here for the time they run
    std::atomic<bool> cancelled_{false};
    Mutex mu_;
    std::vector<CancelWaker*> wakers_ GUARDED_BY(mu_);
};

// ---- Requests ---------------------------------------------------------------------------------

struct BasicAuth {
    std::string user{};
    std::string pass{};
};

struct Request {
    std::string method = "GET";  // any token: GET, HEAD, PUT, POST, DELETE, PROPFIND...
    std::string url{};           // absolute http:// or https:// address, already escaped
    Headers headers{};           // sent as given; Content-Length is set by the client, and Host,
                                 // unless given, is the address's host[:port] as written

    // The body: bodyReader when set, else the bytes of body. A streamed body must yield exactly
    // bodyLength bytes; fewer or more fail the request with errRequest, a read error fails it with
    // that error wrapped. The reader is neither owned nor closed, and not touched any more once
    // send() has returned (should the server answer before the whole body went out, the upload
    // is cut off there). Requests with a body, and POST,
    // PUT and PATCH always, are sent with Content-Length (0 for an empty body). A request carrying
    // a streamed body is never followed through a redirect that needs the body again (307, 308):
    // the redirect response is returned instead.
    std::string body{};
    Reader* bodyReader = nullptr;
    int64_t bodyLength = 0;

    std::optional<BasicAuth> basicAuth{};   // sent preemptively (Authorization: Basic ...)
    std::shared_ptr<CancelToken> cancel{};  // optional
    // Called on each hop once the request's turn at its host has come (see TransportOptions'
    // pace), right before it goes out: a caller's own watch on the server starts here.
    std::function<void()> onTurn{};
};

// ---- Responses --------------------------------------------------------------------------------

// The body of a response, read at the caller's pace. read() gives 0 at the clean end, or an
// error (a broken connection, a time limit, cancellation; a body shorter than its declared
// length is an error). close() ends the transfer: a body read to its end hands its connection
// back for reuse, one closed early closes the connection. Destroying a Body without close() is
// safe at any point. read() and close() belong to one thread at a time; cancel() may come from
// any thread.
class Body : public ReadCloser {
public:
    // Aborts this transfer: a read blocked now or later returns errCancelled.
    virtual void cancel() = 0;
};

struct Response {
    int status = 0;
    Headers headers{};             // the final response's header fields
    int64_t contentLength = -1;    // declared length (Content-Length), -1 when none was declared
    std::string url{};             // the address that gave this response (after followed redirects)
    std::unique_ptr<Body> body{};  // never null; empty for HEAD and bodiless statuses
};

// ---- Transport and client ---------------------------------------------------------------------

// Connection settings and the pool of idle connections. A zero duration means "no limit of this
// kind" (connecting alone still ends after libcurl's own 5 minutes). Every Client made on the same
// Transport uses the same pool.
struct TransportOptions {
    Duration connectTimeout{};         // name lookup and TCP connect
    Duration tlsHandshakeTimeout{};    // TLS handshake; connect and handshake together are also bounded by the sum
    Duration responseHeaderTimeout{};  // from the moment the request (body included) was sent
                                       // until the response headers are in
    int maxIdlePerHost = 2;            // idle connections kept per scheme+host+port
    Duration idleConnTimeout = std::chrono::seconds(90);  // idle connections older than this are closed
    // Requests at once per scheme+host+port, lowered when the host answers 429 or 503 and raised
    // again as it answers fine; a request waits for its turn before it is sent (within the
    // client's overall limit and its cancellation).
    PaceOptions pace{};
    WaitGauge* waits = nullptr;  // counts the requests waiting for their turn; optional
    // Every time limit, pause and idle age of the transport's requests; tests drive a manual one.
    Clock* clock = &realClock();
};

class Transport {
public:
    static std::shared_ptr<Transport> make(TransportOptions opts);
    ~Transport();
    const TransportOptions& options() const;
    // Idle connections currently kept (for tests and diagnostics).
    size_t idleConnections() const;
    // Closes every idle connection.
    void closeIdle();
    // The limit on requests at once to the host of url now; 0 when it has none.
    int hostLimit(const std::string& url) const;

    struct Impl;  // settings, curl's shared caches and the pool; known only inside this module

private:
    friend class Client;  // hands the state to the requests it sends
    explicit Transport(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class Redirects {
    follow,    // follow up to 10 redirects like a browser: 301, 302 and 303 drop the body (303, and
               // 301/302 after POST, turn into a GET), 307 and 308 repeat it; Authorization,
               // Cookie and basic auth are dropped when the redirect leaves the original
               // scheme+host+port
    handBack,  // never follow: the 3xx response is returned with its Location exactly as sent
};

struct ClientOptions {
    Duration timeout{};  // limit on the whole request, body reading included; zero: none
    Redirects redirects = Redirects::follow;
};

// Cheap to copy, safe to use from many threads at once.
class Client {
public:
    Client(std::shared_ptr<Transport> transport, ClientOptions opts = {});

    // Sends the request and waits for the final response's headers. A transport failure is an
    // error; every HTTP status, including 4xx, 5xx and a handed-back 3xx, is a Response.
    Result<Response> send(Request req) const;

    const std::shared_ptr<Transport>& transport() const { return transport_; }
    const ClientOptions& options() const { return opts_; }

private:
    std::shared_ptr<Transport> transport_;
    ClientOptions opts_;
};

// The user-facing label of a request in error messages: method, scheme, host and path. The query
// is left out on purpose: signed addresses carry credentials there.
std::string describe(std::string_view method, std::string_view url);

}  // namespace sw::net

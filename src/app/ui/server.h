// The window's HTTP server on the loopback interface: the guard that admits only the program's
// own page, the routing table, the page handler and the account calls.
#pragma once

#include <httplib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/ui/api.h"
#include "app/ui/connection.h"
#include "app/ui/ui.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "core/time.h"

namespace sw::app {

// The longest body an account call reads.
inline constexpr size_t maxBody = 65536;

// Gives the request's body, read once: at most maxBody bytes (the rest is read and dropped);
// none when it could not be read.
using bodyReader = std::function<std::optional<std::string>()>;
using handlerFunc = std::function<void(const httplib::Request&, httplib::Response&, const bodyReader&)>;

class windowServer {
public:
    // The window u on the given port ("47817" or STASHWELL_PORT).
    windowServer(ui& u, std::string port);
    // Stops listening and waits for the connections' tasks.
    ~windowServer();
    windowServer(const windowServer&) = delete;
    windowServer& operator=(const windowServer&) = delete;

    // Listens on 127.0.0.1:port, then on [::1]:port when that works too. The error of the
    // first; the second may fail silently.
    Status listen();
    // Serves every listener on a task of its own.
    void serve();

    // "http://localhost:" + port + "/?k=" + the session key.
    std::string pageAddress() const;

    // The longest time a request's header may take from its first byte, and the longest
    // wait for a connection's next request or a body's next bytes; tests shorten it. Set
    // before listen.
    Duration headerLimit = std::chrono::seconds(10);
    // From the quit reply to the end of the window.
    Duration quitDelay = std::chrono::milliseconds(200);

    // Every request: the guard, then the routing table.
    void handler(const httplib::Request& req, httplib::Response& res, const bodyReader& body);
    // The request's first cookie "stashwell" holds the session key.
    bool authed(const httplib::Request& req) const;

private:
    handlerFunc guard(handlerFunc next);
    // An account call: POST, the body decoded, the account looked up, the operation's outcome.
    handlerFunc post(accountOp op);
    void pageHandler(const httplib::Request& req, httplib::Response& res);
    void quit(httplib::Response& res);
    std::unique_ptr<boundedServer> makeServer();

    ui& u_;
    const std::string port_;
    std::map<std::string, handlerFunc, std::less<>> routes_;
    handlerFunc root_;
    std::unique_ptr<boundedServer> v4_, v6_;  // v6_ only when [::1] could be listened on
    sw::Thread serve4_, serve6_;
    Mutex quitMu_;
    sw::Thread quitTask_ GUARDED_BY(quitMu_);  // started by the first quit request
};

// A time-constant comparison of a presented value with the session key.
bool sameKey(std::string_view presented, std::string_view key);

}  // namespace sw::app

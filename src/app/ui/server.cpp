#include "app/ui/server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

#include "app/platform.h"
#include "app/settings.h"
#include "app/startup.h"
#include "app/ui/pages.h"
#include "app/ui/reply.h"
#include "core/os_error.h"
#include "core/text.h"
#include "core/thread.h"

namespace sw::app {

namespace {

using json = nlohmann::ordered_json;

constexpr std::string_view keyMismatch = "нет ключа сеанса: откройте программу заново";
constexpr std::string_view pagePolicy =
    "default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'";
// How many connections are served at once; more wait for a free task.
constexpr size_t maxConnections = 256;

// Every connection on a task of its own, so that a folder chooser or a sign-in check waiting
// on the user or the network, or a connection left idle, never holds up the page's state
// requests. Tasks are made as connections arrive and kept for the next ones.
class connectionTasks final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override EXCLUDES(mu_) {
        MutexLock lock(mu_);
        jobs_.push_back(std::move(fn));
        if (jobs_.size() > idle_ && threads_.size() < maxConnections)
            threads_.emplace_back([this] { work(); });
        else
            cv_.notify_one();
    }
    void shutdown() override EXCLUDES(mu_) {
        std::vector<std::thread> threads;
        {
            MutexLock lock(mu_);
            stop_ = true;
            threads.swap(threads_);  // no task is added once stopping
        }
        cv_.notify_all();
        for (auto& t : threads) t.join();
    }

private:
    void work() EXCLUDES(mu_) {
        for (;;) {
            std::function<void()> fn;
            {
                MutexLock lock(mu_);
                ++idle_;
                while (!stop_ && jobs_.empty()) cv_.wait(mu_);
                --idle_;
                if (jobs_.empty()) return;
                fn = std::move(jobs_.front());
                jobs_.pop_front();
            }
            fn();
        }
    }

    Mutex mu_;
    CondVar cv_;
    std::deque<std::function<void()>> jobs_ GUARDED_BY(mu_);
    std::vector<std::thread> threads_ GUARDED_BY(mu_);  // joined by shutdown
    size_t idle_ GUARDED_BY(mu_) = 0;
    bool stop_ GUARDED_BY(mu_) = false;
};

bool hasBody(const httplib::Request& req) {
    return req.has_header("Content-Length") || req.has_header("Transfer-Encoding");
}

// At most maxBody bytes of the body; the rest is read and dropped, so the connection stays
// in step for its next request. The library refuses a longer declared length by itself and
// skips the body; that too reads as no body.
std::optional<std::string> readBody(const httplib::Request& req, const httplib::ContentReader* reader) {
    if (reader == nullptr || !hasBody(req)) return std::string();
    std::string out;
    const bool ok = (*reader)([&](const char* data, size_t n) {
        out.append(data, std::min(n, maxBody - out.size()));
        return true;
    });
    if (!ok) return std::nullopt;
    return out;
}

void servePage(httplib::Response& res, std::string_view name) {
    auto text = page(name);
    if (!text) {
        web::refuse(res, 404, "404 page not found");
        return;
    }
    res.status = 200;
    res.set_header("Content-Security-Policy", std::string(pagePolicy));
    res.set_content(std::string(*text), "text/html; charset=utf-8");
}

json ok() { return json{{"ok", true}}; }

// The port as a number, or an error for anything that is not one.
Result<int> portNumber(const std::string& port) {
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
        return sw::fail(errorf("неверный номер порта «{}»", port));
    return n;
}

}  // namespace

bool sameKey(std::string_view presented, std::string_view key) {
    if (presented.size() != key.size()) return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < key.size(); ++i)
        diff |= static_cast<unsigned char>(presented[i]) ^ static_cast<unsigned char>(key[i]);
    return diff == 0;
}

windowServer::windowServer(ui& u, std::string port) : u_(u), port_(std::move(port)) {
    auto state = [this](const httplib::Request&, httplib::Response& res, const bodyReader&) {
        MutexLock lock(u_.mu);
        web::writeJSON(res, stateReply(u_));
    };
    auto add = [this](const httplib::Request&, httplib::Response& res, const bodyReader&) {
        MutexLock lock(u_.mu);
        web::writeJSON(res, json{{"id", u_.addAccount()->id}});
    };
    auto pick = [this](const httplib::Request&, httplib::Response& res, const bodyReader&) {
        auto path = u_.ops.pickFolder();
        if (!path) return web::fail(res, path.error());
        web::writeJSON(res, json{{"path", *path}});
    };
    // The login item belongs to the computer, not to an account.
    auto autostart = [this](const httplib::Request&, httplib::Response& res, const bodyReader& body) {
        std::optional<std::string> text = body();
        auto r = text ? decodeRequest(*text) : Result<request>(sw::fail("запрос не разобран"));
        if (!r) return web::fail(res, r.error());
        Status st = u_.ops.setAutostart(r->On, u_.background);
        const bool on = u_.ops.autostartOn();
        {
            MutexLock lock(u_.mu);
            u_.autostart = on;
        }
        if (!st) return web::fail(res, st.error());
        web::writeJSON(res, ok());
    };
    auto link = [this](const httplib::Request&, httplib::Response& res, const bodyReader&) {
        web::writeJSON(res, json{{"link", pageAddress()}});
    };
    routes_ = {
        {"/oauth",
         [](const httplib::Request&, httplib::Response& res, const bodyReader&) { servePage(res, "web/oauth.html"); }},
        {"/api/state", state},
        {"/api/add", add},
        {"/api/remove", post(removeAccount)},
        {"/api/oauth", post(signIn)},
        {"/api/own-app", post(setOwnApp)},
        {"/api/mail-password", post(setMailPassword)},
        {"/api/bucket", post(setBucket)},
        {"/api/targets", post(setTargets)},
        {"/api/pick-folder", pick},
        {"/api/local", post(setLocal)},
        {"/api/options", post(setOptions)},
        {"/api/volume", post(countVolume)},
        {"/api/start", post(startCopy)},
        {"/api/stop", post(stopCopy)},
        {"/api/seen", post(alertSeen)},
        {"/api/autostart", autostart},
        {"/api/link", link},
        {"/api/quit", [this](const httplib::Request&, httplib::Response& res, const bodyReader&) { quit(res); }},
    };
    root_ = guard([this](const httplib::Request& req, httplib::Response& res, const bodyReader& body) {
        if (auto it = routes_.find(req.path); it != routes_.end()) return it->second(req, res, body);
        pageHandler(req, res);
    });
}

windowServer::~windowServer() {
    for (auto* s : {v4_.get(), v6_.get()})
        if (s != nullptr) s->stop();
    serve4_ = {};
    serve6_ = {};
}

std::string windowServer::pageAddress() const { return "http://localhost:" + port_ + "/?k=" + u_.key; }

void windowServer::handler(const httplib::Request& req, httplib::Response& res, const bodyReader& body) {
    root_(req, res, body);
}

bool windowServer::authed(const httplib::Request& req) const {
    // The first cookie of that name, over every Cookie header in order.
    const size_t headers = req.get_header_value_count("Cookie");
    for (size_t i = 0; i < headers; ++i) {
        const std::string header = req.get_header_value("Cookie", i);
        std::string_view rest = header;
        while (!rest.empty()) {
            const size_t semi = rest.find(';');
            std::string_view item = rest.substr(0, semi);
            rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
            while (item.starts_with(' ')) item.remove_prefix(1);
            while (item.ends_with(' ')) item.remove_suffix(1);
            const size_t eq = item.find('=');
            if (eq == std::string_view::npos || item.substr(0, eq) != "stashwell") continue;
            return sameKey(item.substr(eq + 1), u_.key);
        }
    }
    return false;
}

handlerFunc windowServer::guard(handlerFunc next) {
    return [this, next = std::move(next)](const httplib::Request& req, httplib::Response& res, const bodyReader& body) {
        const std::string host = req.get_header_value("Host");
        if (host != "localhost:" + port_ && host != "127.0.0.1:" + port_) return web::refuse(res, 403, "чужой адрес");
        if (req.path.starts_with("/api/")) {
            const std::string origin = req.get_header_value("Origin");
            if (!origin.empty() && origin != "http://localhost:" + port_ && origin != "http://127.0.0.1:" + port_)
                return web::refuse(res, 403, "чужая страница");
            if (req.method != "POST" && req.path != "/api/state") return web::refuse(res, 405, "нужен POST");
            if (!authed(req)) return web::refuse(res, 403, keyMismatch);
            if (req.method == "POST" && req.get_header_value("X-Stashwell") != "1")
                return web::refuse(res, 403, keyMismatch);
        }
        web::admitted(res);
        next(req, res, body);
    };
}

handlerFunc windowServer::post(accountOp op) {
    return [this, op](const httplib::Request& req, httplib::Response& res, const bodyReader& body) {
        if (req.method != "POST") return web::refuse(res, 405, "нужен POST");
        std::optional<std::string> text = body();
        auto r = text ? decodeRequest(*text) : Result<request>(sw::fail("запрос не разобран"));
        if (!r) return web::fail(res, r.error());
        std::shared_ptr<account> a;
        {
            MutexLock lock(u_.mu);
            if (auto it = u_.accounts.find(r->ID); it != u_.accounts.end()) a = it->second;
        }
        if (!a) return web::fail(res, Error(noSuchAccount));
        if (Status st = op(u_, a, *r); !st) return web::fail(res, st.error());
        web::writeJSON(res, ok());
    };
}

void windowServer::pageHandler(const httplib::Request& req, httplib::Response& res) {
    if (req.path != "/") return web::refuse(res, 404, "404 page not found");
    if (std::string k = req.get_param_value("k"); !k.empty()) {
        if (sameKey(k, u_.key))
            res.set_header("Set-Cookie", "stashwell=" + u_.key + "; Path=/; HttpOnly; SameSite=Lax");
        // The key leaves the address bar.
        res.set_redirect("/", 303);
        return;
    }
    servePage(res, authed(req) ? "web/index.html" : "web/closed.html");
}

void windowServer::quit(httplib::Response& res) {
    web::writeJSON(res, ok());
    MutexLock lock(quitMu_);
    if (quitTask_.joinable()) return;
    // The page gets its answer before the window ends.
    quitTask_ = sw::Thread([this] {
        std::this_thread::sleep_for(quitDelay);
        u_.quit.close();
    });
}

std::unique_ptr<boundedServer> windowServer::makeServer() {
    auto s = std::make_unique<boundedServer>(headerLimit, *u_.clock);
    // The library owns and deletes the queue it is handed.
    s->new_task_queue = [] { return new connectionTasks(); };
    // Without the library's SO_REUSEPORT: a second window must find the port taken.
    s->set_socket_options([](socket_t fd) {
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Bodies the library would read itself stay small; account calls read theirs below.
    s->set_payload_max_length(maxBody);
    s->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        // Methods with a body go to the body handlers, which read or drop it.
        if (req.method == "POST" || req.method == "PUT" || req.method == "PATCH" || req.method == "DELETE")
            return httplib::Server::HandlerResponse::Unhandled;
        handler(req, res, [&req] { return readBody(req, nullptr); });
        return httplib::Server::HandlerResponse::Handled;
    });
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
        std::optional<std::optional<std::string>> body;
        auto read = [&] {
            if (!body) body = readBody(req, &reader);
            return *body;
        };
        handler(req, res, read);
        // A body nobody asked for is still read (and dropped), so the next request on the
        // connection starts where it should; the library's verdict on it changes no answer.
        const int status = res.status;
        read();
        res.status = status;
    };
    const std::string everything = "[\\s\\S]*";
    s->Post(everything, withBody);
    s->Put(everything, withBody);
    s->Patch(everything, withBody);
    s->Delete(everything, withBody);
    return s;
}

Status windowServer::listen() {
    auto port = portNumber(port_);
    if (!port) return sw::fail(port.error());
    v4_ = makeServer();
    errno = 0;
    if (!v4_->bindTo("127.0.0.1", *port)) {
        const int e = errno;
        v4_.reset();
        if (e == EADDRINUSE) return sw::fail(errorf("адрес 127.0.0.1:{} уже занят", port_));
        return sw::fail(osError("127.0.0.1:" + port_, e == 0 ? EINVAL : e));
    }
    v6_ = makeServer();
    if (!v6_->bindTo("::1", *port)) v6_.reset();
    return {};
}

void windowServer::serve() {
    if (v4_) serve4_ = sw::Thread([s = v4_.get()] { s->listen_after_bind(); });
    if (v6_) serve6_ = sw::Thread([s = v6_.get()] { s->listen_after_bind(); });
    // The library ignores a stop that comes before it runs: once this returns, stop works.
    for (auto* s : {v4_.get(), v6_.get()})
        while (s != nullptr && !s->is_running()) std::this_thread::yield();
}

}  // namespace sw::app

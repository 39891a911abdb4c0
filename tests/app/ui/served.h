// A window served on a free loopback port with stand-in operations, and a client that talks to
// it the way the page does.
#pragma once

#include <httplib.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "app/ui/server.h"
#include "app/ui/ui.h"
#include "home.h"
#include "peers/loopback.h"

namespace sw::app::testing {

// It is 48 characters long, and the guard tests build wrong keys of that same length, so a change
// of length has to be made there too.
inline const std::string testKey = "0123456789abcdef0123456789abcdef0123456789abcdef";

// A status of 0 means that no HTTP response came at all, since send() then returns a default
// Reply.
struct Reply {
    int status = 0;
    std::string body;
    httplib::Headers headers;
    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    // Gives an empty string both for an absent header and for an empty one; has() tells the two
    // apart.
    std::string header(const std::string& name) const {
        auto it = headers.find(name);
        return it == headers.end() ? std::string() : it->second;
    }
    // With exceptions turned off, a body that is not JSON gives a discarded value instead of
    // throwing.
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// The window with stand-ins that succeed unless a test says otherwise.
struct Served {
    // Declared before u, whose constructor takes the folder's path, and so destroyed after it.
    Home home;
    ui u{testKey, home.dir.string()};
    std::string port = std::to_string(sw::peers::freePort());
    std::unique_ptr<windowServer> server;

    Served() {
        u.ops.whoAmI = [](const std::string&) -> Result<std::string> { return std::string("ivan@yandex.ru"); };
        u.ops.checkDisk = [](const std::string&) -> Status { return {}; };
        u.ops.checkMail = [](const config&) -> Status { return {}; };
        u.ops.checkBucket = [](const config&) -> Result<std::vector<std::string>> { return {}; };
        u.ops.runCopy = [](const config&, bool, sink&, const stopFunc&) { return true; };
        u.ops.mailVolume = [](const config&) -> Result<std::pair<int64_t, int64_t>> {
            return std::pair<int64_t, int64_t>{1, 1};
        };
        u.ops.diskVolume = [](const config&) -> Result<std::pair<int64_t, int64_t>> {
            return std::pair<int64_t, int64_t>{1, 0};
        };
        u.ops.pickFolder = []() -> Result<std::string> { return std::string("/Volumes/Backup"); };
        u.ops.checkFolder = [](const std::string& p) { return std::pair<std::string, Status>{p, {}}; };
        u.ops.freeSpace = [](const std::string&) -> Result<int64_t> { return int64_t(1) << 30; };
    }
    // The server goes first, while the ui it was given still exists; the tasks are then waited for
    // before u and the home folder are destroyed.
    ~Served() {
        server.reset();
        u.waitTasks();
    }
    // Loads the accounts from the home folder and serves.
    void serve(Duration headerLimit = std::chrono::seconds(10)) {
        u.loadAccounts();
        server = std::make_unique<windowServer>(u, port);
        server->headerLimit = headerLimit;
        server->quitDelay = std::chrono::milliseconds(1);
        // ASSERT_TRUE returns from serve() alone, so after a failed listen the calling test itself
        // goes on.
        ASSERT_TRUE(server->listen());
        server->serve();
    }

    std::string host() const { return "localhost:" + port; }
    httplib::Headers page() const {
        return {{"Host", host()}, {"Cookie", "stashwell=" + testKey}, {"X-Stashwell", "1"}};
    }
    Reply send(const std::string& method, const std::string& path, const httplib::Headers& headers,
               const std::string& body = "") {
        httplib::Client c("127.0.0.1", std::stoi(port));
        auto r = [&] {
            if (method == "POST") return c.Post(path, headers, body, "application/json");
            if (method == "PUT") return c.Put(path, headers, body, "application/json");
            if (method == "DELETE") return c.Delete(path, headers, body, "application/json");
            if (method == "HEAD") return c.Head(path, headers);
            return c.Get(path, headers);
        }();
        if (!r) return {};
        return {r->status, r->body, r->headers};
    }
    // An account call from the page.
    Reply call(const std::string& path, const nlohmann::json& body = nlohmann::json::object()) {
        return send("POST", path, page(), body.dump());
    }
    nlohmann::json state() { return send("GET", "/api/state", page()).json(); }
    // Fetches the state anew and needs an accounts list in it; an unknown id gives JSON null.
    nlohmann::json view(const std::string& id) {
        const nlohmann::json st = state();
        for (const auto& a : st["accounts"])
            if (a["id"] == id) return a;
        return nullptr;
    }
};

}  // namespace sw::app::testing

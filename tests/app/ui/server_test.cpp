/*
 * Checks which HTTP requests the window answers, how the session key turns into a cookie, and when
 * the periodic tick starts a copy or lets the window end. The guard tests run a real server
 * through Served and send it requests with hand-built headers, mostly from tables of cases. The
 * tick test starts no server: it calls tick() directly on the ui and moves a manual clock, so that
 * no real waiting is needed. Copies run as tasks there, so their results are read after
 * waitTasks(), and the ui's shared state is touched under its mutex.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "app/services.h"
#include "app/ui/pages.h"
#include "app/ui/run_ui.h"
#include "core/clock.h"
#include "locked.h"
#include "served.h"

namespace sw::app {
namespace {

using testing::Reply;
using testing::Served;
using testing::testKey;

const std::string plain = "text/plain; charset=utf-8";
const std::string html = "text/html; charset=utf-8";
const std::string jsonType = "application/json; charset=utf-8";
const std::string noKey = "нет ключа сеанса: откройте программу заново\n";

TEST(WindowGuard, AdmitsOnlyTheOwnPage) {
    Served s;
    s.serve();
    const std::string own = "http://localhost:" + s.port;
    const std::string cookie = "stashwell=" + testKey;
    // The cases use designated initializers, so a field left out keeps its default. An empty host
    // means the right one, an empty origin, cookie or custom means that the header is not sent,
    // and an empty body or type is not checked.
    struct Case {
        std::string name;
        std::string method = "GET";
        std::string path = "/api/state";
        std::string host = "";  // localhost:port
        std::string origin = "";
        std::string cookie = "";
        std::string custom = "";
        int status = 200;
        std::string body = "";  // checked when not empty
        std::string type = "";
    };
    // Several cases pin the order of the checks. A foreign Host is refused even on "/", which
    // otherwise opens without a cookie, and a GET of /api/quit without a cookie gets 405 rather
    // than 403, so the method is judged before the key.
    const std::vector<Case> cases = {
        {.name = "IPv6 loopback Host",
         .host = "[::1]:" + s.port,
         .cookie = cookie,
         .status = 403,
         .body = "чужой адрес\n",
         .type = plain},
        {.name = "other port",
         .host = "localhost:1",
         .cookie = cookie,
         .status = 403,
         .body = "чужой адрес\n",
         .type = plain},
        {.name = "page with a foreign Host",
         .path = "/",
         .host = "evil.example:" + s.port,
         .status = 403,
         .body = "чужой адрес\n",
         .type = plain},
        {.name = "127.0.0.1 Host", .host = "127.0.0.1:" + s.port, .cookie = cookie, .status = 200, .type = jsonType},
        {.name = "origin null",
         .origin = "null",
         .cookie = cookie,
         .status = 403,
         .body = "чужая страница\n",
         .type = plain},
        {.name = "foreign origin",
         .origin = "http://evil.example",
         .cookie = cookie,
         .status = 403,
         .body = "чужая страница\n",
         .type = plain},
        {.name = "origin 127.0.0.1", .origin = "http://127.0.0.1:" + s.port, .cookie = cookie, .status = 200},
        {.name = "own origin", .origin = own, .cookie = cookie, .status = 200},
        {.name = "GET quit before the cookie",
         .path = "/api/quit",
         .status = 405,
         .body = "нужен POST\n",
         .type = plain},
        {.name = "GET of a call",
         .path = "/api/start",
         .cookie = cookie,
         .custom = "1",
         .status = 405,
         .body = "нужен POST\n"},
        {.name = "state without the cookie", .status = 403, .body = noKey, .type = plain},
        {.name = "state with a wrong cookie",
         .cookie = "stashwell=" + std::string(48, '0'),
         .status = 403,
         .body = noKey},
        {.name = "state with a short cookie", .cookie = "stashwell=0123", .status = 403, .body = noKey},
        {.name = "state with the cookie among others", .cookie = "a=b; " + cookie + "; c=d", .status = 200},
        {.name = "POST start with X-Stashwell true",
         .method = "POST",
         .path = "/api/start",
         .cookie = cookie,
         .custom = "true",
         .status = 403,
         .body = noKey},
        {.name = "POST start without X-Stashwell",
         .method = "POST",
         .path = "/api/start",
         .cookie = cookie,
         .status = 403,
         .body = noKey},
        {.name = "POST start without the cookie",
         .method = "POST",
         .path = "/api/start",
         .custom = "1",
         .status = 403,
         .body = noKey},
        {.name = "POST start reaches the call",
         .method = "POST",
         .path = "/api/start",
         .cookie = cookie,
         .custom = "1",
         .status = 400,
         .body = "{\"error\":\"нет такого аккаунта\"}\n",
         .type = jsonType},
        {.name = "POST state needs the header", .method = "POST", .cookie = cookie, .status = 403, .body = noKey},
        {.name = "POST state", .method = "POST", .cookie = cookie, .custom = "1", .status = 200},
        {.name = "PUT of a call",
         .method = "PUT",
         .path = "/api/quit",
         .cookie = cookie,
         .custom = "1",
         .status = 405,
         .body = "нужен POST\n"},
        {.name = "site icon", .path = "/favicon.ico", .status = 404, .body = "404 page not found\n", .type = plain},
        {.name = "unknown API path",
         .method = "POST",
         .path = "/api/nothing",
         .cookie = cookie,
         .custom = "1",
         .status = 404,
         .body = "404 page not found\n"},
        {.name = "oauth page without the cookie", .path = "/oauth", .status = 200, .type = html},
        {.name = "oauth page by POST", .method = "POST", .path = "/oauth", .status = 200, .type = html},
        {.name = "page without the cookie", .path = "/", .status = 200, .type = html},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The Host header is always set by hand; the connection itself goes to the loopback
        // address in every case.
        httplib::Headers h = {{"Host", c.host.empty() ? s.host() : c.host}};
        if (!c.origin.empty()) h.emplace("Origin", c.origin);
        if (!c.cookie.empty()) h.emplace("Cookie", c.cookie);
        if (!c.custom.empty()) h.emplace("X-Stashwell", c.custom);
        Reply r = s.send(c.method, c.path, h, "{}");
        EXPECT_EQ(r.status, c.status);
        if (!c.body.empty()) {
            EXPECT_EQ(r.body, c.body);
        }
        if (!c.type.empty()) {
            EXPECT_EQ(r.header("Content-Type"), c.type);
        }
        // Plain text marks a refusal, except for 404, which is plain text too but comes with the
        // full set of headers. So a 405 counts as refused, while the 404 for /favicon.ico and the
        // JSON 400 from /api/start do not.
        const bool refused = r.header("Content-Type") == plain && c.status != 404;
        // A refusal must lack these three headers, and any other answer must have them; their
        // values are compared further down.
        EXPECT_EQ(r.has("Cache-Control"), !refused);
        EXPECT_EQ(r.has("X-Frame-Options"), !refused);
        EXPECT_EQ(r.has("Referrer-Policy"), !refused);
        // This covers the 404 answers as well as the refusals.
        if (r.header("Content-Type") == plain) {
            EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
        }
        if (!refused) {
            EXPECT_EQ(r.header("Cache-Control"), "no-store");
            EXPECT_EQ(r.header("X-Frame-Options"), "DENY");
            EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer");
        }
    }
}

// Right or wrong, a key in the address leads to the same redirect to "/", which takes the key out
// of the address. The difference lies in Set-Cookie alone, and header() gives an empty string when
// it is absent.
TEST(WindowGuard, TheKeyInTheAddressSetsTheCookieOnlyWhenRight) {
    Served s;
    s.serve();
    struct Case {
        std::string name;
        std::string query;
        std::string cookie;  // expected Set-Cookie, empty for none
    };
    // The first wrong key has the right length and differs in content; the second begins with the
    // whole right key and is one character too long. When k is given twice, the first value
    // counts.
    const std::vector<Case> cases = {
        {"wrong key", "?k=" + std::string(48, 'f'), ""},
        {"key with one more character", "?k=" + testKey + "0", ""},
        {"right key", "?k=" + testKey, "stashwell=" + testKey + "; Path=/; HttpOnly; SameSite=Lax"},
        {"right key first of two", "?k=" + testKey + "&k=x",
         "stashwell=" + testKey + "; Path=/; HttpOnly; SameSite=Lax"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reply r = s.send("GET", "/" + c.query, {{"Host", s.host()}});
        EXPECT_EQ(r.status, 303);
        EXPECT_EQ(r.header("Location"), "/");
        EXPECT_EQ(r.header("Set-Cookie"), c.cookie);
    }
    // A page of an earlier start, or none: the closed page; the cookie: the window.
    Reply closed = s.send("GET", "/", {{"Host", s.host()}, {"Cookie", "stashwell=" + std::string(48, 'f')}});
    Reply open = s.send("GET", "/", {{"Host", s.host()}, {"Cookie", "stashwell=" + testKey}});
    EXPECT_EQ(closed.body, *page("web/closed.html"));
    EXPECT_EQ(open.body, *page("web/index.html"));
    EXPECT_EQ(open.header("Content-Security-Policy"),
              "default-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; frame-ancestors 'none'");
    EXPECT_EQ(open.header("Content-Type"), html);
}

// Changes at either end catch a comparison that skips a byte, and the 47-character prefix catches
// one that stops at the end of the shorter string. The letter x does not occur in the key, so each
// replacement is a real change.
TEST(WindowGuard, KeyComparisonNeedsEveryByte) {
    EXPECT_TRUE(sameKey(testKey, testKey));
    std::string last = testKey, first = testKey;
    last.back() = 'x';
    first.front() = 'x';
    EXPECT_FALSE(sameKey(last, testKey));
    EXPECT_FALSE(sameKey(first, testKey));
    EXPECT_FALSE(sameKey("", testKey));
    EXPECT_FALSE(sameKey(testKey.substr(0, 47), testKey));
}

TEST(WindowTick, ATestMayOnlyShortenTheIdleLimit) {
    using std::chrono::milliseconds;
    const Duration limit = std::chrono::minutes(15);
    // A whole number of milliseconds from 100 up to the limit is taken; anything else leaves the
    // limit as it was. 15 minutes are 900000 ms, so 900001 would lengthen it and is ignored. The
    // last value has 20 digits and does not fit in 64 signed bits, and "500ms" fails for its
    // trailing letters.
    const std::vector<std::pair<const char*, Duration>> cases = {
        {nullptr, limit},
        {"", limit},
        {"500", milliseconds(500)},
        {"100", milliseconds(100)},
        {"99", limit},
        {"0", limit},
        {"-500", limit},
        {"500ms", limit},
        {"900000", limit},
        {"900001", limit},
        {"99999999999999999999", limit},
    };
    for (const auto& [env, want] : cases) {
        // The trace text cannot be made from a null pointer, so the unset case gets a name of its
        // own.
        SCOPED_TRACE(env == nullptr ? "unset" : env);
        EXPECT_EQ(idleLimitFrom(env, limit), want);
    }
}

// The result of tick() says whether the window should stay open. The steps build on each other:
// the clock is never set back, and the time last seen stays as set at the start.
TEST(WindowTick, StartsDueRepeatsAndEndsOnlyAnIdleWindow) {
    Served s;
    ManualClock clock;
    s.u.clock = &clock;
    // Idle time is counted from this moment on the manual clock.
    testing::setLastSeen(s.u, clock.Now());
    s.u.loadAccounts();
    auto a = testing::accountOf(s.u, "stashwell");
    testing::editFields(s.u, *a, [](accountFields& f) {
        f.cfg.Login = "ivan@yandex.ru";
        f.cfg.Local = {.Enabled = true, .Path = "/backup"};
    });
    int copies = 0;
    s.u.ops.runCopy = [&](const config&, bool dry, sink&, const stopFunc&) {
        EXPECT_FALSE(dry);
        ++copies;
        return true;
    };

    EXPECT_TRUE(tick(s.u));  // just seen
    // One second short of the limit the window stays; two more seconds make the limit plus one.
    // The tick in between must not count as somebody watching, or only two seconds would have
    // passed.
    clock.Advance(s.u.idleLimit - std::chrono::seconds(1));
    EXPECT_TRUE(tick(s.u));
    clock.Advance(std::chrono::seconds(2));
    EXPECT_FALSE(tick(s.u));  // nobody watching, nothing running or repeating

    {
        // The block ends the lock before tick() is called below.
        sw::MutexLock lock(s.u.mu);
        s.u.of(*a).repeat = true;
        // The copy is due in one minute, so the next tick starts nothing. After the clock moves
        // two minutes it is one minute overdue, and a single tick starts exactly one copy.
        s.u.of(*a).nextRun = clock.Now() + std::chrono::minutes(1);
    }
    EXPECT_TRUE(tick(s.u));  // repeating keeps the window, even unwatched
    EXPECT_EQ(copies, 0);
    clock.Advance(std::chrono::minutes(2));
    EXPECT_TRUE(tick(s.u));
    // The copy runs as a task, so the counter may be read only once it has finished.
    s.u.waitTasks();
    EXPECT_EQ(copies, 1);
    // Held to the end of the test, because both sides of the comparison read the ui's shared
    // state.
    sw::MutexLock lock(s.u.mu);
    // The finished copy set the next one.
    EXPECT_EQ(s.u.of(*a).nextRun, testing::currentJob(s.u, *a).Finished + s.u.repeatEvery);
}

}  // namespace
}  // namespace sw::app

// Downloads of the Disk REST source through scripted storage nodes: redirect hops, silent and
// stalling nodes with their pauses, server errors with the one second chance, and the idle
// watch over the body. Limits are scaled down to milliseconds through the source's fields.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/thread.h"
#include "fakes/disk_rest_fake.h"
#include "support/bytes.h"
#include "yadisk/rest.h"

namespace sw::yadisk {
namespace {

using namespace std::chrono_literals;
using fakes::DiskRestFake;
using fakes::ScriptedServer;

// Holds both the bytes received and the error, if one ended the body, so a test can check that a
// failed download still handed out a correct prefix.
struct Read {
    std::string data;
    std::optional<Error> err;
};

// Reads until a zero-length read, which is the normal end, or until the first error. Bytes
// collected before an error stay in data, and a body that ends normally leaves err empty.
Read readAllOf(ReadCloser& r, std::chrono::milliseconds pauseAfterFirst = 0ms) {
    Read out;
    std::array<char, 16384> buf{};
    for (bool first = true;; first = false) {
        auto n = r.read(buf);
        if (!n) {
            out.err = n.error();
            return out;
        }
        if (*n == 0) return out;
        out.data.append(buf.data(), *n);
        // The sleep runs in the caller's own thread between two reads, so the source sees a
        // consumer that is slow, not a node that is silent. It happens once, because the loop's
        // step clears first.
        if (first && pauseAfterFirst > 0ms) std::this_thread::sleep_for(pauseAfterFirst);
    }
}

// The limit is the text the message shows, such as "1s" or "150ms", so this also pins down how the
// source prints a duration.
std::string deferredSilent(const std::string& key, const std::string& node, const std::string& limit) {
    return key + ": узел хранения Яндекса " + node + " молчит дольше " + limit +
           " — файл отложен до следующего запуска";
}
// Expected when a redirect leads to a node already in its pause. No limit is named, because that
// node was not asked this time.
std::string deferredDown(const std::string& key, const std::string& node) {
    return key + ": узел хранения Яндекса " + node + " не отдаёт данные — файл отложен до следующего запуска";
}
std::string stalled(const std::string& key) {
    return key + ": хранилище Яндекса перестало отдавать данные — файл возьмём при следующем запуске";
}

// The bytes a cut connection may take with it: what the transport had taken in but not handed
// on yet when it saw the end.
constexpr int64_t lostAtACut = 64 << 10;

// inner, with redirect targets written as "B/f" pointing at node b.
ScriptedServer::Handler towardsB(ScriptedServer::Handler inner, const ScriptedServer& b) {
    // The test tables are written with a fixed "B/f" because b's address is known only at run
    // time. The handler keeps b by reference, so b must outlive it; inner is moved in and belongs
    // to the handler. Answers with another Location, or none, pass through unchanged.
    return [inner = std::move(inner), &b](const httplib::Request& q, httplib::Response& res) {
        inner(q, res);
        if (res.get_header_value("Location") == "B/f") {
            // httplib keeps headers in a multimap and set_header adds an entry, so without the
            // erase the answer would carry two Location headers.
            res.headers.erase("Location");
            res.set_header("Location", b.base() + "/f");
        }
    };
}

// N of "bytes=N-", -1 when it is not one.
int64_t rangeStart(const std::string& range) {
    if (!range.starts_with("bytes=") || !range.ends_with("-")) return -1;
    // Drops the six characters of "bytes=" and the final dash: "bytes=700-" has 10 characters, so
    // 3 are taken from position 6, giving 700. A closed range such as "bytes=5-9" was turned down
    // above, since it does not end with a dash.
    return std::stoll(range.substr(6, range.size() - 7));
}

// Joins a scripted Disk API, two storage nodes and a source that works against them. A test
// registers a key's download address with link, gives the nodes their handlers and then calls
// open. The waits between tries go through the manual clock and cost no time, while the limits on
// a silent connection pass in real time.
class RestOpen : public ::testing::Test {
protected:
    RestOpen() {
        r = std::make_unique<REST>(fake.token, fake.base());
        r->clock = &clock;
        // Roomy limits for the paths that must succeed on a loaded machine; tests of the limits
        // themselves set their own.
        r->FirstByte = 3s;
        r->Idle = 5s;
        r->NodePause = 1h;
    }

    // key's download address is api's "/start"
    void link(const std::string& key, const std::string& address) { fake.links["disk:/" + key] = address; }

    Result<mirror::Opened> open(const std::string& key) { return r->Open(key); }

    DiskRestFake fake;
    ScriptedServer a, b;  // two storage nodes
    ManualClock clock;    // the retries' waits and the nodes' pauses
    // Declared last so that it is destroyed first: it holds a raw pointer to clock and talks to
    // the servers above.
    std::unique_ptr<REST> r;
};

TEST_F(RestOpen, DirectAnswerWithLengthTypeAndNoNodeBookkeeping) {
    a.setHandler(ScriptedServer::serve("содержимое", "image/jpeg"));
    link("ф.jpg", a.base() + "/start?sig=abc");
    auto got = open("ф.jpg");
    ASSERT_TRUE(got) << got.error().message();
    // The size counts bytes, not letters: the ten Cyrillic letters take 20 bytes in UTF-8.
    EXPECT_EQ(got->Size, int64_t(std::string("содержимое").size()));
    EXPECT_EQ(got->ContentType, "image/jpeg");
    auto body = readAllOf(*got->Body);
    EXPECT_FALSE(body.err);
    EXPECT_EQ(body.data, "содержимое");
    EXPECT_TRUE(got->Body->close());
    auto seen = a.seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/start?sig=abc");
    EXPECT_EQ(seen[0].auth, "") << "the token never goes to a storage node";
    EXPECT_TRUE(r->DownNodes().empty());

    // No declared length: -1.
    a.setHandler([](const httplib::Request&, httplib::Response& res) {
        // A chunked answer carries no Content-Length, which is what makes the size unknown. The
        // provider is called again after each write: at offset 0 it sends three bytes, at offset 3
        // it ends the body.
        res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
            if (offset == 0)
                sink.write("abc", 3);
            else
                sink.done();
            // False would tell httplib to abort the connection, and the body would then break off
            // instead of ending normally.
            return true;
        });
    });
    got = open("ф.jpg");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Size, -1);
    EXPECT_EQ(readAllOf(*got->Body).data, "abc");
}

TEST_F(RestOpen, AddressErrorsComeUnchangedWithoutTouchingNodes) {
    // No link was registered for this key, so the API itself answers 404 and there is no address
    // to go to.
    auto got = open("нет.txt");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "Яндекс Диск: ссылка на нет.txt: код 404 DiskNotFoundError Не удалось найти запрошенный ресурс.");
    EXPECT_EQ(a.total() + b.total(), 0u);
}

// Here n is the number of redirects before the file. Chains of 0 to 3 must succeed, and 4 is the
// first length that must fail.
TEST_F(RestOpen, RedirectChainsFollowAtMostThreeHops) {
    // /h<i> on alternating nodes; the last hop of a chain of n serves the file.
    for (int n = 0; n <= 4; ++n) {
        a.clearSeen();
        b.clearSeen();
        // The round's n is captured by value, so each handler keeps the chain length it was made
        // for; the servers are reached by reference.
        auto handler = [&, n](const httplib::Request& q, httplib::Response& res) {
            // The path of "/h2?q=1" is "/h2" without the query, so dropping two characters leaves
            // the hop number 2.
            int i = std::stoi(q.path.substr(2));
            if (i == n) return res.set_content("файл " + std::to_string(n), "text/plain");
            // Hop 0 is on a, so odd hops go to b and even ones back to a: i = 0 gives 1 % 2, which
            // is b, and i = 1 gives 2 % 2, which is a.
            ScriptedServer& next = (i + 1) % 2 ? b : a;
            res.status = i % 2 ? 307 : 302;
            res.set_header("Location", next.base() + "/h" + std::to_string(i + 1) + "?q=" + std::to_string(i));
        };
        a.setHandler(handler);
        b.setHandler(handler);
        link("k", a.base() + "/h0");
        auto got = open("k");
        if (n <= 3) {
            ASSERT_TRUE(got) << n << ": " << got.error().message();
            EXPECT_EQ(readAllOf(*got->Body).data, "файл " + std::to_string(n));
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), "Яндекс Диск: чтение k: слишком много перенаправлений");
            EXPECT_EQ(a.count("/h4"), 0u) << "the fourth redirect is not followed";
        }
        // A chain of n redirects takes n + 1 requests, up to four in all: n = 0 gives 1, n = 3
        // gives 4, and n = 4 also gives 4 because the last redirect is received but not followed.
        EXPECT_EQ(a.total() + b.total(), size_t(std::min(n, 3) + 1)) << n;
    }
    EXPECT_TRUE(r->DownNodes().empty());
}

TEST_F(RestOpen, RedirectAnswersThatLeadNowhere) {
    struct Case {
        std::string location;  // "" sends no Location at all
        std::string want;      // message, or its start when wantPrefix
        // Set where the message ends in the transport's own words, which are not pinned down. It
        // also marks the one case that must count as a node that did not answer, and so as a
        // deferred file.
        bool wantPrefix;
    } cases[] = {
        {"", "Яндекс Диск: чтение k: перенаправление без адреса", false},
        // Taken exactly as sent: a relative address is not resolved against the node.
        {"/next", "k: узел хранения Яндекса  не ответил: ", true},
        {"http://bad host/x", "Яндекс Диск: чтение k: неверный адрес", false},
    };
    for (const auto& c : cases) {
        a.clearSeen();
        a.setHandler([&](const httplib::Request& q, httplib::Response& res) {
            // Had "/next" been resolved against the node, this branch would serve it and the open
            // would succeed, failing the test. The count of one request below checks the same from
            // the other side.
            if (q.path != "/start") return res.set_content("не то", "text/plain");
            res.status = 302;
            if (!c.location.empty()) res.set_header("Location", c.location);
        });
        link("k", a.base() + "/start");
        auto got = open("k");
        ASSERT_FALSE(got) << c.location;
        if (c.wantPrefix)
            EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
        else
            EXPECT_EQ(got.error().message(), c.want);
        // Only a node that did not answer leaves the file for the next run.
        EXPECT_EQ(got.error().is(errNotHandedOut()), c.wantPrefix) << c.location;
        EXPECT_EQ(a.total(), 1u) << c.location;
    }
    EXPECT_TRUE(r->DownNodes().empty());
}

TEST_F(RestOpen, NodeStatusesAndTheOneSecondChance) {
    struct Case {
        // Shown when a row fails. The rows together show that the second chance belongs to the
        // whole open and not to each hop: a 503 at a followed by a 502 at b ends the download, and
        // b, the later one, is named.
        std::string name;
        // The second handler is nullptr where the first never redirects, so b is not reached in
        // those rows.
        ScriptedServer::Handler first, second;  // the API's address on a, then node b
        // The letters A and B stand alone between spaces and are replaced with the real hosts
        // before comparing.
        std::string want;                       // "" for a successful download of "ok"
    } cases[] = {
        {"503 then 200 at once", ScriptedServer::sequence({ScriptedServer::status(503), ScriptedServer::serve("ok")}),
         nullptr, ""},
        {"503 then 200 behind a redirect", ScriptedServer::redirect("B/f"),
         ScriptedServer::sequence({ScriptedServer::status(503), ScriptedServer::serve("ok")}), ""},
        {"two server errors on different hops",
         ScriptedServer::sequence({ScriptedServer::status(503), ScriptedServer::redirect("B/f")}),
         ScriptedServer::status(502),
         "k: узел хранения Яндекса B ответил ошибкой 502 — файл отложен до следующего запуска"},
        {"two server errors on one hop", ScriptedServer::status(500), nullptr,
         "k: узел хранения Яндекса A ответил ошибкой 500 — файл отложен до следующего запуска"},
        {"a refusal is not retried", ScriptedServer::redirect("B/f"), ScriptedServer::status(403),
         "Яндекс Диск: чтение k: код 403"},
        {"404 at the first address", ScriptedServer::status(404), nullptr, "Яндекс Диск: чтение k: код 404"},
    };
    // Works on its own copy of the text, so the table row stays as written. The hosts include what
    // the servers got at run time, so they cannot be spelled out in the table.
    auto fill = [&](std::string s) {
        for (auto [from, to] : {std::pair{"A", a.host()}, std::pair{"B", b.host()}}) {
            // Only the letter at p + 1 is replaced and both spaces stay. The loop ends because the
            // host put in its place no longer matches the letter between spaces.
            for (size_t p; (p = s.find(std::string(" ") + from + " ")) != std::string::npos;) s.replace(p + 1, 1, to);
        }
        return s;
    };
    for (const auto& c : cases) {
        a.setHandler(c.first ? towardsB(c.first, b) : c.first);
        b.setHandler(c.second);
        link("k", a.base() + "/start");
        auto got = open("k");
        if (c.want.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(readAllOf(*got->Body).data, "ok") << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            EXPECT_EQ(got.error().message(), fill(c.want)) << c.name;
            // A node's server error after the second chance defers the file; a refusal does not.
            EXPECT_EQ(got.error().is(errNotHandedOut()), c.want.starts_with("k: узел")) << c.name;
        }
        EXPECT_TRUE(r->DownNodes().empty()) << c.name << ": a server error never pauses a node";
    }
}

TEST_F(RestOpen, NodesThatSayWhenToComeBackAreAskedAgainAfterThePause) {
    using S = ScriptedServer;
    const std::string deferred429 =
        "k: узел хранения Яндекса A ответил ошибкой 429 — файл отложен до следующего запуска";
    struct Case {
        std::string name;
        S::Handler first, second;  // the API's address on a, then node b
        // The sleeps the clock must have recorded, in order. A second chance adds none: 503 with
        // "1", then a plain 502, then success is three requests but a single wait of 1s.
        std::vector<Duration> waits;
        std::string want;  // "" for a successful download of "ok"
        // With a redirect this shows where a retry starts: a is asked once although b is asked
        // twice, so the waiting repeats the hop itself and not the chain. For the node that keeps
        // asking, four waits separate five tries and the second chance makes six.
        size_t requests;   // at a
    } cases[] = {
        {"503 with a pause, twice, beyond the one second chance",
         S::sequence({S::busy(503, "3"), S::busy(503, "3"), S::serve("ok")}),
         nullptr,
         {3s, 3s},
         "",
         3},
        {"429 with a date behind a redirect",
         S::redirect("B/f"),
         S::sequence({S::busy(429, "Tue, 14 Nov 2023 22:13:25 GMT"), S::serve("ok")}),
         {5s},
         "",
         1},
        {"a pause and then a server error still has its second chance",
         S::sequence({S::busy(503, "1"), S::status(502), S::serve("ok")}),
         nullptr,
         {1s},
         "",
         3},
        {"429 without a pause is a busy node's second chance",
         S::sequence({S::status(429), S::serve("ok")}),
         nullptr,
         {},
         "",
         2},
        {"a node that keeps asking: the API's five tries, then the second chance",
         S::busy(429, "1"),
         nullptr,
         {1s, 1s, 1s, 1s},
         deferred429,
         6},
        {"a long ask is cut to the longest usual wait",
         S::sequence({S::busy(503, "3600"), S::serve("ok")}),
         nullptr,
         {32s},
         "",
         2},
    };
    for (const auto& c : cases) {
        b.setHandler(c.second);
        a.setHandler(towardsB(c.first, b));
        a.clearSeen();
        link("k", a.base() + "/start");
        // A fresh clock for each row keeps the recorded sleeps apart and starts from the same
        // moment. The row with a date relies on that start: 22:13:25 must come out as a wait of
        // 5s.
        ManualClock local;
        r->clock = &local;
        auto got = open("k");
        if (c.want.empty()) {
            ASSERT_TRUE(got) << c.name << ": " << got.error().message();
            EXPECT_EQ(readAllOf(*got->Body).data, "ok") << c.name;
        } else {
            ASSERT_FALSE(got) << c.name;
            std::string want = c.want;
            // Three characters are replaced, the letter with its two spaces, so the new text
            // brings its own spaces.
            want.replace(want.find(" A "), 3, " " + a.host() + " ");
            EXPECT_EQ(got.error().message(), want) << c.name;
            EXPECT_TRUE(got.error().is(errNotHandedOut())) << c.name;
        }
        EXPECT_EQ(local.Sleeps(), c.waits) << c.name;
        EXPECT_EQ(a.total(), c.requests) << c.name;
        EXPECT_TRUE(r->DownNodes().empty()) << c.name << ": a node that asks for a pause is not paused";
    }
}

TEST_F(RestOpen, AFileTheAPIKeepsRefusingIsDeferredNotFailed) {
    a.setHandler(ScriptedServer::serve("ok"));
    link("k", a.base() + "/start");
    for (int status : {429, 503, 500}) {
        // Returning false hands the request on to the fake's usual answers; true means the answer
        // is already filled in. Only the request for a download address is refused.
        fake.intercept = [status](const httplib::Request& q, httplib::Response& res) {
            if (q.path != "/v1/disk/resources/download") return false;
            // busy builds a handler, which is called right here to fill in this answer. Each
            // status comes with the same pause, so the different outcome for 500 rests on the
            // status and not on the missing advice to wait.
            ScriptedServer::busy(status, "1")(q, res);
            return true;
        };
        auto got = open("k");
        ASSERT_FALSE(got) << status;
        EXPECT_EQ(got.error().message(), "Яндекс Диск: код " + std::to_string(status));
        // Only "not now" holds a file back for the next run; any other server error is one.
        EXPECT_EQ(got.error().is(errNotHandedOut()), status != 500) << status;
    }
}

TEST_F(RestOpen, SilentNodeIsPausedAndLaterFilesGiveUpAtOnce) {
    r->FirstByte = 1s;  // the first node must still answer within it on a loaded machine
    // The silent node sits behind a redirect on purpose, since a node is paused only when it was
    // reached that way.
    a.setHandler(ScriptedServer::redirect(b.base() + "/file"));
    b.setHandler(b.silent());
    link("one", a.base() + "/start");
    link("two", a.base() + "/start");
    auto got = open("one");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), deferredSilent("one", b.host(), "1s"));
    EXPECT_TRUE(got.error().is(errNotHandedOut()));
    EXPECT_EQ(r->DownNodes(), std::vector<std::string>{b.host()});
    // Kept for the end of the test, where another failure at the same host must leave the pause
    // exactly as it was.
    auto firstPause = r->pauseEnd(b.host());

    got = open("two");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), deferredDown("two", b.host()));
    EXPECT_TRUE(got.error().is(errNotHandedOut()));
    // The second file still asked a for its address; the pause is checked once the redirect names
    // its target, before anything is sent there.
    EXPECT_EQ(b.count("/file"), 1u) << "no request to a node in its pause";

    // The API's own address is never compared with the pauses, and a failure there marks nothing.
    link("three", b.base() + "/file");
    // The request goes out although b is in its pause, which is why the message speaks of silence
    // and the count rises to 2.
    got = open("three");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), deferredSilent("three", b.host(), "1s"));
    EXPECT_TRUE(got.error().is(errNotHandedOut()));
    EXPECT_EQ(b.count("/file"), 2u);
    EXPECT_EQ(r->pauseEnd(b.host()), firstPause);
}

TEST_F(RestOpen, FirstByteLimitFallsBackToTheIdleLimit) {
    b.setHandler(b.silent());
    // Straight to b, without a redirect: otherwise the first row would pause b, and the later rows
    // would be refused at once instead of measuring their own limits.
    link("k", b.base() + "/file");
    struct Case {
        // The shorter positive limit wins: 100ms against 2s gives 100ms, and 300ms against 150ms
        // gives 150ms. A first-byte limit of zero or less counts as unset, which leaves the idle
        // limit alone.
        Duration firstByte, idle;
        std::string shown;
    } cases[] = {{100ms, 2s, "100ms"}, {0ms, 150ms, "150ms"}, {300ms, 150ms, "150ms"}, {-1ms, 120ms, "120ms"}};
    for (const auto& c : cases) {
        r->FirstByte = c.firstByte;
        r->Idle = c.idle;
        auto got = open("k");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), deferredSilent("k", b.host(), c.shown));
        EXPECT_TRUE(got.error().is(errNotHandedOut()));
    }
    EXPECT_TRUE(r->DownNodes().empty());
}

TEST_F(RestOpen, NodeThatStallsHalfWay) {
    std::string content(200000, 'z');
    r->Idle = 1s;
    // The direct round has to come first: it expects no paused node, and the redirected round
    // leaves b paused.
    for (bool redirected : {false, true}) {
        a.setHandler(redirected ? ScriptedServer::redirect(b.base() + "/file") : a.stallAfter(content, 1000));
        b.setHandler(b.stallAfter(content, 1000));
        link("k", a.base() + "/start");
        auto got = open("k");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Size, 200000);
        auto body = readAllOf(*got->Body);
        // Bytes that arrived before the stall are still handed out; the error comes only after
        // them.
        EXPECT_EQ(body.data.size(), 1000u);
        ASSERT_TRUE(body.err);
        EXPECT_EQ(body.err->message(), stalled("k"));
        EXPECT_TRUE(body.err->is(errNotHandedOut()));
        // Later reads keep failing, and the node is marked only once.
        auto again = got->Body->read(std::span<char>(body.data.data(), 10));
        EXPECT_FALSE(again);
        EXPECT_TRUE(got->Body->close());
        if (redirected) {
            EXPECT_EQ(r->DownNodes(), std::vector<std::string>{b.host()});
            // The pause grows with the number of marks, so exactly one NodePause shows that the
            // failed second read did not mark the node again. The manual clock has not moved
            // since.
            EXPECT_EQ(r->pauseEnd(b.host()), clock.Now() + 1h);
        } else {
            EXPECT_TRUE(r->DownNodes().empty()) << "a stall at the API's address marks no node";
        }
    }
}

TEST_F(RestOpen, ConsumerPausingLongerThanTheIdleLimitEndsThePieceAndTheRestFollows) {
    r->Idle = 1s;
    // 8 MiB, far more than the 64 KiB a cut may lose, so that the sleeping reader leaves most of
    // the file still to come and a second request is really needed.
    const std::string content = sw::testing::pattern(8 << 20, 7);
    a.setHandler(ScriptedServer::redirect(b.base() + "/file"));
    b.setHandler(ScriptedServer::ranged({.size = int64_t(content.size()), .bytes = ScriptedServer::bytesOf(content)}));
    link("k", a.base() + "/start");
    auto got = open("k");
    ASSERT_TRUE(got) << got.error().message();
    // The pause is two and a half times the idle limit, so the watch fires while the reader
    // sleeps, even with some delay on a loaded machine.
    auto body = readAllOf(*got->Body, 2500ms);
    ASSERT_FALSE(body.err) << body.err->message();
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of data.
    EXPECT_TRUE(body.data == content);
    // The watch ended the piece as a stall (the node is set aside for other files), and the
    // download went back to the same node for the rest.
    auto seen = b.seen();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].range, "");
    // An open range from a place past the start shows that the download went on; "bytes=0-" would
    // mean it began again and threw away what it had.
    EXPECT_TRUE(seen[1].range.starts_with("bytes=") && seen[1].range != "bytes=0-") << seen[1].range;
    EXPECT_EQ(r->DownNodes(), std::vector<std::string>{b.host()});
}

// The download address answers directly, or redirects to a second node; the file is cut off
// once or several times and every request for the rest names where it broke.
TEST_F(RestOpen, CutBodiesGoOnWhereTheyBroke) {
    const std::string content = sw::testing::pattern(3'000'000, 11);
    const int64_t size = int64_t(content.size());
    struct Case {
        std::string name;
        bool redirected;
        std::vector<int64_t> cuts;
        std::string etag;
    } cases[] = {
        {"direct, cut at 60 %", false, {1'800'000}, ""},
        {"redirected, cut twice, with an ETag", true, {1'000'000, 2'500'000}, "\"abc\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.clearSeen();
        b.clearSeen();
        // The API's requests are counted per row below, so its record has to be emptied along with
        // those of the nodes.
        fake.server.clearSeen();
        ScriptedServer& node = c.redirected ? b : a;
        ScriptedServer::Ranged file{
            .size = size, .bytes = ScriptedServer::bytesOf(content), .cuts = c.cuts, .etag = c.etag};
        // The handler gets a copy of file, but sent is a pointer, so the bytes the handler counts
        // can still be read here.
        auto sent = file.sent;
        node.setHandler(ScriptedServer::ranged(file));
        if (c.redirected) a.setHandler(ScriptedServer::redirect(b.base() + "/file"));
        link("k", a.base() + "/start");
        auto got = open("k");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Size, size);
        auto body = readAllOf(*got->Body);
        ASSERT_FALSE(body.err) << body.err->message();
        EXPECT_TRUE(body.data == content);
        // Only what the transport dropped at a cut is read twice.
        EXPECT_LE(sent->load(), size + int64_t(c.cuts.size()) * lostAtACut);
        auto seen = node.seen();
        // Each cut costs one more request, and none may be wasted: two cuts mean three requests.
        ASSERT_EQ(seen.size(), c.cuts.size() + 1);
        EXPECT_EQ(seen[0].range, "");
        for (size_t i = 0; i < c.cuts.size(); ++i) {
            const int64_t from = rangeStart(seen[i + 1].range);
            // A start beyond the cut would leave a hole in the file, since the node sent nothing
            // past that point.
            EXPECT_LE(from, c.cuts[i]) << seen[i + 1].range;
            // The lower bound allows for bytes lost on the way: after a cut at 1,800,000 the rest
            // must be asked for from above 1,734,464.
            EXPECT_GT(from, c.cuts[i] - lostAtACut) << seen[i + 1].range;
        }
        // A fresh address for every piece: the first may have expired meanwhile.
        EXPECT_EQ(fake.server.count("/v1/disk/resources/download"), c.cuts.size() + 1);
        EXPECT_TRUE(got->Body->close());
        EXPECT_TRUE(r->DownNodes().empty()) << "a cut is no stall";
    }
}

// The rest may come from the node the download was reading from even while that node sits out
// a pause (the consumer test above), but not from another node in its pause.
TEST_F(RestOpen, TheRestIsNotTakenFromAnotherPausedNode) {
    const std::string content = sw::testing::pattern(1'000'000, 14);
    ScriptedServer c;
    // Pauses c before the download begins, without c ever having failed a request.
    r->markNode(c.host(), false);
    // The address is asked for afresh for the rest, so the first visit to a leads to b and the
    // second to the paused c.
    a.setHandler(ScriptedServer::sequence(
        {ScriptedServer::redirect(b.base() + "/file"), ScriptedServer::redirect(c.base() + "/file")}));
    b.setHandler(ScriptedServer::ranged(
        {.size = int64_t(content.size()), .bytes = ScriptedServer::bytesOf(content), .cuts = {400'000}}));
    link("k", a.base() + "/start");
    auto got = open("k");
    ASSERT_TRUE(got) << got.error().message();
    auto body = readAllOf(*got->Body);
    ASSERT_TRUE(body.err);
    EXPECT_EQ(body.err->message(), deferredDown("k", c.host()));
    EXPECT_TRUE(body.err->is(errNotHandedOut()));
    // The pause is respected without a trial request, even though that costs the rest of a file
    // already begun.
    EXPECT_EQ(c.total(), 0u);
}

// Answers to the request for the rest that cannot go on: the break stands, or the file is said
// to have changed. What was handed out stays the first piece; later reads keep failing.
TEST_F(RestOpen, ARestThatIsNotTheRestOfTheSameFileEndsTheDownload) {
    const std::string content = sw::testing::pattern(2'000'000, 12);
    const int64_t size = int64_t(content.size());
    // Builds the same file with different cuts. By default the node honours Range and sends no
    // ETag, so a row names just what it changes.
    auto file = [&](std::vector<int64_t> cuts, bool ranges = true, std::string etag = "") {
        return ScriptedServer::Ranged{.size = size,
                                      .bytes = ScriptedServer::bytesOf(content),
                                      .cuts = std::move(cuts),
                                      .honourRange = ranges,
                                      .etag = std::move(etag)};
    };
    const std::string other = sw::testing::pattern(2'500'000, 13);
    const std::string changed = "k: файл на Диске изменился во время чтения — возьмём при следующем запуске";
    struct Case {
        std::string name;
        ScriptedServer::Handler node;
        // An upper bound: up to 64 KiB before the break may be lost with the connection. For the
        // thin pieces, cuts 100,000 apart end the download at the fifth one, at 500,000 bytes,
        // though the node had a sixth cut and the remainder to offer.
        int64_t handedOut;  // bytes read before the error
        // Two in most rows: the first piece and one request for the rest, after which the download
        // gives up. A rest that brings nothing is not asked for a third time.
        size_t requests;
        std::string err;  // "" for the cut's own error
    } cases[] = {
        {"the node ignores Range", ScriptedServer::ranged(file({700'000}, false)), 700'000, 2, ""},
        {"another ETag",
         ScriptedServer::sequence(
             {ScriptedServer::ranged(file({700'000}, true, "\"1\"")), ScriptedServer::ranged(file({}, true, "\"2\""))}),
         700'000, 2, changed},
        {"another size",
         ScriptedServer::sequence(
             {ScriptedServer::ranged(file({700'000})),
              ScriptedServer::ranged({.size = int64_t(other.size()), .bytes = ScriptedServer::bytesOf(other)})}),
         700'000, 2, changed},
        {"the rest brings nothing", ScriptedServer::ranged(file({700'000, 0})), 700'000, 2, ""},
        {"five thin pieces in a row",
         ScriptedServer::ranged(file({100'000, 200'000, 300'000, 400'000, 500'000, 600'000})), 500'000, 5, ""},
        {"the rest is refused",
         ScriptedServer::sequence({ScriptedServer::ranged(file({700'000})),
                                   [](const httplib::Request& q, httplib::Response& res) {
                                       // httplib has already parsed the Range header into this
                                       // list and may act on it once the handler returns; emptying
                                       // it leaves the plain 404 as the answer.
                                       const_cast<httplib::Request&>(q).ranges.clear();
                                       res.status = 404;
                                   }}),
         700'000, 2, "Яндекс Диск: чтение k: код 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        a.clearSeen();
        a.setHandler(c.node);
        link("k", a.base() + "/start");
        auto got = open("k");
        ASSERT_TRUE(got) << got.error().message();
        auto body = readAllOf(*got->Body);
        ASSERT_TRUE(body.err);
        EXPECT_LE(int64_t(body.data.size()), c.handedOut);
        EXPECT_GT(int64_t(body.data.size()), c.handedOut - lostAtACut);
        // Whatever was handed out must be an exact prefix of the first file. Bytes from a changed
        // file or from a restarted body would show up here.
        EXPECT_TRUE(body.data == content.substr(0, body.data.size()));
        if (c.err.empty())
            EXPECT_TRUE(body.err->is(net::errBroken())) << body.err->message();
        else
            EXPECT_EQ(body.err->message(), c.err);
        EXPECT_EQ(a.total(), c.requests);
        std::array<char, 8> buf{};
        auto again = got->Body->read(buf);
        ASSERT_FALSE(again);
        // The error stays with the body: another read repeats it instead of sending a new request
        // or reporting a normal end.
        EXPECT_EQ(again.error().message(), body.err->message());
        EXPECT_TRUE(got->Body->close());
    }
}

TEST_F(RestOpen, NormalEndIsNeverAStall) {
    r->Idle = 1s;
    // The redirect matters, because a stall reported by mistake would then mark b and show up in
    // DownNodes at the end.
    a.setHandler(ScriptedServer::redirect(b.base() + "/file"));
    b.setHandler(ScriptedServer::serve("всё"));
    link("k", a.base() + "/start");
    auto got = open("k");
    ASSERT_TRUE(got) << got.error().message();
    auto body = readAllOf(*got->Body);
    EXPECT_FALSE(body.err);
    EXPECT_EQ(body.data, "всё");
    std::this_thread::sleep_for(2500ms);  // the watchdog has long fired
    std::array<char, 8> buf{};
    // Reading past the end gives zero again, as often as asked. A watch still running after the
    // end would have turned this into a stall.
    auto n = got->Body->read(buf);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(got->Body->close());
    EXPECT_TRUE(r->DownNodes().empty());
}

TEST_F(RestOpen, SuccessClearsANodesCount) {
    for (int i = 0; i < 5; ++i) r->markNode(b.host(), false);
    // The pauses must be over for the open below to go through, as a redirect to a paused node is
    // refused without a request.
    clock.Advance(5h);  // pauses that are over, counts that stay
    a.setHandler(ScriptedServer::redirect(b.base() + "/file"));
    b.setHandler(ScriptedServer::serve("ok"));
    link("k", a.base() + "/start");
    auto got = open("k");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(readAllOf(*got->Body).data, "ok");
    // Success removes the host's entry altogether, so there is no pause end left to report.
    EXPECT_FALSE(r->pauseEnd(b.host()));
    r->markNode(b.host(), false);
    // Had the five earlier marks still counted, this one would be the sixth and the pause longer
    // than a single NodePause.
    EXPECT_EQ(r->pauseEnd(b.host()), clock.Now() + 1h) << "one unit, not six";
}

TEST_F(RestOpen, PhotosComeThroughTheirResourceFile) {
    fake.files = {};
    fake.addPhoto("IMG_1.jpg", 5, a.base() + "/photo");
    // An empty address stands for a photo that is listed but has no link, which has its own error
    // below.
    fake.addPhoto("IMG_2.jpg", 5, "");
    a.setHandler(ScriptedServer::serve("фото", "image/jpeg"));
    const std::string U(unlimFolder);
    // Photos are found through what List has learned, so opening one before the first listing
    // fails even though the fake has it.
    EXPECT_EQ(open(U + "IMG_1.jpg").error().message(),
              "Яндекс Диск: " + U + "IMG_1.jpg: файл не найден среди фото с телефона");
    ASSERT_TRUE(r->List(""));
    auto got = open(U + "IMG_1.jpg");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(readAllOf(*got->Body).data, "фото");
    EXPECT_EQ(open(U + "IMG_2.jpg").error().message(), "Яндекс Диск: нет ссылки на " + U + "IMG_2.jpg");
    // The photo is still known from the listing, but its resource now answers 404. That is
    // reported as vanished, unlike the photo that was never listed.
    fake.meta[fake.uid + ":" + DiskRestFake::ridHash("IMG_1.jpg")].status = 404;
    auto gone = open(U + "IMG_1.jpg");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Яндекс Диск: " + U + "IMG_1.jpg: файла больше нет");
    EXPECT_TRUE(gone.error().is(errVanished()));
}

TEST_F(RestOpen, ParallelDownloadsShareOneValue) {
    a.setHandler(ScriptedServer::redirect(b.base() + "/file"));
    b.setHandler([](const httplib::Request& q, httplib::Response& res) {
        // The path is appended so that the comparison also proves which address served the body:
        // "/file" on b, not "/start" on a.
        res.set_content(std::string(50000, 'p') + q.target, "application/octet-stream");
    });
    for (int i = 0; i < 24; ++i) link("f" + std::to_string(i), a.base() + "/start");
    // Sized before the threads start, so each writes to its own element without a lock and nothing
    // moves in memory.
    std::vector<std::string> got(24);
    {
        // The inner block ends the life of the threads before got is read, so the check depends on
        // them being joined there.
        std::vector<sw::Thread> tasks;
        for (int i = 0; i < 24; ++i)
            tasks.emplace_back([&, i] {
                auto o = open("f" + std::to_string(i));
                // A failed open leaves the element empty, and the comparison after the block
                // reports it.
                if (!o) return;
                got[i] = readAllOf(*o->Body).data;
                (void)o->Body->close();
            });
    }
    for (const auto& g : got) EXPECT_EQ(g, std::string(50000, 'p') + "/file");
    EXPECT_TRUE(r->DownNodes().empty());
}

TEST_F(RestOpen, ABusyDiskIsCopiedWholeAtAGentlerPace) {
    // A third of the API's and the node's answers are 429 with a pause of a second, scaled down
    // to the source's longest usual wait of 16 ms; no address is refused twice in a row.
    r->clock = &realClock();
    r->RetryDelay = 1ms;
    fake.server.setThrottle(0.3, "1", 7, 1);
    a.setThrottle(0.3, "1", 8, 1);
    a.setHandler([](const httplib::Request& q, httplib::Response& res) {
        res.set_content(std::string(20000, 'p') + q.target, "application/octet-stream");
    });
    constexpr int files = 60;
    for (int i = 0; i < files; ++i) link("f" + std::to_string(i), a.base() + "/f" + std::to_string(i));
    std::vector<std::string> got(files);
    std::atomic<int> failed{0};
    {
        // Declared before tasks and so destroyed after them, which keeps the counter alive for as
        // long as a worker can use it.
        std::atomic<int> next{0};
        std::vector<sw::Thread> tasks;
        for (int t = 0; t < 24; ++t)
            tasks.emplace_back([&] {
                // The atomic increment gives each index to one worker. A worker stops when its
                // number reaches 60, so the counter ends above the number of files.
                for (int i; (i = next++) < files;) {
                    auto o = open("f" + std::to_string(i));
                    if (!o) {
                        ++failed;
                        // Works from any worker and does not end the test; an ASSERT here would
                        // only leave the lambda and drop the files that worker had yet to take.
                        ADD_FAILURE() << o.error().message();
                        continue;
                    }
                    got[size_t(i)] = readAllOf(*o->Body).data;
                }
            });
    }
    EXPECT_EQ(failed, 0);
    for (int i = 0; i < files; ++i) EXPECT_EQ(got[size_t(i)], std::string(20000, 'p') + "/f" + std::to_string(i));
    // Without refusals on both sides the test would pass without having tried anything, so each
    // server must have throttled at least once.
    EXPECT_GT(fake.server.throttled(), 0u);
    EXPECT_GT(a.throttled(), 0u);
    // Both hosts were told to slow down; each has a limit still well below where it stops.
    const auto* t = r->HTTP.transport().get();
    EXPECT_GT(t->hostLimit(fake.base()), 0);
    EXPECT_GT(t->hostLimit(a.base()), 0);
    EXPECT_TRUE(r->DownNodes().empty());
    // This count is reached through a free function and not through r, so it must be back at zero
    // once the downloads are done, or a wait would be left standing for other users.
    EXPECT_EQ(yandexWaits().now(), 0);
}

}  // namespace
}  // namespace sw::yadisk

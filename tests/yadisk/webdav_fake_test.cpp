// The WebDAV source against a scripted server, for what real servers will not do on demand:
// refusals, throttling and server errors, broken replies, odd hrefs, a folder failing in the
// middle of the walk, and the shape of the walk itself.
#include "fakes/webdav_fake.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>

#include "core/crypto.h"
#include "core/time.h"
#include "yadisk/webdav.h"

namespace sw::yadisk {
namespace {

using fakes::davDir;
using fakes::davFile;
using fakes::multistatus;
using fakes::WebdavFake;
using fakes::WebdavReply;
using fakes::WebdavRequest;
using namespace std::chrono_literals;

// In Unix seconds this is 1797242400, the value the href test expects. The Retry-After test starts
// its clock here, so changing the date changes both.
constexpr const char* date = "Mon, 14 Dec 2026 10:00:00 GMT";

// Makes a source that talks to the fake. The password holds a space and a colon, so the
// Authorization checks also cover credentials that contain the separator of user and password.
WebDAV sourceFor(const WebdavFake& fake) {
    auto t = net::Transport::make({.connectTimeout = 5s, .responseHeaderTimeout = 30s, .maxIdlePerHost = 16});
    WebDAV s(fake.base(), "user@yandex.ru", "app pass:1", net::Client(t));
    // The source keeps a bare pointer to the clock and is returned by value, so the clock has to
    // outlive this call. Being static it is also shared by the tests: one that checks the pauses
    // must put a clock of its own in its place, or it would see the sleeps of others.
    static ManualClock clock;  // retries wait for nothing
    s.clock = &clock;
    return s;
}

// 207 is the status a listing has to come with; RefusalsAndBrokenRepliesAreNotRetried shows a 200
// being turned down.
WebdavReply ms(const std::vector<std::string>& responses) {
    return {207, {{"Content-Type", "application/xml; charset=utf-8"}}, multistatus(responses)};
}

// The set makes the order of the listing irrelevant, but it also swallows repeats: a key listed
// twice would not show up in a comparison made through it.
std::set<std::string> keysOf(const mirror::Listing& objs) {
    std::set<std::string> out;
    for (auto& o : objs) out.emplace(o.key());
    return out;
}

// A small tree answered by target: "/" holds a file and two folders, one with a subfolder.
WebdavReply tree(const WebdavRequest& r) {
    // Targets are compared in their escaped form, as they come over the wire: %D0%90%20%25 is "А
    // %" and %23 is "#". Each listing begins with the folder itself, as a server's answer at depth
    // 1 does, and the source must not take that entry for a subfolder.
    if (r.target == "/")
        return ms({davDir("/"), davFile("/top.txt", 3, date, "\"t\""), davDir("/%D0%90%20%25/"), davDir("/b/")});
    if (r.target == "/%D0%90%20%25/")
        return ms({davDir("/%D0%90%20%25/"), davFile("/%D0%90%20%25/x%23y.txt", 4, date, "\"x\""),
                   davDir("/%D0%90%20%25/c/")});
    if (r.target == "/%D0%90%20%25/c/")
        return ms({davDir("/%D0%90%20%25/c/"), davFile("/%D0%90%20%25/c/z", 5, date, "")});
    // Here the folder names itself without the closing slash. It must still be recognised as the
    // folder that was asked for, or the walk would send a request too many.
    if (r.target == "/b/") return ms({davDir("/b")});
    return {404, {}, "no"};
}

TEST(WebdavFake, SendsTheListingRequestAsAgreed) {
    WebdavFake fake(tree);
    auto src = sourceFor(fake);
    std::vector<std::pair<int, int>> progress;
    src.Progress = [&](int dirs, int files) { progress.emplace_back(dirs, files); };
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(keysOf(*got), (std::set<std::string>{"top.txt", "А %/x#y.txt", "А %/c/z"}));

    auto reqs = fake.requests();
    ASSERT_EQ(reqs.size(), 4u);
    std::set<std::string> targets;
    for (auto& r : reqs) {
        targets.insert(r.target);
        EXPECT_EQ(r.method, "PROPFIND");
        EXPECT_EQ(r.header("Depth"), "1");
        EXPECT_EQ(r.header("Content-Type"), "application/xml");
        EXPECT_EQ(r.header("Authorization"), "Basic " + base64Encode("user@yandex.ru:app pass:1"));
        // Exactly the four properties the listing reads.
        EXPECT_EQ(r.body,
                  "<?xml version=\"1.0\" encoding=\"utf-8\"?><propfind xmlns=\"DAV:\"><prop><getcontentlength/>"
                  "<getlastmodified/><getetag/><resourcetype/></prop></propfind>");
    }
    // Four requests and four different targets together mean that each folder was asked for
    // exactly once.
    EXPECT_EQ(targets, (std::set<std::string>{"/", "/%D0%90%20%25/", "/%D0%90%20%25/c/", "/b/"}));
    // One call per directory, counting up, the last one with everything.
    ASSERT_EQ(progress.size(), 4u);
    // Only the folder counts are checked step by step. The order in which the two branches finish
    // is not fixed, so the number of files is certain only in the last call.
    for (size_t i = 0; i < progress.size(); ++i) EXPECT_EQ(progress[i].first, int(i) + 1);
    EXPECT_EQ(progress.back().second, 3);
}

TEST(WebdavFake, PrefixNamesTheStartFolderWhateverItsSlashes) {
    for (std::string prefix : {"А %", "/А %", "А %/", "//А %//"}) {
        WebdavFake fake(tree);
        auto src = sourceFor(fake);
        auto got = src.List(prefix);
        ASSERT_TRUE(got) << prefix << ": " << got.error().message();
        // Keys stay relative to the root of the disk, not to the prefix, so they still begin with
        // "А %/" whichever way the prefix was written.
        EXPECT_EQ(keysOf(*got), (std::set<std::string>{"А %/x#y.txt", "А %/c/z"})) << prefix;
        // The walk starts at the folder itself; the root is never asked for on the way.
        EXPECT_EQ(fake.requests().at(0).target, "/%D0%90%20%25/") << prefix;
    }
}

// Answers given in turn to every request, the last one repeated.
struct Script {
    std::vector<WebdavReply> replies;
    std::mutex mu;
    size_t next = 0;
    WebdavReply operator()(const WebdavRequest&) {
        std::lock_guard lk(mu);
        // The index stops at the last reply while next goes on counting, so count() gives the
        // requests and not the replies used. With two replies and five requests the indexes are 0,
        // 1, 1, 1, 1. There must be at least one reply: with none, size() - 1 wraps round and the
        // index points at nothing.
        return replies[std::min(next++, replies.size() - 1)];
    }
    // How many requests came (the fake's threads count them).
    size_t count() {
        std::lock_guard lk(mu);
        return next;
    }
};

TEST(WebdavFake, RetriesThrottlingServerErrorsAndBrokenConnectionsWithGrowingPauses) {
    Script script;
    // One failure of each kind that is worth another try, then a good listing as the fifth and
    // last attempt. The 429 brings a body of 100,000 bytes, which must not get in the way of the
    // next request.
    script.replies = {{429, {}, std::string(100000, 'x')},
                      {503, {}, "busy"},
                      {.headers = {}, .body = {}, .drop = true},
                      {500, {}, ""},
                      ms({davDir("/"), davFile("/f", 1, date, "\"e\"")})};
    // The script is wrapped in a lambda instead of being handed over: its mutex makes it
    // impossible to copy, and count() has to look at the very object that the fake calls.
    WebdavFake fake([&](const WebdavRequest& r) { return script(r); });
    auto src = sourceFor(fake);
    ManualClock clock;
    // A clock of the test's own, so that Sleeps() holds nothing but the pauses of this one
    // listing.
    src.clock = &clock;
    src.RetryDelay = 20ms;
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(keysOf(*got), (std::set<std::string>{"f"}));
    EXPECT_EQ(script.count(), 5u);
    // Before attempt k+1 the source waits k*k*RetryDelay.
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{20ms, 80ms, 180ms, 320ms}));
}

TEST(WebdavFake, ThrottlingThatSaysWhenToComeBackIsWaitedForThatLong) {
    Script script;
    script.replies = {{429, {{"Retry-After", "1"}}, ""},
                      {503, {{"Retry-After", "Mon, 14 Dec 2026 10:00:07 GMT"}}, ""},
                      {429, {{"Retry-After", "86400"}}, ""},
                      ms({davDir("/"), davFile("/f", 1, date, "\"e\"")})};
    WebdavFake fake([&](const WebdavRequest& r) { return script(r); });
    auto src = sourceFor(fake);
    // The clock starts at a known moment because the second reply gives a date instead of seconds.
    // The first pause moves it to 10:00:01, so coming back at 10:00:07 means waiting 6 s more.
    ManualClock clock(*sw::parseHTTPDate(date));
    src.clock = &clock;
    // The longest usual pause is the one before the fifth attempt, 4 * 4 * 2 s = 32 s. It caps the
    // 86400 s that the third reply asks for; a smaller RetryDelay would lower the cap as well.
    src.RetryDelay = 2s;
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(script.count(), 4u);
    // The third ask is longer than the longest usual wait (32 s): it waits that long.
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{1s, 6s, 32s}));
}

TEST(WebdavFake, GivesUpAfterFiveAttemptsWithTheLastFailure) {
    struct Case {
        std::vector<WebdavReply> replies;
        std::string want;
    } cases[] = {
        {{{503, {}, ""}, {.headers = {}, .body = {}, .drop = true}, {429, {}, ""}}, "Яндекс Диск: PROPFIND /: код 429"},
        {{{503, {}, ""}, {500, {}, ""}}, "Яндекс Диск: PROPFIND /: код 500"},
    };
    // Both scripts run out before the five attempts do, and the last reply is repeated: the first
    // gives 503, a dropped connection and then 429 three times, the second 503 and then 500 four
    // times. The message must name the last code, not the first.
    for (auto& c : cases) {
        Script script;
        script.replies = c.replies;
        WebdavFake fake([&](const WebdavRequest& r) { return script(r); });
        auto src = sourceFor(fake);
        auto got = src.List("");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(script.count(), 5u);
    }
    // Transport failures to the end: the last one comes back as it is.
    Script script;
    // A dropped connection brings no status to report, so the error keeps the kind that
    // net::failureOf reads and is not turned into a message with a code.
    script.replies = {{.headers = {}, .body = {}, .drop = true}};
    WebdavFake fake([&](const WebdavRequest& r) { return script(r); });
    auto src = sourceFor(fake);
    auto got = src.List("");
    ASSERT_FALSE(got);
    EXPECT_NE(net::failureOf(got.error()), net::Failure::none) << got.error().message();
    EXPECT_EQ(script.count(), 5u);
}

TEST(WebdavFake, RefusalsAndBrokenRepliesAreNotRetried) {
    struct Case {
        WebdavReply reply;
        std::string want;  // the whole message, or its beginning when it ends with "…"
    } cases[] = {
        {{401, {{"WWW-Authenticate", "Basic realm=\"Yandex.Disk\""}}, "nope"}, "Яндекс Диск: список /: код 401"},
        {{200, {}, "<html>hello</html>"}, "Яндекс Диск: список /: код 200"},
        {{404, {}, ""}, "Яндекс Диск: список /: код 404"},
        {{207, {}, "<D:multistatus xmlns:D=\"DAV:\"><D:response>"}, "Яндекс Диск: список /: …"},
        {{207, {}, "{\"json\": true}"}, "Яндекс Диск: список /: …"},
    };
    // The wording tells the two ways of failing apart: a reply that is refused at once is reported
    // as "список /", while attempts that have run out are reported as "PROPFIND /" with the last
    // code.
    for (auto& c : cases) {
        Script script;
        script.replies = {c.reply};
        WebdavFake fake([&](const WebdavRequest& r) { return script(r); });
        auto src = sourceFor(fake);
        auto got = src.List("");
        ASSERT_FALSE(got) << c.want;
        if (c.want.ends_with("…")) {
            // size() counts bytes and "…" takes three of them in UTF-8, so its own size is taken
            // off instead of one character.
            auto head = c.want.substr(0, c.want.size() - std::string("…").size());
            EXPECT_THAT(got.error().message(), testing::StartsWith(head));
            // Something has to follow the beginning, namely what the decoder found wrong; its
            // exact words are left open.
            EXPECT_GT(got.error().message().size(), head.size());
            ASSERT_NE(got.error().cause(), nullptr);  // the decoding error stays reachable
        } else {
            EXPECT_EQ(got.error().message(), c.want);
        }
        // A single request shows that the reply was taken as final. A 401 tried again, for one,
        // would only repeat a refused sign-in.
        EXPECT_EQ(script.count(), 1u) << c.want;
    }
}

TEST(WebdavFake, ReadsHrefsTagsAndDatesAsServersSendThem) {
    const std::string full = "https://webdav.yandex.ru";
    WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
        // Some hrefs are whole URLs and some only paths, and the root is named with no path at
        // all. The host in them is not the fake's, yet "/d/" is then asked of the fake: only the
        // path of an href counts, and the walk stays on the server it was given.
        if (r.target == "/")
            return ms({davDir(full), davDir(full + "/d/"), davFile(full + "/strong", 1, date, "\"s\""),
                       davFile("/weak", 2, date, "W/\"w\""), davFile("/undated", 3, "someday", "\"u\""),
                       davFile("/100%.txt", 4, "Sunday, 06-Nov-94 08:49:37 GMT", ""),
                       davFile("/%E2%82%AC", 5, "Sun Nov  6 08:49:37 1994", "")});
        if (r.target == "/d/") return ms({davDir(full + "/d"), davFile(full + "/d/in", 6, date, "\"i\"")});
        return {404, {}, ""};
    });
    auto src = sourceFor(fake);
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message();
    std::map<std::string, mirror::Object> byKey;
    for (auto& o : *got) byKey[std::string(o.key())] = o.object();
    ASSERT_EQ(byKey.size(), 6u);
    // Quotes are trimmed at the two ends only. A strong tag loses both, while the weak W/"w"
    // starts with a letter and loses just the closing one.
    EXPECT_EQ(byKey["strong"].ETag, "s");
    EXPECT_EQ(byKey["strong"].LastModified, Time::fromUnix(1797242400));
    EXPECT_EQ(byKey["weak"].ETag, "W/\"w");
    // A date that cannot be read costs the file only its time: it stays in the listing with the
    // zero time and the right size.
    EXPECT_TRUE(byKey["undated"].LastModified.isZero());
    EXPECT_EQ(byKey["undated"].Size, 3);
    EXPECT_EQ(byKey["100%.txt"].LastModified, Time::fromUnix(784111777));  // broken escape kept as sent
    // The RFC 850 and the asctime form of a date name the same moment here, so both files must
    // come out with the same number of seconds.
    EXPECT_EQ(byKey["€"].LastModified, Time::fromUnix(784111777));
    EXPECT_EQ(byKey["d/in"].Size, 6);
}

TEST(WebdavFake, AFailingFolderStillLetsTheOthersBeListedThenFailsTheWhole) {
    WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
        if (r.target == "/") return ms({davDir("/"), davDir("/a/"), davDir("/bad/"), davDir("/c/")});
        if (r.target == "/a/") return ms({davDir("/a/"), davFile("/a/1", 1, date, "")});
        if (r.target == "/bad/") return {500, {}, "broken"};
        if (r.target == "/c/") return ms({davDir("/c/"), davDir("/c/deeper/")});
        if (r.target == "/c/deeper/") return ms({davDir("/c/deeper/"), davFile("/c/deeper/2", 2, date, "")});
        return {404, {}, ""};
    });
    auto src = sourceFor(fake);
    int lastDirs = 0;
    src.Progress = [&](int dirs, int) { lastDirs = dirs; };
    auto got = src.List("");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Яндекс Диск: PROPFIND /bad/: код 500");
    // A multiset, because the retries ask for the same target again and their number matters.
    std::multiset<std::string> targets;
    for (auto& r : fake.requests()) targets.insert(r.target);
    // "/c/deeper/" is only learnt of from the answer for "/c/", so its single request shows that
    // the walk goes on opening new folders beside the failing one.
    EXPECT_EQ(targets.count("/c/deeper/"), 1u);
    EXPECT_EQ(targets.count("/a/"), 1u);
    // The failing folder goes through all five attempts before its error is final; that error then
    // replaces the whole result, including the files already found in the others.
    EXPECT_EQ(targets.count("/bad/"), 5u);
    // The root, "/a/", "/bad/", "/c/" and "/c/deeper/" make five: a folder that failed is counted
    // as done too.
    EXPECT_EQ(lastDirs, 5);
}

TEST(WebdavFake, ListsAtMostSixFoldersAtOnce) {
    // Twelve folders below "/"; each listing is held until all twelve have been asked for (or
    // half a second passed), so every listing the source lets through is in flight together.
    std::mutex mu;
    std::condition_variable cv;
    // The counters are shared by the fake's threads and guarded by mu.
    int inFlight = 0, maxInFlight = 0, asked = 0;
    WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
        if (r.target == "/") {
            std::vector<std::string> resp{davDir("/")};
            for (int i = 0; i < 12; ++i) resp.push_back(davDir(fmt::format("/d{}/", i)));
            return ms(resp);
        }
        // The root is answered above without the lock and without being counted, so only the
        // twelve folders enter the figures.
        std::unique_lock lk(mu);
        ++asked;
        maxInFlight = std::max(maxInFlight, ++inFlight);
        cv.notify_all();
        // Waiting lets go of mu, so other requests can be counted meanwhile. While the source
        // keeps to six, asked cannot reach 12 during the first round, and those replies leave when
        // their half second is up. A source without a limit would get all twelve in here together,
        // and maxInFlight would show it.
        cv.wait_for(lk, 500ms, [&] { return asked == 12; });
        --inFlight;
        return ms({davDir(r.target), davFile(r.target + "f", 1, date, "")});
    });
    auto src = sourceFor(fake);
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 12u);
    std::lock_guard lk(mu);
    // Equality checks both sides: more than six would break the limit, and fewer would mean that
    // the walk does not use what it is allowed.
    EXPECT_EQ(maxInFlight, 6);
}

TEST(WebdavFake, StartsASubfolderAsSoonAsItsParentIsListed) {
    // "/d0/" answers at once and holds "/d0/sub/"; its siblings hold their answers until
    // "/d0/sub/" has been asked for: a walk that lists level by level never gets there.
    std::mutex mu;
    std::condition_variable cv;
    bool subAsked = false;
    WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
        // Four folders are fewer than the six listed at once, so the three that are held back
        // leave room for "/d0/" and then for its subfolder.
        if (r.target == "/") return ms({davDir("/"), davDir("/d0/"), davDir("/d1/"), davDir("/d2/"), davDir("/d3/")});
        if (r.target == "/d0/") return ms({davDir("/d0/"), davDir("/d0/sub/")});
        std::unique_lock lk(mu);
        if (r.target == "/d0/sub/") {
            subAsked = true;
            cv.notify_all();
            return ms({davDir("/d0/sub/"), davFile("/d0/sub/f", 1, date, "")});
        }
        // If the subfolder is never asked for, the wait ends after 10 s with a status that fails
        // the listing: a walk by levels shows up as an error and not as a hang.
        if (!cv.wait_for(lk, 10s, [&] { return subAsked; })) return {418, {}, ""};
        return ms({davDir(r.target), davFile(r.target + "f", 1, date, "")});
    });
    auto src = sourceFor(fake);
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message();
    // One file from "/d0/sub/" and one from each of the three siblings; "/d0/" itself holds none.
    EXPECT_EQ(got->size(), 4u);
}

TEST(WebdavFake, OpensFilesByEscapedPath) {
    WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
        // The space and the "#" in the name must be escaped, or the "#" would cut the path short,
        // while the slash between folder and file stays as it is.
        if (r.method == "GET" && r.target == "/%D0%9F%D0%B0%D0%BF%D0%BA%D0%B0/a%20b%23c.txt")
            return {200, {{"Content-Type", "text/plain; charset=utf-8"}}, "hello, disk"};
        if (r.target == "/busy") return {503, {}, ""};
        return {404, {}, "missing"};
    });
    auto src = sourceFor(fake);
    auto got = src.Open("Папка/a b#c.txt");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Size, 11);
    EXPECT_EQ(got->ContentType, "text/plain; charset=utf-8");
    auto body = readAll(*got->Body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "hello, disk");
    EXPECT_TRUE(got->Body->close());

    auto missing = src.Open("Папка/нет");
    ASSERT_FALSE(missing);
    // A refusal names the file as the caller wrote it. When the attempts run out, as for "busy"
    // below, the message has the method and the target instead.
    EXPECT_EQ(missing.error().message(), "Яндекс Диск: чтение Папка/нет: код 404");
    auto busy = src.Open("busy");
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().message(), "Яндекс Диск: GET /busy: код 503");

    auto reqs = fake.requests();
    // Opening a file follows the same five attempts as listing when the server answers 503.
    EXPECT_EQ(std::count_if(reqs.begin(), reqs.end(), [](auto& r) { return r.target == "/busy"; }), 5);
    for (auto& r : reqs) EXPECT_EQ(r.header("Authorization"), "Basic " + base64Encode("user@yandex.ru:app pass:1"));
}

// The reply breaks off after 200,000 bytes of 300,000; what the request for the rest gets
// decides whether the download goes on.
TEST(WebdavFake, ACutDownloadGoesOnOnlyWithTheRestOfTheSameFile) {
    std::string whole(300'000, '\0');
    // The bytes repeat every 23, and 200,000 % 23 is 15, so going on with bytes from the start of
    // the file instead of from the cut would not match.
    for (size_t i = 0; i < whole.size(); ++i) whole[i] = char('a' + i % 23);
    const std::string changed = "k: файл на Диске изменился во время чтения — возьмём при следующем запуске";
    // Answers with a range that is right in itself for a file of the given total, so that only the
    // tag or the total can give it away. The body is all "x", while the real content runs from "a"
    // to "w": a single byte of it handed out would spoil the comparison below.
    auto part = [&](long long from, std::string etag, long long total = 300'000) {
        return WebdavReply{206,
                           {{"Content-Range", fmt::format("bytes {}-{}/{}", from, total - 1, total)}, {"ETag", etag}},
                           std::string(size_t(total - from), 'x')};
    };
    struct Case {
        std::string name;
        std::function<WebdavReply(long long from)> rest;
        std::string err;  // "" for none, "cut" for the cut's own error
    } cases[] = {
        {"the rest",
         [&](long long from) {
             auto r = part(from, "\"e1\"");
             r.body = whole.substr(size_t(from));
             return r;
         },
         ""},
        {"the whole file again",
         [&](long long) {
             return WebdavReply{200, {{"ETag", "\"e1\""}}, whole};
         },
         "cut"},
        {"another file", [&](long long from) { return part(from, "\"e2\""); }, changed},
        {"another size", [&](long long from) { return part(from, "\"e1\"", 400'000); }, changed},
        {"refused",
         [](long long) {
             return WebdavReply{404, {}, ""};
         },
         "Яндекс Диск: чтение k: код 404"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
            const std::string range = r.header("Range");
            // The reply declares 300,000 bytes and carries 200,000, which is what lets the client
            // tell a cut from a proper end.
            if (range.empty()) return {200, {{"ETag", "\"e1\""}}, whole.substr(0, 200'000), false, 300'000};
            EXPECT_TRUE(range.starts_with("bytes=") && range.ends_with("-")) << range;
            // Skips the six characters of "bytes="; atoll stops at the closing dash. The start is
            // taken from the request because it may lie before 200,000, where the reader really
            // got to.
            return c.rest(std::atoll(range.c_str() + 6));
        });
        auto src = sourceFor(fake);
        auto got = src.Open("k");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->Size, 300'000);
        std::string read;
        std::array<char, 16384> buf{};
        std::optional<Error> err;
        for (;;) {
            auto n = got->Body->read(buf);
            if (!n) {
                err = n.error();
                break;
            }
            // A read of zero bytes is the regular end of the body, so a file that was cut must
            // never come to it without its rest.
            if (*n == 0) break;
            read.append(buf.data(), *n);
        }
        if (c.err.empty()) {
            EXPECT_FALSE(err) << err->message();
            // Compared as a bool, so that a failure does not print two strings of 300,000 bytes.
            EXPECT_TRUE(read == whole);
        } else {
            ASSERT_TRUE(err);
            // Only an upper bound, since bytes that had arrived but were not yet read can be lost
            // with the connection. Whatever was handed out must still be a true beginning of the
            // file, even when the download fails.
            EXPECT_LE(read.size(), 200'000u);
            EXPECT_TRUE(read == whole.substr(0, read.size()));
            // A server that sends the whole file again has not shown that the file changed, so the
            // caller gets the error of the original cut and not the message about a changed file.
            if (c.err == "cut")
                EXPECT_TRUE(err->is(net::errBroken())) << err->message();
            else
                EXPECT_EQ(err->message(), c.err);
        }
        EXPECT_TRUE(got->Body->close());
        // One request for the file and one for its rest: none of these outcomes leads to a third.
        EXPECT_EQ(fake.requests().size(), 2u);
    }
}

// A server that goes silent in the middle of a download, or before it answers at all: the
// download is given up as a stall, of the kind that says Yandex does not hand the file out for
// now, so that the window counts it as deferred to the next run rather than as an error.
TEST(WebdavFake, AStalledDownloadIsLeftForTheNextRun) {
    const std::string stalled = "k: Яндекс Диск перестал отдавать данные — файл возьмём при следующем запуске";
    struct Case {
        std::string name;
        bool firstAnswers, restAnswers;
    } cases[] = {
        {"the body stalls, then the rest", true, true},
        {"the body stalls, then the rest is not answered", true, false},
        {"nothing is answered", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        WebdavFake fake([&](const WebdavRequest& r) -> WebdavReply {
            const std::string range = r.header("Range");
            // A request without Range is the first one, a request with it asks for the rest; each
            // case says which of the two gets an answer.
            if (!(range.empty() ? c.firstAnswers : c.restAnswers)) {
                released.wait_for(60s);  // a hang guard only: the test releases it
                WebdavReply none;
                none.drop = true;
                return none;
            }
            // Sends 1000 bytes of the 300,000 it declares and then falls silent with the
            // connection open, so the client sees neither an end nor a cut.
            if (range.empty()) return {200, {{"ETag", "\"e1\""}}, std::string(1000, 'a'), false, 300'000, true};
            const long long from = std::atoll(range.c_str() + 6);
            // The head of this answer is a proper one for the rest, so it is accepted, and the
            // stall can only come from the body, which never brings a byte.
            return {206,
                    {{"Content-Range", fmt::format("bytes {}-299999/300000", from)}, {"ETag", "\"e1\""}},
                    "",
                    false,
                    300'000 - from,
                    true};
        });
        auto src = sourceFor(fake);
        // Kept short because the stalled bodies do not end by themselves: the reads come back only
        // when the source runs out of patience.
        src.Idle = 300ms;
        std::optional<Error> err;
        size_t read = 0;
        auto got = src.Open("k");
        // Silence before the answer comes out of Open, silence in the body out of read(). Both end
        // up in err, since the caller must get the same message and kind either way.
        if (!got) err = got.error();
        std::array<char, 16384> buf{};
        while (got && !err) {
            auto n = got->Body->read(buf);
            if (!n) {
                err = n.error();
            } else if (*n == 0) {
                break;
            } else {
                read += *n;
            }
        }
        if (got) {
            EXPECT_TRUE(got->Body->close());
        }
        // Released before the first ASSERT, which may leave the test early: a handler still held
        // would otherwise sit out its 60 s.
        release.set_value();
        ASSERT_TRUE(err) << "the download ended as if whole";
        EXPECT_EQ(err->message(), stalled);
        EXPECT_TRUE(err->is(errNotHandedOut()));
        EXPECT_EQ(read, c.firstAnswers ? 1000u : 0u);
        // After a stalled body the rest is asked for once. A first request that gets no answer is
        // not repeated at all, unlike the dropped connections that are tried five times.
        EXPECT_EQ(fake.requests().size(), c.firstAnswers ? 2u : 1u);
    }
}

TEST(WebdavFake, AnUnusableServerAddressFailsAtOnce) {
    auto t = net::Transport::make({});
    // The address has no scheme, so no request can be made from it. The empty list of sleeps shows
    // that it is not treated as a passing failure.
    WebDAV src("webdav.example", "u", "p", net::Client(t));
    ManualClock clock;
    src.clock = &clock;
    auto got = src.List("");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Яндекс Диск: неверный адрес сервера webdav.example");
    EXPECT_TRUE(clock.Sleeps().empty()) << "not retried";
}

}  // namespace
}  // namespace sw::yadisk

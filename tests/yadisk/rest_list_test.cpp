// Listing side of the Disk REST source against the scripted Disk API: paging, prefixes and the
// photo area, the photo slice's refusals, metadata lookups, token refusals and retries.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/time.h"
#include "fakes/disk_rest_fake.h"
#include "yadisk/rest.h"

namespace sw::yadisk {
namespace {

using namespace std::chrono_literals;
using fakes::DiskRestFake;
constexpr auto ScriptedServerBusy = &fakes::ScriptedServer::busy;

// A std::string, so that expected keys can be built with +. The tests join it directly to a file
// name, with no separator between.
const std::string U = std::string(unlimFolder);

// Keeps the order of the listing, so comparing the result with a vector checks the order of the
// entries as well as their names.
std::vector<std::string> keys(const mirror::Listing& objs) {
    std::vector<std::string> out;
    for (const auto& o : objs) out.emplace_back(o.key());
    return out;
}

// Each test scripts the fake's account first, then lists through one or more sources made by
// source(). Those sources hold a pointer to the fixture's clock, so they must not outlive the
// test.
class RestList : public ::testing::Test {
protected:
    RestList() {
        // Every test has its own account, so the process-wide metadata cache never carries
        // entries from one test into another.
        static std::atomic<int> next{1};
        // The post-increment makes the first id 5001, the next 5002 and so on. Metadata lookups
        // are addressed as uid:hash, so two tests that use the same photo name still ask for
        // different resources.
        fake.uid = std::to_string(5000 + next++);
        fake.token = "tok";
    }

    // Each call builds a new REST, so nothing one value has learned reaches the next; only the
    // process-wide cache is shared. The page size of 4 lets a handful of files span several pages.
    // A token other than "tok" gets the refusal replies.
    std::unique_ptr<REST> source(std::string token = "tok") {
        auto r = std::make_unique<REST>(std::move(token), fake.base());
        r->clock = &clock;
        r->PageSize = 4;
        return r;
    }

    DiskRestFake fake;
    ManualClock clock;  // the retries' waits
};

// A full page cannot tell the source whether more follows, so it asks again until a page comes
// back short. With pages of 4, 4 files take two requests (4, then 0), 8 take three (4, 4, 0) and 9
// also take three (4, 4, 1). An empty Disk still costs one.
TEST_F(RestList, PagesEndingOnThePageSizeAskOnceMore) {
    struct Case {
        int files;
        size_t requests;
    } cases[] = {{0, 1}, {3, 1}, {4, 2}, {8, 3}, {9, 3}};
    for (const auto& c : cases) {
        // The cases share one fake, so the files and the recorded requests of the previous case
        // must go first, or the counts below would add up across cases.
        fake.files.clear();
        fake.server.clearSeen();
        std::vector<std::string> want;
        for (int i = 0; i < c.files; ++i) {
            fake.files.push_back({"disk:/d/f" + std::to_string(i), i, "md5-" + std::to_string(i)});
            want.push_back("d/f" + std::to_string(i));
        }
        // A 404 from the photo slice is accepted as having no photos, which leaves just the plain
        // files in the listing.
        fake.sliceStatus = 404;
        auto r = source();
        std::vector<int64_t> progress;
        r->Progress = [&](int64_t n) { progress.push_back(n); };
        auto got = r->List("");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(keys(*got), want) << c.files;
        EXPECT_EQ(fake.server.count("/v1/disk/resources/files"), c.requests) << c.files;
        // Progress is called once per page with the running total, including the empty last page:
        // 8 files report three times and end on 8.
        ASSERT_EQ(progress.size(), c.requests);
        EXPECT_EQ(progress.back(), c.files);
        // Queries carry the fields asked for, in alphabetical key order, with the token.
        auto seen = fake.server.seen();
        for (const auto& s : seen) EXPECT_EQ(s.auth, "OAuth tok");
        // The first recorded request is the first page, hence offset 0. The commas inside the
        // fields value must arrive escaped as %2C.
        EXPECT_EQ(seen.front().target,
                  "/v1/disk/resources/files?fields=items.path%2Citems.size%2Citems.modified%2Citems.md5&limit=4&"
                  "offset=0");
    }
}

// The next page is fetched while the current one is decoded: a failure of either, on any page,
// fails the listing with the page's own error, and a fetch still running when decoding fails
// ends before the listing returns.
TEST_F(RestList, AFailingPageFailsTheListingWhilePagesTravelAhead) {
    struct Case {
        std::string offset;  // the page that fails
        bool garbled;        // a full page that does not decode, else a refusal
        std::string want;
    } cases[] = {
        {"4", false, "Яндекс Диск: список файлов: код 403 ForbiddenError Нет доступа"},
        {"8", false, "Яндекс Диск: список файлов: код 403 ForbiddenError Нет доступа"},
        {"0", true, "Яндекс Диск: список файлов: ответ не разобран"},
        {"4", true, "Яндекс Диск: список файлов: ответ не разобран"},
    };
    for (int i = 0; i < 13; ++i) fake.files.push_back({"disk:/d/f" + std::to_string(i), i, "m"});
    fake.sliceStatus = 404;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset + (c.garbled ? " garbled" : " refused"));
        fake.intercept = [&](const httplib::Request& q, httplib::Response& s) {
            if (q.path != "/v1/disk/resources/files" || q.get_param_value("offset") != c.offset) return false;
            if (c.garbled) {
                // Four entries, so that the next page is asked for before this one is decoded.
                s.set_content(R"({"items":[{"path":"disk:/a"},{"path":"disk:/b"},{"path":"disk:/c"},{"path":1}]})",
                              "application/json");
                return true;
            }
            s.status = 403;
            s.set_content("{\"error\":\"ForbiddenError\",\"message\":\"Нет доступа\"}", "application/json");
            return true;
        };
        auto got = source()->List("");
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().message().starts_with(c.want)) << got.error().message();
    }
}

TEST_F(RestList, EntriesCarrySizeETagAndTime) {
    // A time no time here can hold is listed as none; the entry and the rest of its page stay.
    fake.files = {{"disk:/a b/ё.txt", 12, "abc", "2024-02-03T04:05:06+03:00"},
                  {"disk:/z", 0, "", ""},
                  {"disk:/future", 5, "f", "9999-12-31T23:59:59+00:00"},
                  {"disk:/past", 6, "p", "1601-01-01T00:00:00+00:00"}};
    fake.sliceStatus = 404;
    auto got = source()->List("");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 4u);
    for (size_t i : {2, 3}) {
        EXPECT_TRUE((*got)[i].modified().isZero()) << (*got)[i].key();
        EXPECT_EQ((*got)[i].size(), int64_t(i) + 3);
    }
    EXPECT_EQ((*got)[0].key(), "a b/ё.txt");
    EXPECT_EQ((*got)[0].size(), 12);
    EXPECT_EQ((*got)[0].etag(), "abc");
    EXPECT_EQ(formatRFC3339((*got)[0].modified()), "2024-02-03T01:05:06Z");
    EXPECT_TRUE((*got)[1].modified().isZero());
}

// A prefix matches whole folder names, not text: "Документы" must not bring in "Документы2/b", and
// "Фото с телефона" must not match the longer name of the photo folder. Slashes at either end make
// no difference. The slice is asked only when the prefix covers the photo folder, which the empty
// prefix does too.
TEST_F(RestList, PrefixDecidesWhetherThePhotoSliceIsAsked) {
    fake.files = {{"disk:/Документы/a", 1}, {"disk:/Документы2/b", 2}, {"disk:/c", 3}};
    fake.addPhoto("p1.jpg", 10);
    struct Case {
        std::string prefix;
        std::vector<std::string> want;
        bool sliceAsked;
    } cases[] = {
        {"", {"Документы/a", "Документы2/b", "c", U + "p1.jpg"}, true},
        {"Документы", {"Документы/a"}, false},
        {"/Документы/", {"Документы/a"}, false},
        {"Фото с телефона (безлимит)", {U + "p1.jpg"}, true},
        {"/Фото с телефона (безлимит)/", {U + "p1.jpg"}, true},
        {"Фото с телефона", {}, false},
    };
    for (const auto& c : cases) {
        fake.server.clearSeen();
        auto got = source()->List(c.prefix);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(keys(*got), c.want) << c.prefix;
        EXPECT_EQ(fake.server.count("/v1/disk/photoslice"), c.sliceAsked ? 1u : 0u) << c.prefix;
    }
}

// Once the plain listing itself returns photounlim: paths, the slice is not needed. The fake still
// has p1.jpg in its slice, so that name would appear in the result if the slice were asked after
// all.
TEST_F(RestList, PlainListingWithThePhotoAreaSkipsTheSlice) {
    fake.files = {{"disk:/a", 1}, {"photounlim:/x.jpg", 5}};
    fake.addPhoto("p1.jpg", 10);
    auto r = source();
    auto got = r->List("");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(keys(*got), (std::vector<std::string>{"a", U + "x.jpg"}));
    EXPECT_EQ(fake.server.count("/v1/disk/photoslice"), 0u);
    // A photo listed this way leaves no record of where it lives, so href fails for a key that
    // List has just returned.
    auto link = r->href(U + "x.jpg");
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().message(), "Яндекс Диск: " + U + "x.jpg: файл не найден среди фото с телефона");
}

TEST_F(RestList, PhotoSliceRefusals) {
    fake.files = {{"disk:/a", 1}};
    fake.addPhoto("p1.jpg", 10);
    struct Case {
        int status;
        std::string body;  // "" for the normal reply
        std::string err;   // "" when the plain files come back without error
    } cases[] = {
        {404, "", ""},
        {403, "{\"error\":\"Forbidden\"}", ""},
        {400, "not json", ""},
        {429, "", "Яндекс Диск: фото с телефона: код 429"},
        {500, "", "Яндекс Диск: фото с телефона: код 500"},
        {200, "{\"href\": 5", "Яндекс Диск: фото с телефона: код 200"},
        {200, "{\"href\": \"\"}", "Яндекс Диск: фото с телефона: код 200"},
        {302, "", "Яндекс Диск: фото с телефона: код 302"},
    };
    for (const auto& c : cases) {
        fake.server.clearSeen();
        fake.sliceStatus = c.status;
        fake.sliceBody = c.body;
        auto got = source()->List("");
        if (c.err.empty()) {
            ASSERT_TRUE(got) << c.status << ": " << got.error().message();
            EXPECT_EQ(keys(*got), std::vector<std::string>{"a"}) << c.status;
        } else {
            ASSERT_FALSE(got) << c.status;
            EXPECT_EQ(got.error().message(), c.err);
        }
        // Only a refusal the API did not act on is asked again, as often as any Disk request.
        EXPECT_EQ(fake.server.count("/v1/disk/photoslice"), c.status == 429 ? 5u : 1u) << c.status;
    }
}

// A refused slice lists the plain files either way; it is told about unless the account says
// its photo area is empty. The next listing of the same value says afresh.
TEST_F(RestList, ARefusedSliceOfAnAccountWithPhotosIsNotDroppedInSilence) {
    fake.files = {{"disk:/a", 1}};
    fake.addPhoto("p1.jpg", 10);
    auto accountFails = [](const httplib::Request& q, httplib::Response& s) {
        if (q.path != "/v1/disk" || q.get_param_value("fields") == "user.uid") return false;
        s.status = 500;
        return true;
    };
    struct Case {
        std::string name;
        int status;
        int64_t areaBytes;
        bool accountReadable;
        std::optional<unreadPhotos> want;
    } cases[] = {
        {"no photo area", 404, 0, true, std::nullopt},
        {"photos, 404", 404, int64_t(5) << 30, true, unreadPhotos{404, int64_t(5) << 30}},
        {"photos, 403", 403, 77, true, unreadPhotos{403, 77}},
        {"the account cannot say", 403, 0, false, unreadPhotos{403, -1}},
        {"the slice answers", 200, 77, true, std::nullopt},
    };
    auto r = source();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fake.sliceStatus = c.status;
        fake.photounlimSize = c.areaBytes;
        fake.intercept = nullptr;
        if (!c.accountReadable) fake.intercept = accountFails;
        auto got = r->List("");
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(keys(*got).front(), "a");
        EXPECT_EQ(got->size(), c.status == 200 ? 2u : 1u);
        auto gap = r->UnreadPhotos();
        ASSERT_EQ(gap.has_value(), c.want.has_value());
        if (gap) {
            EXPECT_EQ(gap->status, c.want->status);
            EXPECT_EQ(gap->bytes, c.want->bytes);
        }
    }
    fake.intercept = nullptr;
    // A listing that never asks for the slice says nothing of it.
    fake.sliceStatus = 404;
    fake.photounlimSize = 77;
    ASSERT_TRUE(r->List(""));
    ASSERT_TRUE(r->UnreadPhotos());
    ASSERT_TRUE(r->List("Документы"));
    EXPECT_FALSE(r->UnreadPhotos());
}

// Here the POST succeeds and the request for the slice's contents goes wrong. A 404 is an error at
// this stage, unlike a 404 to the POST. The two broken bodies, one cut short and one with a number
// where a list belongs, are reported with the reply's own code, 200.
TEST_F(RestList, PhotoSliceListingFailures) {
    fake.addPhoto("p1.jpg", 10);
    struct Case {
        std::function<bool(const httplib::Request&, httplib::Response&)> intercept;
        std::string body;
        std::string err;
    } cases[] = {
        {[](const httplib::Request& q, httplib::Response& s) {
             if (q.path != "/v1/disk/photoslice/abc") return false;
             s.status = 404;
             return true;
         },
         "", "Яндекс Диск: список фото с телефона: код 404"},
        {nullptr, "{\"clusters\": [", "Яндекс Диск: список фото с телефона: код 200"},
        {nullptr, "{\"clusters\": {\"items\": [{\"items\": 7}]}}", "Яндекс Диск: список фото с телефона: код 200"},
    };
    for (const auto& c : cases) {
        // Both settings are assigned on each pass, so the first case's interceptor does not
        // linger; a null function lets the fake answer by itself.
        fake.intercept = c.intercept;
        fake.sliceListBody = c.body;
        auto got = source()->List("");
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.err);
    }
}

// A slice entry gives only an id and a path; size, MD5 and time come from a metadata lookup by the
// hash inside the id. An entry counts only if that hash is in lower case between underscores and
// the path is in photounlim:. The four junk entries each break this in some way and must be
// skipped without failing the listing.
TEST_F(RestList, PhotosResolvedThroughMetadataJunkIgnored) {
    fake.files = {{"disk:/a", 1}};
    fake.addPhoto("2021-05-01 10-00-00.JPG", 111, "http://node/1");
    fake.addPhoto("b.mov", 222, "http://node/2");
    std::string h = DiskRestFake::ridHash("junk");
    fake.photos.push_back({"photo_" + h, "photounlim:/nohash.jpg"});                     // no closing underscore
    fake.photos.push_back({"photo_" + h + "_", "disk:/wrong-area.jpg"});                 // not in the area
    fake.photos.push_back({"_" + std::string(64, 'F') + "_", "photounlim:/upper.jpg"});  // upper case hash
    fake.photos.push_back({"", "photounlim:/noid.jpg"});
    fake.meta[fake.uid + ":" + h] = {.size = 1};  // would be found if the junk were looked up
    auto r = source();
    auto got = r->List("");
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(keys(*got), (std::vector<std::string>{"a", U + "2021-05-01 10-00-00.JPG", U + "b.mov"}));
    EXPECT_EQ((*got)[1].size(), 111);
    EXPECT_EQ((*got)[1].etag(), fake.meta[fake.uid + ":" + DiskRestFake::ridHash("2021-05-01 10-00-00.JPG")].md5);
    EXPECT_EQ(formatRFC3339((*got)[2].modified()), "2024-05-01T10:00:00Z");
    // The junk hash must not even be asked for; checking the returned keys alone would miss a
    // wasted lookup.
    EXPECT_EQ(fake.server.count("/v1/disk/resources/" + fake.uid + ":" + h), 0u);
    // The listing taught the value where each photo lives.
    auto link = r->href(U + "b.mov");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, "http://node/2");
}

// A 404 on a lookup drops that photo, while a 403 fails the listing, but only after the remaining
// lookups have finished. With 60 photos and at most 24 lookups at once, photo 50 can start after
// photo 3 has failed, and must still be asked.
TEST_F(RestList, VanishedPhotoDroppedOtherLookupFailureFailsAfterAll) {
    for (int i = 0; i < 60; ++i) fake.addPhoto("p" + std::to_string(i) + ".jpg", i);
    // Builds the resource id of photo i, the account id and the name's hash joined by a colon, as
    // the source asks for it.
    auto rid = [&](int i) { return fake.uid + ":" + DiskRestFake::ridHash("p" + std::to_string(i) + ".jpg"); };
    fake.meta[rid(7)].status = 404;  // vanished between the slice and the lookup
    fake.meta[rid(3)].status = 403;
    fake.meta[rid(50)].status = 403;
    auto r = source();
    auto got = r->List("");
    ASSERT_FALSE(got);
    // The prefix appears twice because the listing wraps the complete message of the failed
    // lookup. Photos 3 and 50 fail alike, so the text is the same whichever is reported.
    EXPECT_EQ(got.error().message(),
              "Яндекс Диск: сведения о фото с телефона: Яндекс Диск: сведения о файле: код 403 FakeError сбой");
    // Every lookup ran to its end, each once.
    for (int i = 0; i < 60; ++i) EXPECT_EQ(fake.server.count("/v1/disk/resources/" + rid(i)), 1u) << i;
    // A failed listing teaches nothing about where photos live.
    EXPECT_EQ(r->href(U + "p8.jpg").error().message(),
              "Яндекс Диск: " + U + "p8.jpg: файл не найден среди фото с телефона");

    // Once the lookups answer, the vanished photo is left out without a word; what the failed
    // listing resolved is not asked again.
    fake.meta[rid(3)].status = 200;
    fake.meta[rid(50)].status = 200;
    fake.server.clearSeen();
    got = r->List("");
    ASSERT_TRUE(got) << got.error().message();
    // Photo 7 still answers 404, so 59 of the 60 remain.
    EXPECT_EQ(got->size(), 59u);
    for (const auto& o : *got) EXPECT_NE(o.key(), U + "p7.jpg");
    size_t lookups = 0;
    // Only metadata lookups have a colon in their path, which tells them apart from the file and
    // slice requests.
    for (const auto& s : fake.server.seen()) lookups += s.path.find(':') != std::string::npos;
    // These are photos 3, 7 and 50. The 57 resolved earlier come from the cache, but neither a
    // failure nor a 404 is cached.
    EXPECT_EQ(lookups, 3u);
    EXPECT_EQ(r->href(U + "p7.jpg").error().message(),
              "Яндекс Диск: " + U + "p7.jpg: файл не найден среди фото с телефона");
}

TEST_F(RestList, LookupsRunTwentyFourAtATimeAndAreCachedForTheProcess) {
    for (int i = 0; i < 450; ++i) fake.addPhoto("c" + std::to_string(i) + ".jpg", i);
    std::atomic<int> inFlight{0}, most{0};
    // The fake may run this on several threads at once, hence the atomics. Returning false lets
    // the fake give its normal answer afterwards.
    fake.intercept = [&](const httplib::Request& q, httplib::Response&) {
        if (q.path.starts_with("/v1/disk/resources/") && q.path.find(':') != std::string::npos) {
            int now = ++inFlight;
            int m = most.load();
            // Raises the maximum without a lock: a failed exchange reloads m, and the loop ends
            // once the stored value is at least now.
            while (now > m && !most.compare_exchange_weak(m, now)) {
            }
            // Holds each lookup long enough for others to overlap with it; without the pause the
            // lookups could finish one by one and hide the parallelism.
            std::this_thread::sleep_for(3ms);
            --inFlight;
        }
        return false;
    };
    std::vector<int64_t> progress;
    auto r = source();
    r->Progress = [&](int64_t n) { progress.push_back(n); };
    auto got = r->List("Фото с телефона (безлимит)");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->size(), 450u);
    // Lookups finish in no fixed order, yet the listing must keep the order of the slice.
    for (int i = 0; i < 450; ++i) EXPECT_EQ((*got)[i].key(), U + "c" + std::to_string(i) + ".jpg");
    // The upper bound is the rule under test. The lower one only shows that lookups overlap, since
    // how many really meet here depends on scheduling.
    EXPECT_LE(most.load(), 24);
    EXPECT_GE(most.load(), 2);
    // One call for the empty plain listing, then one per 200 resolved photos.
    EXPECT_EQ(progress, (std::vector<int64_t>{0, 200, 400}));

    // A second value in the same process: only the account, the slice and its listing.
    fake.server.clearSeen();
    auto again = source()->List("");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->size(), 450u);
    EXPECT_EQ(fake.server.total(), 4u);  // files, uid, POST, slice listing
}

TEST_F(RestList, TokenRefusedOnEveryCallFamily) {
    const std::string want =
        "токен не принят: получите новый и проверьте, что у приложения есть право «Чтение всего Диска»";
    fake.files = {};
    fake.addPhoto("p.jpg", 1);
    auto bad = source("wrong");
    EXPECT_EQ(bad->Check().error().message(), want);
    EXPECT_TRUE(bad->Check().error().is(errSignInRefused()));
    EXPECT_EQ(bad->Used().error().message(), want);
    EXPECT_EQ(bad->List("").error().message(), want);
    EXPECT_EQ(bad->uid().error().message(), want);
    EXPECT_EQ(bad->href("a").error().message(), want);
    EXPECT_EQ(bad->resource(fake.uid + ":" + DiskRestFake::ridHash("p.jpg")).error().message(), want);
    // The photo lookups themselves.
    fake.server.clearSeen();
    auto r = source();
    fake.intercept = [](const httplib::Request& q, httplib::Response& s) {
        if (q.path.find(':') == std::string::npos) return false;
        s.status = 401;
        return true;
    };
    auto got = r->List("");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "Яндекс Диск: сведения о фото с телефона: " + want);
    // 401 is never retried.
    EXPECT_EQ(fake.server.count("/v1/disk/resources/" + fake.uid + ":" + DiskRestFake::ridHash("p.jpg")), 1u);
}

// The general text names the step, then the code, then the error and message fields of the JSON
// body. Each method has its own step name, and href adds the path.
TEST_F(RestList, OtherStatusesGiveTheGeneralText) {
    fake.intercept = [](const httplib::Request&, httplib::Response& s) {
        s.status = 403;
        s.set_content("{\"error\":\"ForbiddenError\",\"message\":\"Нет доступа\"}", "application/json");
        return true;
    };
    auto r = source();
    EXPECT_EQ(r->Check().error().message(), "Яндекс Диск: проверка токена: код 403 ForbiddenError Нет доступа");
    EXPECT_EQ(r->Used().error().message(), "Яндекс Диск: объём Диска: код 403 ForbiddenError Нет доступа");
    EXPECT_EQ(r->uid().error().message(), "Яндекс Диск: сведения об аккаунте: код 403 ForbiddenError Нет доступа");
    EXPECT_EQ(r->List("x").error().message(), "Яндекс Диск: список файлов: код 403 ForbiddenError Нет доступа");
    EXPECT_EQ(r->href("a/b").error().message(), "Яндекс Диск: ссылка на a/b: код 403 ForbiddenError Нет доступа");
    fake.intercept = [](const httplib::Request&, httplib::Response& s) {
        s.status = 409;
        s.set_content("<html>", "text/html");
        return true;
    };
    // The body is not JSON, so both fields are empty and only their separating spaces remain: the
    // two spaces at the end are part of the expected text.
    EXPECT_EQ(r->Check().error().message(), "Яндекс Диск: проверка токена: код 409  ");
    fake.intercept = [](const httplib::Request& q, httplib::Response& s) {
        if (q.path != "/v1/disk/resources/files") return false;
        // The status stays a success, but size is a string where a number is expected. This must
        // be an error rather than an entry of size 0.
        s.set_content("{\"items\":[{\"path\":\"disk:/a\",\"size\":\"big\"}]}", "application/json");
        return true;
    };
    auto got = r->List("");
    ASSERT_FALSE(got);
    // Only the start is compared, which leaves the detail after it free to change.
    EXPECT_TRUE(got.error().message().starts_with("Яндекс Диск: список файлов: ответ не разобран"))
        << got.error().message();
}

// Each kind of reply has a limit by what a real one holds: a page by its number of files, a small
// document far below that. Past it the call fails with the API's wording, and nothing is listed.
TEST_F(RestList, RepliesFarLongerThanARealOneFail) {
    const std::string longPath = "disk:/" + std::string(size_t(2) << 20, 'a');  // a page of 4: limit 1.25 MiB
    fake.intercept = [&](const httplib::Request& q, httplib::Response& s) {
        if (q.path == "/v1/disk/resources/files") {
            s.set_content("{\"items\":[{\"path\":\"" + longPath + "\",\"size\":1}]}", "application/json");
            return true;
        }
        if (q.path == "/v1/disk" && q.get_param_value("fields").starts_with("used_space")) {
            s.set_content("{\"used_space\":1,\"junk\":\"" + longPath + "\"}", "application/json");
            return true;
        }
        return false;
    };
    fake.sliceStatus = 404;
    auto r = source();
    auto listed = r->List("");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "Яндекс Диск: список файлов: слишком длинный ответ");
    auto used = r->Used();
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().message(), "слишком длинный ответ");
    // The same page is taken when the page holds more files.
    r->PageSize = 1000;
    EXPECT_TRUE(r->List("")) << "a page of 1000 may be that long";
}

TEST_F(RestList, CheckUsedUidAndDownloadAddress) {
    fake.usedSpace = 1000;
    fake.trashSize = 300;
    fake.photounlimSize = 77;
    fake.links["disk:/Папка/a b+c.txt"] = "https://downloader.example/x?sig=1";
    auto r = source();
    EXPECT_TRUE(r->Check());
    auto used = r->Used();
    ASSERT_TRUE(used) << used.error().message();
    // The first number is the used space without the trash, 1000 - 300 = 700; the second is the
    // photo area's size as sent.
    EXPECT_EQ(*used, std::make_pair(int64_t(700), int64_t(77)));
    // This id is above 2^53, so passing it through a double would lose its last digits.
    fake.uid = "1130000012345678901";
    EXPECT_EQ(r->uid().value(), "1130000012345678901");
    // The path has a space and a plus. In a query an unescaped plus is read as a space, and the
    // fake would then look for another file.
    auto link = r->href("Папка/a b+c.txt");
    ASSERT_TRUE(link) << link.error().message();
    EXPECT_EQ(*link, "https://downloader.example/x?sig=1");
    auto none = r->href("нет");
    EXPECT_EQ(none.error().message(),
              "Яндекс Диск: ссылка на нет: код 404 DiskNotFoundError Не удалось найти запрошенный ресурс.");
    // A reply with an empty link is an error, not a success with an empty address.
    fake.links["disk:/empty"] = "";
    EXPECT_EQ(r->href("empty").error().message(), "Яндекс Диск: нет ссылки на empty");
    // A user id sent as a numeric string is taken as sent.
    fake.intercept = [](const httplib::Request& q, httplib::Response& s) {
        if (q.get_param_value("fields") != "user.uid") return false;
        s.set_content("{\"user\":{\"uid\":\"0042\"}}", "application/json");
        return true;
    };
    // The leading zeros survive only if the id is kept as text. The same source gave another id
    // above, so it does not hold on to its first answer.
    EXPECT_EQ(r->uid().value(), "0042");
}

TEST_F(RestList, RetriesTooManyRequestsAndServerErrorsWithGrowingPauses) {
    std::atomic<int> calls{0};
    std::atomic<int> failFirst{0};
    fake.intercept = [&](const httplib::Request& q, httplib::Response& s) {
        if (q.path != "/v1/disk") return false;
        // Counts from 1, so odd calls get 429 and even ones 503. With failFirst at 4 the replies
        // are 429, 503, 429, 503, and the fifth call passes through to the fake.
        int n = ++calls;
        if (n <= failFirst.load()) {
            s.status = n % 2 ? 429 : 503;
            s.set_content(std::string(100000, 'x'), "text/plain");
            return true;
        }
        return false;
    };
    auto r = source();
    r->RetryDelay = 10ms;
    failFirst = 4;
    ASSERT_TRUE(r->Check());
    ASSERT_EQ(calls, 5);
    // Before attempt k+1 the source waits k*k*RetryDelay.
    EXPECT_EQ(clock.Sleeps(), (std::vector<Duration>{10ms, 40ms, 90ms, 160ms}));

    // Starting again from zero keeps the odd and even pattern, so the fifth and last failure is a
    // 429. That is the code in the message below, which also leaves out the long body.
    calls = 0;
    failFirst = 5;
    auto st = r->Check();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Яндекс Диск: код 429");
    // Five attempts is the limit; no sixth follows.
    EXPECT_EQ(calls, 5);

    // A 404 is an answer, not a failure to retry.
    fake.server.clearSeen();
    EXPECT_FALSE(r->href("missing"));
    EXPECT_EQ(fake.server.count("/v1/disk/resources/download"), 1u);
}

TEST_F(RestList, AnAnswerThatSaysWhenToComeBackIsTakenAtItsWord) {
    // The manual clock starts at Tue, 14 Nov 2023 22:13:20 GMT.
    struct Case {
        std::string name;
        std::vector<std::pair<int, std::string>> answers;  // status and Retry-After of the first tries
        std::vector<Duration> waits;
    } cases[] = {
        {"seconds", {{429, "1"}, {503, "3"}}, {1s, 3s}},
        {"a date", {{429, "Tue, 14 Nov 2023 22:13:25 GMT"}}, {5s}},
        {"more than the longest usual wait", {{503, "3600"}, {429, "3600"}}, {32s, 28s}},
        {"a server error's field is no ask", {{500, "1"}}, {2s}},
        {"unreadable", {{429, "soon"}}, {2s}},
    };
    for (const auto& c : cases) {
        std::atomic<size_t> calls{0};
        fake.intercept = [&](const httplib::Request& q, httplib::Response& s) {
            if (q.path != "/v1/disk") return false;
            size_t n = calls++;
            if (n >= c.answers.size()) return false;
            ScriptedServerBusy(c.answers[n].first, c.answers[n].second)(q, s);
            return true;
        };
        ManualClock local;
        auto r = source();
        r->clock = &local;
        EXPECT_TRUE(r->Check()) << c.name;
        EXPECT_EQ(local.Sleeps(), c.waits) << c.name;
        EXPECT_EQ(yandexWaits().now(), 0) << c.name;
    }
}

TEST_F(RestList, TransportFailureAfterFiveAttempts) {
    // Built directly because source() would point it at the fake. Nothing is expected to listen on
    // port 1, so the connection itself fails and there is no status to report.
    auto r = std::make_unique<REST>("tok", "http://127.0.0.1:1");
    r->clock = &clock;
    auto st = r->Check();
    ASSERT_FALSE(st);
    // Checks the kind of error, which must survive the retries so that callers can tell a
    // connection failure from a refusal by the service.
    EXPECT_TRUE(st.error().is(net::errConnect())) << st.error().message();
}

}  // namespace
}  // namespace sw::yadisk

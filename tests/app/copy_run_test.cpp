/*
 * Checks the copy code from its small parts up to a whole run. The first tests call the helpers
 * that word a destination, rename source keys, stop a source or slow it down; the next ones pass
 * in-memory sources and destinations through runOne and checkOne; the RunTest cases give run a
 * config with a temporary folder. What the code reports lands in a recordingSink, whose vectors
 * the tests read once the call has returned. Time comes from a ManualClock where a test measures
 * it, so waits and durations are exact without real sleeping.
 */
#include "app/copy_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>

#include "app/startup.h"
#include "core/clock.h"
#include "mirror/fakes.h"
#include "peers/loopback.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;
using mirror::fakes::Item;
using mirror::fakes::MemDest;
using mirror::fakes::MemSource;

// Writes down every call, in order.
class recordingSink final : public sink {
public:
    // One string per call, the method's name first and its arguments after it, so a test can
    // compare the whole list or match by prefix.
    std::vector<std::string> calls;
    // One entry per Finish; inside it the results stand in the order of the destinations passed to
    // runOne.
    std::vector<std::vector<destResult>> finished;
    // Finish and Checked both append here, so an index matches the one in finished only while no
    // check has reported to the same sink.
    std::vector<std::optional<Error>> finishErrors;
    std::vector<Duration> took;        // what each Finish and Checked said the stage took
    // Runs before the report is recorded and outside mu_, so a callback can take its time or move
    // a clock without holding up other reports.
    std::function<void()> onProgress;  // called with every progress report

    // Takes the lock itself instead of going through add: the vectors must grow together, and mu_
    // is not recursive, so calling add from here would lock it twice.
    void Finish(const std::vector<destResult>& results, const std::optional<Error>& err, bool dryRun,
                Duration elapsed) override {
        std::lock_guard lock(mu_);
        took.push_back(elapsed);
        calls.push_back(std::string("Finish") + (dryRun ? " dry" : ""));
        finished.push_back(results);
        finishErrors.push_back(err);
    }
    void Listing(std::string_view text) override { add("Listing " + std::string(text)); }
    void Note(std::string_view text) override { add("Note " + std::string(text)); }
    // Only the first two numbers are kept, so expectations do not depend on the other two.
    void Progress(int64_t copied, int64_t total, int64_t, int64_t) override {
        if (onProgress) onProgress();
        add("Progress " + std::to_string(copied) + "/" + std::to_string(total));
    }
    void Stage(std::string_view title, std::string_view unit, std::string_view where) override {
        add("Stage " + std::string(title) + "|" + std::string(unit) + "|" + std::string(where));
    }
    void CheckStage(std::string_view title, std::string_view unit, std::string_view where) override {
        add("CheckStage " + std::string(title) + "|" + std::string(unit) + "|" + std::string(where));
    }
    void Mending(int64_t objects, int64_t bytes) override {
        add("Mending " + std::to_string(objects) + " " + std::to_string(bytes));
    }
    // Mirrors Finish but puts its results into checked; took and finishErrors are shared between
    // both kinds of stage.
    void Checked(const std::vector<checkResult>& results, const std::optional<Error>& err, bool dryRun,
                 Duration elapsed) override {
        std::lock_guard lock(mu_);
        took.push_back(elapsed);
        calls.push_back(std::string("Checked") + (dryRun ? " dry" : ""));
        checked.push_back(results);
        finishErrors.push_back(err);
    }
    std::vector<std::vector<checkResult>> checked;

private:
    // The lock matters because a stage may run with several workers (opts.Workers is 2 below) and
    // reports may then arrive from different threads.
    void add(std::string s) {
        std::lock_guard lock(mu_);
        calls.push_back(std::move(s));
    }
    std::mutex mu_;
};

// Ownership of d moves into the dest. A test that wants to look at the MemDest later has to keep a
// raw pointer from before this call.
dest memDest(destKind kind, std::string where, std::unique_ptr<MemDest> d) {
    return dest{kind, std::move(where), std::move(d)};
}

// The two kinds treat the closing slash differently: a bucket keeps the prefix as it is,
// "b/mail/u/", while a folder reads as a path, "/Volumes/X/mail/u".
TEST(WhereTextTest, NamesBucketAndFolderWithThePrefix) {
    std::vector<dest> ds;
    ds.push_back(memDest(destKind::bucket, "b", std::make_unique<MemDest>()));
    ds.push_back(memDest(destKind::folder, "/Volumes/X", std::make_unique<MemDest>()));
    EXPECT_EQ(whereText(ds, "mail/u/"), "бакет b/mail/u/ и папка /Volumes/X/mail/u");
    // With the bucket gone the folder stands alone, so the text must lose the joining word too.
    ds.erase(ds.begin());
    EXPECT_EQ(whereText(ds, "disk/u/Фото"), "папка /Volumes/X/disk/u/Фото");
    // A root that already ends in a slash must not produce a double one.
    ds[0].where = "/Volumes/X/";
    EXPECT_EQ(whereText(ds, "disk/u/"), "папка /Volumes/X/disk/u");
}

// Source keys start with a slash, so the prefix "disk/u" is given without a closing one: "disk/u"
// + "/Фото/a.jpg" gives "disk/u/Фото/a.jpg".
TEST(PrefixedTest, ListsTheSubFolderAndOpensWithoutThePrefix) {
    MemSource src;
    src.items["/Фото/a.jpg"] = Item{.data = "aaa"};
    src.items["/Документы/b.txt"] = Item{.data = "b"};
    prefixed p(src, "disk/u", "/Фото/");
    // No key begins with "ignored", yet one object is expected: what is listed depends on the
    // constructor's sub-folder, not on this argument. The file under /Документы/ must stay out.
    auto listed = p.List("ignored");
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().key(), "disk/u/Фото/a.jpg");
    // The source knows the object only as "/Фото/a.jpg", so Open has to undo the renaming that
    // List did.
    auto opened = p.Open("disk/u/Фото/a.jpg");
    ASSERT_TRUE(opened) << opened.error().message();
    EXPECT_EQ(opened->Size, 3);
    (void)opened->Body->close();
}

TEST(StoppableTest, FailsEveryOpenOnceStopped) {
    MemSource src;
    src.items["k"] = Item{.data = "x"};
    bool stopped = false;
    // The flag is captured by reference, so the answer can change after construction; the stop
    // must be asked for at each Open, not remembered from the start.
    stoppable s(src, [&] { return stopped; });
    auto first = s.Open("k");
    ASSERT_TRUE(first);
    (void)first->Body->close();
    stopped = true;
    auto second = s.Open("k");
    ASSERT_FALSE(second);
    EXPECT_TRUE(second.error().is(errStopped()));
    EXPECT_EQ(second.error().message(), "остановлено");
    // Still one: the refused Open must not reach the wrapped source.
    EXPECT_EQ(src.opens.load(), 1);
}

TEST(LimitedSpeedTest, AllBodiesShareOneLimitAndAStopEndsItsWait) {
    MemSource src;
    for (const char* k : {"a", "b", "c"}) src.items[k] = Item{.data = std::string(200000, *k)};
    ManualClock clock;
    auto limit = std::make_shared<RateLimit>(100000, &clock);  // 100 kB/s, a bucket of 16 KiB
    bool stopped = false;
    // All three bodies draw on the one limit passed in here. A limit made per body would let
    // parallel downloads exceed the configured speed together.
    limitedSpeed s(src, limit, [&] { return stopped; });
    std::vector<ReadCloserPtr> bodies;
    for (const char* k : {"a", "b", "c"}) {
        auto o = s.Open(k);
        ASSERT_TRUE(o) << o.error().message();
        bodies.push_back(std::move(o->Body));
    }
    // Read side by side, as parallel workers do: 600 kB in all, the bucket's first 16 KiB free.
    std::string buf(65536, '\0');
    // Ends only after a full round in which every body returned 0 bytes, so a body that finishes
    // early does not cut the others short.
    for (bool more = true; more;) {
        more = false;
        for (auto& b : bodies) {
            auto n = b->read(buf);
            ASSERT_TRUE(n) << n.error().message();
            more = more || *n > 0;
        }
    }
    // The expected wait is (600000 - 16384) / 100000 = 5.836 s of the manual clock's time; the
    // tolerance is a hundredth of a second.
    EXPECT_NEAR(std::chrono::duration<double>(clock.Slept()).count(), (600000.0 - 16384) / 100000, 0.01);

    auto o = s.Open("a");
    ASSERT_TRUE(o);
    // Set after Open has succeeded, so it is the body's read that has to notice the stop.
    stopped = true;
    auto cut = o->Body->read(buf);  // the bucket is empty: this read would wait
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().is(errStopped()));

    config none, some;
    some.DownloadLimit = 2.5;
    // An unset limit gives a null pointer, not a limit object with some huge rate.
    EXPECT_EQ(downloadLimit(none), nullptr);
    EXPECT_NE(downloadLimit(some), nullptr);
}

// One destination's failure must not spoil the other's copy: the folder cannot be listed and gets
// an Err without a Res, while the bucket still receives both objects.
TEST(RunOneTest, ReportsOneResultPerDestinationInOrder) {
    MemSource src;
    src.items["p/a"] = Item{.data = "aa"};
    src.items["p/b"] = Item{.data = "bbb"};
    std::vector<dest> ds;
    auto bucket = std::make_unique<MemDest>("бакет");
    auto folder = std::make_unique<MemDest>("папка");
    folder->listErr = Error("папки /x нет (диск отключён?)");
    // Taken before the move below. It stays valid as long as the bucket's entry is in ds; the
    // later pop_back removes the folder, which is last.
    MemDest* b = bucket.get();
    ds.push_back(memDest(destKind::bucket, "b", std::move(bucket)));
    ds.push_back(memDest(destKind::folder, "/x", std::move(folder)));

    recordingSink s;
    mirror::Options opts;
    opts.Workers = 2;
    EXPECT_FALSE(runOne(s, src, ds, "p/", opts));  // the folder failed: not clean
    ASSERT_EQ(s.finished.size(), 1u);
    const auto& r = s.finished[0];
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].Name, "бакет");
    ASSERT_TRUE(r[0].Res);
    EXPECT_EQ(r[0].Res->Copied, 2);
    EXPECT_FALSE(r[0].Err);
    EXPECT_EQ(r[1].Name, "папка");
    EXPECT_FALSE(r[1].Res);
    ASSERT_TRUE(r[1].Err);
    EXPECT_EQ(b->stored.size(), 2u);
    // A progress report after every object.
    EXPECT_EQ(std::count_if(s.calls.begin(), s.calls.end(), [](auto& c) { return c.starts_with("Progress"); }), 2);

    // Everything present now: a clean second stage into the bucket alone.
    ds.pop_back();
    // Keys and sizes match the source, "aa" being 2 bytes and "bbb" 3, so nothing is left to copy.
    b->listing = {{"p/a", 2, "", {}}, {"p/b", 3, "", {}}};
    recordingSink again;
    EXPECT_TRUE(runOne(again, src, ds, "p/", opts));
    ASSERT_EQ(again.finished.size(), 1u);
    EXPECT_EQ(again.finished[0][0].Res->Copied, 0);
}

// A stage's time is read on the run's clock, for a copy and for a check alike.
TEST(RunOneTest, AStageTakesWhatTheRunsClockSays) {
    for (bool check : {false, true}) {
        SCOPED_TRACE(check ? "check" : "copy");
        ManualClock clock;
        MemSource src;
        src.items["p/a"] = Item{.data = "aa"};
        src.items["p/b"] = Item{.data = "bbb"};
        std::vector<dest> ds;
        ds.push_back(memDest(destKind::bucket, "b", std::make_unique<MemDest>("бакет")));
        recordingSink s;
        // Each progress report costs seven minutes, the only time that passes inside the stage.
        s.onProgress = [&] { clock.Advance(std::chrono::minutes(7)); };
        clock.Advance(std::chrono::hours(1));  // before the stage: not counted
        if (check) {
            mirror::CheckOptions opts;
            opts.clock = &clock;
            checkOne(s, src, ds, "p/", opts);
        } else {
            mirror::Options opts;
            opts.clock = &clock;
            runOne(s, src, ds, "p/", opts);
        }
        ASSERT_EQ(s.took.size(), 1u);
        // Compared with the clock itself, not with a fixed sum, so the test does not depend on how
        // many reports a stage makes.
        EXPECT_EQ(s.took[0], clock.Steady() - std::chrono::hours(1));
        // Without this a stage that reported no progress would pass with zero on both sides.
        EXPECT_GE(s.took[0], std::chrono::minutes(7));
    }
}

// What the source could not list is an error of the stage in every destination, of a copy and
// of a check alike; a stage whose gap says nothing stays clean.
TEST(RunOneTest, AGapInTheSourceIsEveryDestinationsError) {
    MemSource src;
    src.items["p/a"] = Item{.data = "aa"};
    const Error missed("Яндекс Диск: фото с телефона не прочитаны");
    for (bool withGap : {false, true}) {
        SCOPED_TRACE(withGap);
        std::vector<dest> ds;
        ds.push_back(memDest(destKind::bucket, "b", std::make_unique<MemDest>("бакет")));
        ds.push_back(memDest(destKind::folder, "/x", std::make_unique<MemDest>("папка")));
        int asked = 0;
        // Counts its calls, to show below how often a stage asks for the gap.
        const stageGap gap = [&]() -> std::optional<Error> {
            ++asked;
            if (withGap) return missed;
            return std::nullopt;
        };
        recordingSink s;
        // Both stages report to the same sink: the copy fills finished and the check fills
        // checked, so each holds one entry.
        EXPECT_EQ(runOne(s, src, ds, "p/", {}, gap), !withGap);
        EXPECT_EQ(checkOne(s, src, ds, "p/", {}, gap), !withGap);
        // Once for the copy and once for the check, although two destinations each carry the
        // error: the answer is shared, not asked for again per destination.
        EXPECT_EQ(asked, 2);
        ASSERT_EQ(s.finished.size(), 1u);
        ASSERT_EQ(s.checked.size(), 1u);
        for (size_t i = 0; i < 2; ++i) {
            ASSERT_TRUE(s.finished[0][i].Res);
            ASSERT_TRUE(s.checked[0][i].Res);
            // A gap does not hold back what was listed; the one known object is copied all the
            // same.
            EXPECT_EQ(s.finished[0][i].Res->Copied, 1);
            const auto& copyErrs = s.finished[0][i].Res->Errors;
            const auto& checkErrs = s.checked[0][i].Res->Errors;
            ASSERT_EQ(copyErrs.size(), withGap ? 1u : 0u);
            ASSERT_EQ(checkErrs.size(), withGap ? 1u : 0u);
            if (withGap) {
                EXPECT_EQ(copyErrs[0].message(), missed.message());
                EXPECT_EQ(checkErrs[0].message(), missed.message());
            }
        }
    }
}

TEST(UnreadPhotosTest, SaysHowMuchIsMissingOrThatItIsNotKnown) {
    // 12 << 30 bytes must read as "12.0 ГБ", so the unit is 2^30 bytes, not 10^9.
    EXPECT_EQ(unreadPhotosError({.status = 404, .bytes = int64_t(12) << 30}).message(),
              "Яндекс Диск: фото с телефона (12.0 ГБ) не прочитаны: Яндекс отказал в их списке (код 404). Остальные "
              "файлы Диска это не задело; фото возьмём при следующем запуске.");
    // A size of -1 means unknown: the text then says only that there may be photos, and prints no
    // number.
    EXPECT_EQ(unreadPhotosError({.status = 403, .bytes = -1}).message(),
              "Яндекс Диск: фото с телефона, возможно, есть, но не прочитаны: Яндекс отказал в их списке (код 403), "
              "а объём фото узнать не удалось. Остальные файлы Диска это не задело; фото возьмём при следующем "
              "запуске.");
}

// Unlike a destination that cannot be listed, a source that cannot be listed fails the stage as a
// whole: the error goes to Finish itself and the list of results is empty.
TEST(RunOneTest, SourceListingFailureEndsTheStageWithItsError) {
    MemSource src;
    src.listErr = Error("сервер недоступен");
    std::vector<dest> ds;
    ds.push_back(memDest(destKind::bucket, "b", std::make_unique<MemDest>()));
    recordingSink s;
    EXPECT_FALSE(runOne(s, src, ds, "", {}));
    ASSERT_EQ(s.finishErrors.size(), 1u);
    ASSERT_TRUE(s.finishErrors[0]);
    EXPECT_EQ(s.finishErrors[0]->message(), "список источника: сервер недоступен");
    EXPECT_TRUE(s.finished[0].empty());
}

// Gives each test its own temporary folder with an existing "copy" inside to serve as the
// destination.
class RunTest : public ::testing::Test {
protected:
    fs::path dir;
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so it needs a writable string; the same
        // string then holds the real path.
        std::string tmpl = (fs::temp_directory_path() / "copyrun-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
        fs::create_directory(dir / "copy");
    }
    void TearDown() override {
        // The error_code form keeps a failed removal from throwing out of the teardown.
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    // A destination but no source: each test switches on the mail or Disk it needs.
    config folderOnly() const {
        config c;
        c.Login = "u@yandex.ru";
        c.Local = {.Enabled = true, .Path = (dir / "copy").string()};
        return c;
    }
};

TEST_F(RunTest, NoDestinationEndsAtOnce) {
    config c;
    c.Mail.Enabled = true;
    recordingSink s;
    EXPECT_FALSE(run(c, false, "", s, nullptr));
    // With nowhere to copy to, the run still opens a stage, with empty unit and place, so that the
    // error has a heading to appear under.
    EXPECT_EQ(s.calls, (std::vector<std::string>{"Stage Копия||", "Finish"}));
    EXPECT_EQ(s.finishErrors[0]->message(), "не выбрано, куда копировать: укажите бакет или папку");
}

TEST_F(RunTest, NothingSelectedIsCleanAndSilent) {
    config c = folderOnly();
    c.Mail.Enabled = true;
    c.Disk.Enabled = true;
    // Neither matches a source: "photos" is unknown, and "MAIL" shows that the comparison minds
    // the case.
    for (const char* only : {"photos", "MAIL"}) {
        recordingSink s;
        EXPECT_TRUE(run(c, false, only, s, nullptr)) << only;
        EXPECT_TRUE(s.calls.empty()) << only;
    }
}

TEST_F(RunTest, MailListingFailureAndAStopSkipTheDisk) {
    config c = folderOnly();
    c.Mail.Enabled = true;
    c.Mail.Host = "127.0.0.1:" + std::to_string(sw::peers::freePort());  // nobody listens
    c.Disk.Enabled = true;
    recordingSink s;
    // The stop is already on when the run begins, yet the mail stage is still announced and
    // finished with an error; what must not follow is the Disk's stage.
    EXPECT_FALSE(run(c, false, "", s, [] { return true; }));
    ASSERT_GE(s.calls.size(), 3u);
    EXPECT_EQ(s.calls[0], "Stage Почта|писем|папка " + (dir / "copy" / "mail" / "u@yandex.ru").string());
    EXPECT_EQ(s.calls[1], "Listing читаю список писем…");
    EXPECT_EQ(s.calls.back(), "Finish");
    ASSERT_TRUE(s.finishErrors.back());
    // Only the beginning is fixed; the cause after it is left open.
    EXPECT_TRUE(s.finishErrors.back()->message().starts_with("список источника: ")) << s.finishErrors.back()->message();
    for (const auto& call : s.calls) EXPECT_FALSE(call.starts_with("Stage Диск")) << call;
}

}  // namespace
}  // namespace sw::app

/*
 * Runs SyncAll over in-memory sources and destinations and compares what was read, stored, touched
 * and deleted with the tallies, errors and states that come back. The fixture owns the source and
 * the options: a test fills both, calls run, then looks at the outcome by destination index, and
 * afterwards the fixture balances the source's opened and closed streams. The tests of listings at
 * the end call SyncAll directly, because there the source and the destinations share a locked
 * record of their progress and wait on it to force one listing to end before another. One of them
 * takes its expected result from makePlan over the whole listings.
 */
#include "mirror/sync.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/crypto.h"
#include "fakes.h"
#include "mirror/plan.h"

namespace sw::mirror {
namespace {

using namespace fakes;
using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

// One fixed moment serves as the run's time and the objects' times, so marks, touches and LastOK
// can be compared for equality instead of within a range.
const Time T0 = Time::fromUnix(1'700'000'000);

// A destination's limit of 5 GiB, the one the engine gives a destination without its own.
constexpr int64_t bucketLimit = 5368709120;

// The entry a destination would list if it already held this object: the size the source lists
// (listedSize if set, else the length of the data) and the source's own time, so the run finds
// nothing to copy. The key must be in the source, since at() throws otherwise.
Object listed(const MemSource& s, const std::string& key) {
    const Item& it = s.items.at(key);
    return Object{key, it.listedSize.value_or(static_cast<int64_t>(it.data.size())), "", it.mtime};
}

// Works on its own copy, so the caller's list keeps its order. Needed where several workers fill a
// list, because the order in which they finish can differ from run to run.
Keys sorted(Keys k) {
    std::sort(k.begin(), k.end());
    return k;
}

Keys storedKeys(const MemDest& d) {
    Keys k;
    for (const auto& [key, s] : d.stored) k.push_back(key);
    return k;
}

// Now is set explicitly because a zero Now makes the run read the clock instead.
Options at(Time now) {
    Options o;
    o.Now = now;
    return o;
}

// One call of Progress, kept whole so that a test can compare all four numbers at once. The counts
// are of source objects, not of copies: an object that goes to two destinations is one here.
struct ProgressCall {
    int64_t copied, total, copiedBytes, totalBytes;
    bool operator==(const ProgressCall&) const = default;
};

class MirrorSync : public testing::Test {
protected:
    // An open that failed gave no stream to close, so it is taken off: with 2 opens of which 1
    // failed, 1 close is expected.
    void TearDown() override {
        EXPECT_EQ(src.closes.load(), src.opens.load() - openFailures) << "every opened stream is closed";
        EXPECT_EQ(src.doubleCloses.load(), 0);
    }

    // Uses opts as it stands at the time of the call, so a test must set its options first. states
    // may be empty or shorter than dests; a destination past its end runs without a state. Results
    // and errors are indexed as dests is, except that both are empty when the source could not be
    // listed.
    SyncOutcome run(std::vector<Dest*> dests, std::vector<State*> states = {}) {
        return SyncAll(src, dests, states, opts);
    }

    // Builds fresh options, so assigning the result to opts drops whatever was set there: Prefix,
    // Workers and ProgressEvery have to be set after it. The callback holds a reference to calls,
    // which must therefore outlive the run.
    Options progressInto(std::vector<ProgressCall>& calls) {
        Options o;
        o.Now = T0;
        // Deliberately unsynchronised: the run's lock must serialise the calls.
        o.Progress = [&calls](int64_t c, int64_t t, int64_t cb, int64_t tb) { calls.push_back({c, t, cb, tb}); };
        return o;
    }

    MemSource src;
    Options opts = at(T0);
    // How many opens the source will refuse. A test sets it when the run reaches items with an
    // openErr; otherwise the balance in TearDown does not come out.
    int openFailures = 0;
};

// The prefix leaves q/x out, and the folder lists p/a with the right size and a later time. So the
// folder needs two objects (600000 + 3 bytes) and the bucket three (600007), yet each object is
// opened once: two destinations share one read.
TEST_F(MirrorSync, ReadsEachObjectOnceForTheDestinationsThatNeedIt) {
    src.items["p/a"] = Item{.data = "aaaa", .mtime = T0};
    src.items["p/b"] = Item{.data = pattern(600000), .mtime = T0 + 1s};
    src.items["p/c"] = Item{.data = "ccc"};  // no time: copied, not touched
    src.items["q/x"] = Item{.data = "outside the prefix"};
    TouchDest folder("папка");
    folder.listing = {{"p/a", 4, "", T0 + 2s}};  // current there
    MemDest bucket("бакет");
    std::vector<ProgressCall> calls;
    opts = progressInto(calls);
    opts.Prefix = "p/";
    opts.ProgressEvery = 1;
    State sf, sb;

    auto out = run({&folder, &bucket}, {&sf, &sb});

    ASSERT_FALSE(out.sourceError);
    ASSERT_EQ(out.errors.size(), 2u);
    EXPECT_FALSE(out.errors[0] || out.errors[1]);
    for (const char* k : {"p/a", "p/b", "p/c"}) EXPECT_EQ(src.opensOf(k), 1) << k;
    EXPECT_EQ(src.opensOf("q/x"), 0);
    EXPECT_EQ(storedKeys(folder), (Keys{"p/b", "p/c"}));
    EXPECT_EQ(storedKeys(bucket), (Keys{"p/a", "p/b", "p/c"}));
    EXPECT_EQ(bucket.stored.at("p/b").data, src.items["p/b"].data);
    // p/c went to the folder as well but has no time to set, and p/a was not copied, so only p/b
    // is touched.
    EXPECT_EQ(folder.touched, (std::map<std::string, Time>{{"p/b", T0 + 1s}}));

    const Tally& rf = *out.results[0];
    const Tally& rb = *out.results[1];
    EXPECT_EQ(rf.SourceObjects, 3);
    EXPECT_EQ(rf.SourceBytes, 600007);
    EXPECT_EQ(rf.Copied, 2);
    EXPECT_EQ(rf.CopiedBytes, 600003);
    EXPECT_EQ(rb.Copied, 3);
    EXPECT_EQ(rb.CopiedBytes, 600007);
    EXPECT_TRUE(rf.Clean() && rb.Clean());
    EXPECT_EQ(sf.LastOK, T0);
    EXPECT_EQ(sb.LastOK, T0);

    // Each object once, in key order (the workers may finish them in any order).
    ASSERT_EQ(calls.size(), 3u);
    // The totals include p/a, though only one destination needed it, and count p/b once, though
    // two did: 4 + 600000 + 3.
    EXPECT_EQ(calls.back(), (ProgressCall{3, 3, 600007, 600007}));
    for (size_t i = 0; i < calls.size(); i++) EXPECT_EQ(calls[i].copied, static_cast<int64_t>(i + 1));
}

// Touch fails after b's content has gone to the folder, so b is an error there and its 2 bytes do
// not count as copied. That one error also keeps LastOK at zero. The bucket, given the same
// object, still counts both.
TEST_F(MirrorSync, TouchFailureIsAFailedCopyOfThatDestinationOnly) {
    src.items["a"] = Item{.data = "1", .mtime = T0};
    src.items["b"] = Item{.data = "22", .mtime = T0};
    TouchDest folder;
    folder.touchFails = {"b"};
    MemDest bucket("бакет");
    State sf;
    auto out = run({&folder, &bucket}, {&sf});
    const Tally& rf = *out.results[0];
    EXPECT_EQ(messages(rf.Errors), Keys{"папка: время не ставится"});
    EXPECT_EQ(rf.Copied, 1);
    EXPECT_EQ(rf.CopiedBytes, 1);
    EXPECT_FALSE(rf.Clean());
    EXPECT_TRUE(sf.LastOK.isZero());
    EXPECT_EQ(out.results[1]->Copied, 2);
}

// The time goes with the content where a destination takes it, alone or beside another
// destination; Touch still follows. An object without a time is stored without one.
TEST_F(MirrorSync, TimedDestinationGetsTheTimeWithTheContent) {
    src.items["a"] = Item{.data = "1", .mtime = T0};
    src.items["b"] = Item{.data = pattern(300000), .mtime = T0 + 1s};
    src.items["c"] = Item{.data = "333"};
    // Alone, the folder is the only taker of the content; with the bucket, two destinations share
    // it, and the time must reach the folder on that path too.
    for (bool withBucket : {false, true}) {
        SCOPED_TRACE(withBucket ? "with a bucket" : "alone");
        TimedDest folder;
        MemDest bucket("бакет");
        std::vector<Dest*> ds{&folder};
        if (withBucket) ds.push_back(&bucket);
        auto out = run(ds);
        ASSERT_TRUE(out.results[0]);
        EXPECT_TRUE(out.results[0]->Clean());
        EXPECT_EQ(storedKeys(folder), (Keys{"a", "b", "c"}));
        EXPECT_EQ(folder.stored.at("b").data, src.items["b"].data);
        const std::map<std::string, Time> timed{{"a", T0}, {"b", T0 + 1s}};
        EXPECT_EQ(folder.putTimes, timed);
        EXPECT_EQ(folder.touched, timed);
    }
}

// Without the source's listing every stored copy would look missing, so the run gives up before it
// changes a destination or a state, and the mark on x stays.
TEST_F(MirrorSync, SourceListingFailureTouchesNoDestination) {
    src.listErr = Error("сеть недоступна");
    MemDest d;
    State s;
    s.MissingSince["x"] = T0;
    auto out = run({&d}, {&s});
    ASSERT_TRUE(out.sourceError);
    EXPECT_EQ(out.sourceError->message(), "список источника: сеть недоступна");
    EXPECT_TRUE(out.results.empty());
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(d.puts.empty());
    EXPECT_EQ(s.MissingSince.size(), 1u);
}

TEST_F(MirrorSync, DestinationListingFailureLeavesOnlyThatDestinationOut) {
    const Error offline = Error::fixed("бакет: нет связи");
    src.items["a"] = Item{.data = "1"};
    MemDest broken("бакет"), folder;
    broken.listErr = offline;
    State sb, sf;
    // This mark is old, but without a listing the run knows nothing of what the destination holds,
    // so it must leave the state alone.
    sb.MissingSince["x"] = T0 - 1000h;
    auto out = run({&broken, &folder}, {&sb, &sf});
    ASSERT_TRUE(out.errors[0]);
    EXPECT_EQ(out.errors[0]->message(), "список зеркала: бакет: нет связи");
    // The message has gained a prefix, yet the error inside is still recognised as the one the
    // destination gave, so a caller can tell causes apart.
    EXPECT_TRUE(out.errors[0]->is(offline));
    EXPECT_FALSE(out.results[0]);
    EXPECT_TRUE(broken.puts.empty());
    EXPECT_EQ(sb.MissingSince.size(), 1u);
    EXPECT_FALSE(out.errors[1]);
    EXPECT_EQ(out.results[1]->Copied, 1);
    EXPECT_EQ(storedKeys(folder), Keys{"a"});
}

// Odd keys are already listed in the second destination, so it needs 1000 of the 2000 objects
// while the first needs them all. Sizes run from 0 to 299 bytes, which takes in empty objects, and
// the content is made from i, so that bytes mixed up between workers would show.
TEST_F(MirrorSync, ManyWorkersReadEveryObjectExactlyOnce) {
    const int n = 2000;
    MemDest full("бакет");
    TouchDest half;
    int64_t totalBytes = 0, halfBytes = 0;
    for (int i = 0; i < n; i++) {
        std::string key = fmt::format("k{:05}", i);
        src.items[key] = Item{.data = pattern(static_cast<size_t>(i % 300), i), .mtime = T0 + std::chrono::seconds(i)};
        totalBytes += i % 300;
        if (i % 2) {
            half.listing.push_back(listed(src, key));
        } else {
            halfBytes += i % 300;
        }
    }
    std::vector<ProgressCall> calls;
    opts = progressInto(calls);
    opts.Workers = 64;
    opts.ProgressEvery = 7;

    auto out = run({&full, &half});

    for (const auto& [key, it] : src.items) ASSERT_EQ(src.opensOf(key), 1) << key;
    // An upper bound only: how many streams are in fact open together depends on the scheduling.
    EXPECT_LE(src.maxOpenAtOnce.load(), 64);
    EXPECT_EQ(out.results[0]->Copied, n);
    EXPECT_EQ(out.results[0]->CopiedBytes, totalBytes);
    EXPECT_EQ(out.results[1]->Copied, n / 2);
    EXPECT_EQ(out.results[1]->CopiedBytes, halfBytes);
    EXPECT_EQ(half.touched.size(), static_cast<size_t>(n / 2));
    for (const auto& [key, s] : full.stored) ASSERT_EQ(s.data, src.items[key].data) << key;
    // One call after each seventh object and one at the end: 2000 / 7 is 285, the last of these
    // comes at 1995, and the call at 2000 makes 286.
    ASSERT_EQ(calls.size(), static_cast<size_t>(n / 7 + 1));
    EXPECT_EQ(calls.back(), (ProgressCall{n, n, totalBytes, totalBytes}));
}

TEST_F(MirrorSync, AWorkerKeepsItsLaneFromObjectToObject) {
    for (int i = 0; i < 10; i++) src.items[fmt::format("k{}", i)] = Item{.data = pattern(1000, i)};
    // A single worker makes the thread count exact: a new thread for each object would give 1 in
    // mostPutsOnOneThread where a kept one gives 10.
    opts.Workers = 1;
    MemDest first("бакет"), second("папка");
    auto out = run({&first, &second});
    EXPECT_EQ(out.results[1]->Copied, 10);
    EXPECT_EQ(second.piped, std::vector<bool>(10, true));
    EXPECT_EQ(second.mostPutsOnOneThread, 10) << "one thread for the second destination, not one per object";
}

TEST_F(MirrorSync, SmallObjectsReadTogetherStillSucceedAndFailOneByOne) {
    // Small objects for several destinations are read a few at a time before they are written:
    // each one's fault must stay its own, in every destination that needed it and in no other.
    struct Case {
        std::string key;
        Item item;
        std::string fault;  // the error every destination that needs it gets; empty: copied
    };
    const std::string body = pattern(1000, 7);
    Digest md5(Digest::Kind::MD5);
    md5.update(body);
    // k carries this true sum, while e has the same body under a tag that does not match. Together
    // they show that the sum is really compared.
    const std::string sum = hexLower(md5.finish());
    // The faults arise at different points: b cannot be opened, d opens with 10 bytes where 12
    // were listed, f breaks off after 300 of 1000, j delivers more than the 5 bytes it declared,
    // and e shows only when the whole body has been summed. c is empty, and h and i are one byte
    // over copyChunkSize and exactly that size.
    const std::vector<Case> cases = {
        {"a", Item{.data = body}, ""},
        {"b", Item{.openErr = Error("b: недоступно")}, "b: недоступно"},
        {"c", Item{.data = ""}, ""},
        {"d", Item{.data = pattern(10), .listedSize = 12}, "d: размер изменился за время синхронизации (12 → 10)"},
        {"e", Item{.data = body, .etag = "0123456789abcdef0123456789abcdef", .etagIsMD5 = true},
         "e: содержимое не совпало"},
        {"f", Item{.data = pattern(1000), .breakAt = 300}, "f: чтение из источника оборвалось: обрыв"},
        {"g", Item{.data = pattern(5000, 2)}, ""},
        {"h", Item{.data = pattern(copyChunkSize + 1, 3)}, ""},
        {"i", Item{.data = pattern(copyChunkSize, 4)}, ""},
        {"j", Item{.data = pattern(10), .listedSize = 5, .openSize = 5},
         "j: источник отдал больше объявленных 5 байт — копия не сохранена"},
        {"k", Item{.data = body, .etag = sum, .etagIsMD5 = true}, ""},
    };
    int round = 0;  // the source counts its opens over both rounds
    for (int workers : {1, 4}) {
        SCOPED_TRACE(fmt::format("{} workers", workers));
        round++;
        // b is opened and refused once in each round, so the number to take off in TearDown equals
        // the number of rounds run so far.
        openFailures = round;  // b's
        src.items.clear();
        for (const Case& c : cases) src.items[c.key] = c.item;
        // These have no fault: each must come through whole even when it is read beside one of the
        // cases. With them the source holds 161 objects.
        for (int i = 0; i < 150; i++) src.items[fmt::format("m{:03}", i)] = Item{.data = pattern(100, i)};
        for (auto& [key, it] : src.items) it.mtime = T0;
        opts.Workers = workers;
        // The middle destination has a and f already: their second destination is the others' third.
        CheckedDest bucket("бакет");
        TouchDest folder("папка");
        folder.touchFails = {"g"};
        // The sizes agree and the times are a second later than the source's, so the folder counts
        // both as current. As it does not need f, the broken read of f must not appear among its
        // errors.
        folder.listing = {{"a", 1000, "", T0 + 1s}, {"f", 1000, "", T0 + 1s}};
        MemDest disk("диск");

        auto out = run({&bucket, &folder, &disk});

        // Works out from the table what each destination should report. It comes to 156 copies in
        // the bucket and on the disk (161 objects less five faults) and 154 in the folder (159
        // needed, less four faults and g's failed touch).
        std::vector<std::vector<std::string>> want(3), got(3);
        std::vector<int64_t> copied(3);
        for (const auto& [key, it] : src.items) {
            // One open for each object in each round, although up to three destinations take its
            // content.
            EXPECT_EQ(src.opensOf(key), round) << key;
            std::string fault;
            for (const Case& c : cases) {
                if (c.key == key) fault = c.fault;
            }
            const bool inFolder = key != "a" && key != "f";
            for (int d = 0; d < 3; d++) {
                if (d == 1 && !inFolder) continue;
                std::string w = fault;
                if (w.empty() && d == 1 && key == "g") w = "папка: время не ставится";
                MemDest& dest = d == 0 ? static_cast<MemDest&>(bucket) : d == 1 ? folder : disk;
                if (w.empty()) {
                    copied[static_cast<size_t>(d)]++;
                    ASSERT_TRUE(dest.stored.contains(key)) << key << " in " << d;
                    EXPECT_EQ(dest.stored.at(key).data, it.data) << key << " in " << d;
                    EXPECT_EQ(dest.stored.at(key).contentType, "message/rfc822") << key << " in " << d;
                } else {
                    want[static_cast<size_t>(d)].push_back(w);
                    if (key != "g") {  // g was stored before its touch failed
                        EXPECT_FALSE(dest.stored.contains(key)) << key << " in " << d;
                    }
                }
            }
        }
        for (size_t d = 0; d < 3; d++) {
            for (const std::string& m : messages(out.results[d]->Errors)) {
                // The MD5 message goes on with both sums; its start is what is the same each time.
                got[d].push_back(m.starts_with("e: содержимое не совпало") ? "e: содержимое не совпало" : m);
            }
            EXPECT_EQ(sorted(got[d]), sorted(want[d])) << "destination " << d;
            EXPECT_EQ(out.results[d]->Copied, copied[d]) << "destination " << d;
        }
        EXPECT_EQ(bucket.givenMD5.at("k"), sum);
    }
}

TEST_F(MirrorSync, DefaultWorkersAreEight) {
    for (int i = 0; i < 24; i++) src.items[fmt::format("k{:02}", i)] = Item{.data = "x"};
    // The source holds its opens until eight are under way, so the maximum reaches 8 whatever the
    // scheduling. The 24 objects leave work for a ninth worker, which could show as a larger
    // maximum.
    src.holdUntilConcurrent = 8;  // the first eight meet before any of them finishes
    MemDest d;
    auto out = run({&d});
    EXPECT_EQ(src.maxOpenAtOnce.load(), 8);
    EXPECT_EQ(out.results[0]->Copied, 24);
}

// The step as given, and the object counts after which a call is expected. Zero or less selects
// steps of 1000: 2500 objects report at 1000, 2000 and the end, and 3 objects at -5 report only at
// the end. Where the last step falls on the last object, as with 4 objects at 1, no second call
// follows.
struct StepCase {
    int objects, every;
    std::vector<int64_t> reportedAfter;
};

TEST_F(MirrorSync, ProgressSteps) {
    for (const StepCase& c : {StepCase{2500, 0, {1000, 2000, 2500}}, StepCase{4, 1, {1, 2, 3, 4}},
                              StepCase{7, 3, {3, 6, 7}}, StepCase{3, -5, {3}}}) {
        SCOPED_TRACE(fmt::format("{} objects, every {}", c.objects, c.every));
        src.items.clear();
        for (int i = 0; i < c.objects; i++) src.items[fmt::format("k{:05}", i)] = Item{.data = "ab"};
        std::vector<ProgressCall> calls;
        opts = progressInto(calls);
        opts.ProgressEvery = c.every;
        MemDest d;
        run({&d});
        std::vector<int64_t> after;
        for (const auto& p : calls) {
            after.push_back(p.copied);
            EXPECT_EQ(p.total, c.objects);
            // Objects have 2 bytes each, so both counts must move together: a call that saw one of
            // them updated and the other not would break the ratio.
            EXPECT_EQ(p.copiedBytes, 2 * p.copied);
            EXPECT_EQ(p.totalBytes, 2 * c.objects);
        }
        EXPECT_EQ(after, c.reportedAfter);
    }
}

// The failed object brings a call too, so two come. Its 2 bytes stay in the total of 3 but are not
// added to the copied ones, so whichever object ends last, the final call reads 1 of 2 objects and
// 1 of 3 bytes.
TEST_F(MirrorSync, FailedObjectsCountAsFinishedButNotCopied) {
    src.items["a"] = Item{.data = "1"};
    src.items["b"] = Item{.data = "22", .openErr = Error("b: недоступно")};
    openFailures = 1;
    std::vector<ProgressCall> calls;
    opts = progressInto(calls);
    opts.ProgressEvery = 1;
    MemDest d;
    auto out = run({&d});
    EXPECT_EQ(messages(out.results[0]->Errors), Keys{"b: недоступно"});
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls.back(), (ProgressCall{1, 2, 1, 3}));
}

// The keys cover the branches of a plan: a is current, b is to be copied, huge is over the limit,
// gone is newly missing (marked and pending), old is past DeleteAfter (deleted), and vanished has
// a mark but is no longer held (unmarked). All of this is counted while nothing is opened,
// written, deleted or saved in the state.
TEST_F(MirrorSync, DryRunOnlyCounts) {
    src.items["a"] = Item{.data = "1"};
    src.items["b"] = Item{.data = "22"};
    src.items["huge"] = Item{.listedSize = bucketLimit + 1};
    LimitedDest d(bucketLimit), e(bucketLimit, "бакет");
    d.listing = {{"a", 1, "", T0}, {"gone", 5, "", T0}, {"old", 5, "", T0}};
    d.deleteFails = {};
    State s;
    s.MissingSince["old"] = T0 - 1000h;
    s.MissingSince["vanished"] = T0 - 1h;
    const State before = s;
    bool progressed = false;
    opts.DryRun = true;
    opts.DeleteAfter = 24h;
    opts.Progress = [&](int64_t, int64_t, int64_t, int64_t) { progressed = true; };

    auto out = run({&d, &e}, {&s});

    EXPECT_EQ(src.opens.load(), 0);
    EXPECT_TRUE(d.puts.empty() && e.puts.empty() && d.deletes.empty());
    EXPECT_FALSE(progressed);
    EXPECT_EQ(s.MissingSince, before.MissingSince);
    EXPECT_TRUE(s.LastOK.isZero());
    const Tally& r = *out.results[0];
    EXPECT_EQ(r.Copied, 1);
    EXPECT_EQ(r.CopiedBytes, 2);
    EXPECT_EQ(r.TooBig, Keys{"huge"});
    EXPECT_EQ(r.Marked, 1);
    EXPECT_EQ(r.Unmarked, 1);
    EXPECT_EQ(r.Deleted, 1);
    EXPECT_EQ(r.Pending, 1);
    // The second destination is empty, so it lacks a as well as b.
    EXPECT_EQ(out.results[1]->Copied, 2);
}

// The limit itself is allowed: max, exactly at it, is attempted and huge, one byte over, is not;
// ten and eleven show the same at a limit of 10. A limit of 0 means none.
TEST_F(MirrorSync, SizeLimits) {
    // Objects the source cannot open show that a copy was attempted without streaming gigabytes.
    src.items["huge"] = Item{.listedSize = bucketLimit + 1, .openErr = Error("huge: открыт")};
    src.items["max"] = Item{.listedSize = bucketLimit, .openErr = Error("max: открыт")};
    src.items["ten"] = Item{.data = pattern(10)};
    src.items["eleven"] = Item{.data = pattern(11)};
    openFailures = 2;
    LimitedDest bucket(bucketLimit, "бакет");
    LimitedDest unlimited(0);  // takes anything
    LimitedDest small(10);
    auto out = run({&bucket, &unlimited, &small});

    EXPECT_EQ(out.results[0]->TooBig, Keys{"huge"});
    EXPECT_EQ(messages(out.results[0]->Errors), Keys{"max: открыт"});
    EXPECT_TRUE(out.results[1]->TooBig.empty());
    EXPECT_EQ(sorted(messages(out.results[1]->Errors)), (Keys{"huge: открыт", "max: открыт"}));
    EXPECT_EQ(out.results[2]->TooBig, (Keys{"eleven", "huge", "max"}));
    EXPECT_EQ(storedKeys(small), Keys{"ten"});
    EXPECT_EQ(storedKeys(bucket), (Keys{"eleven", "ten"}));
    // The bucket and the small destination skip huge, so the single open was made for the
    // unlimited one.
    EXPECT_EQ(src.opensOf("huge"), 1);
    // Objects left out for their size are enough to keep a tally from being clean: the one copy
    // attempted here, ten, succeeded.
    EXPECT_FALSE(out.results[2]->Clean());
}

TEST_F(MirrorSync, ADestinationWithoutALimitOfItsOwnTakesAnySize) {
    src.items["huge"] = Item{.listedSize = bucketLimit + 1, .openErr = Error("huge: открыт")};
    openFailures = 1;
    MemDest plain;
    auto out = run({&plain});

    EXPECT_TRUE(out.results[0]->TooBig.empty());
    // The open error is the proof that no size check held the object back.
    EXPECT_EQ(messages(out.results[0]->Errors), Keys{"huge: открыт"});
    EXPECT_EQ(src.opensOf("huge"), 1);
}

// Three destinations meet the same source, each with its own state, so a plan applied to the wrong
// state would show. With DeleteAfter at 24 hours, marks 48 hours old are due and those an hour old
// wait.
TEST_F(MirrorSync, AppliesPlansToStates) {
    src.items["keep"] = Item{.data = "k", .mtime = T0};
    src.items["back"] = Item{.data = "b", .mtime = T0};
    const std::vector<Object> present = {{"keep", 1, "", T0}, {"back", 1, "", T0}};

    MemDest a("первая");  // marks, deletions, a failed deletion
    a.listing = present;
    for (const char* k : {"old", "fail", "wait", "new"}) a.listing.push_back({k, 1, "", T0});
    a.deleteFails = {"fail"};
    State sa;
    sa.MissingSince = {{"back", T0 - 1h}, {"old", T0 - 48h}, {"fail", T0 - 48h}, {"wait", T0 - 1h}};

    MemDest b("вторая");  // many gone at once: the brake
    b.listing = present;
    for (int i = 0; i < 25; i++) b.listing.push_back({fmt::format("gone{:02}", i), 1, "", T0});
    State sb;
    // gone00x resembles the listed keys but is none of them, so its mark is dropped; the mark of
    // back goes because the source has it again. Both are removed even while the brake prevents
    // new marks and deletions.
    sb.MissingSince = {{"back", T0 - 1h}, {"gone00x", T0 - 100h}};

    MemDest c("третья");  // clean
    c.listing = present;
    State sc;

    opts.DeleteAfter = 24h;
    auto out = run({&a, &b, &c}, {&sa, &sb, &sc});

    const Tally& ra = *out.results[0];
    EXPECT_EQ(a.deletes, (Keys{"fail", "old"}));
    EXPECT_EQ(ra.Deleted, 1);
    EXPECT_EQ(ra.Marked, 1);
    EXPECT_EQ(ra.Unmarked, 1);
    EXPECT_EQ(ra.Pending, 2);
    EXPECT_EQ(messages(ra.Errors), Keys{"первая: не удаляется fail"});
    // old left the state together with its copy. fail keeps its first date, so it is still due in
    // the next run; wait keeps its date too, and new starts at T0. wait and new are the two
    // pending ones.
    EXPECT_EQ(sa.MissingSince,
              (std::map<std::string, Time, std::less<>>{{"fail", T0 - 48h}, {"new", T0}, {"wait", T0 - 1h}}));
    EXPECT_TRUE(sa.LastOK.isZero());

    const Tally& rb = *out.results[1];
    EXPECT_EQ(rb.Frozen, "из источника разом пропало 25 объектов из 27");
    EXPECT_EQ(sb.Frozen, rb.Frozen);
    EXPECT_TRUE(b.deletes.empty());
    EXPECT_EQ(rb.Marked, 0);
    EXPECT_EQ(rb.Unmarked, 2);
    EXPECT_TRUE(sb.MissingSince.empty());
    EXPECT_TRUE(sb.LastOK.isZero());

    EXPECT_TRUE(out.results[2]->Clean());
    EXPECT_EQ(sc.LastOK, T0);

    // The brake holds in the next run, even though nothing is missing any more.
    b.listing = present;
    out = run({&b}, {&sb});
    // Nothing is missing in this run, so the text with its 25 of 27 can only come from sb, where
    // the first run saved it.
    EXPECT_EQ(out.results[0]->Frozen, "из источника разом пропало 25 объектов из 27");
    EXPECT_TRUE(sb.LastOK.isZero());
}

// The run must settle on one time and use it throughout: the new mark and LastOK are equal and lie
// between two readings of the clock taken around the call.
TEST_F(MirrorSync, ZeroNowMeansTheStartOfTheRun) {
    MemDest d;
    d.listing = {{"gone", 1, "", T0}};
    src.items["a"] = Item{.data = "1"};
    State s;
    opts.Now = Time();
    opts.DeleteAfter = 1h;
    const Time before = Time::now();
    run({&d}, {&s});
    const Time after = Time::now();
    ASSERT_EQ(s.MissingSince.count("gone"), 1u);
    EXPECT_GE(s.MissingSince["gone"], before);
    EXPECT_LE(s.MissingSince["gone"], after);
    EXPECT_EQ(s.LastOK, s.MissingSince["gone"]);
}

// How the listings of one run stand, for fakes that hold one listing while another runs.
struct Listings {
    // Guards the fields below. The functions given to waitFor and change run with it held, so they
    // use the fields directly and must not lock it again.
    std::mutex mu;
    std::condition_variable cv;
    int destsEnded = 0;  // destination listings that have returned
    int firstPages = 0;  // destination listings that have handed their first page
    bool sourceDone = false;

    // Until done holds, or for 10 s: a run that took the listings one after another would
    // never get there. Whether it holds.
    bool waitFor(const std::function<bool()>& done) {
        std::unique_lock lock(mu);
        // The condition is checked before the first sleep, so a change made earlier is not missed.
        // After a timeout the callers here simply go on, and the wrong order shows in the counts a
        // test compares.
        return cv.wait_for(lock, 10s, done);
    }
    void change(const std::function<void()>& f) {
        {
            std::lock_guard lock(mu);
            f();
        }
        // Notified after the lock is released, so a woken waiter does not at once block on it.
        cv.notify_all();
    }
};

// A destination that hands its listing in pages, as a folder or a bucket does.
class PagedDest : public MemDest {
public:
    PagedDest(std::string name, Listings& l) : MemDest(std::move(name)), l_(l) {}

    size_t pageSize = 100;
    std::optional<Error> failAfterFirst;  // the listing breaks after its first page
    bool waitForSource = false;           // after its first page, until the source's listing is over
    bool endless = false;                 // after the listing, pages of one entry until one is refused
    std::atomic<bool> refused{false};     // the run refused a page

    // The end is counted whether the listing was complete, broke or was refused: destsEnded says
    // that it is over, not how it went.
    Status ListPages(std::string_view, const std::function<Status(const Listing&)>& page) override {
        Status st = hand(page);
        l_.change([&] { l_.destsEnded++; });
        return st;
    }

private:
    Status hand(const std::function<Status(const Listing&)>& page) {
        size_t i = 0;
        // Entries go out pageSize at a time in list order: 250 entries at 100 give pages of 100,
        // 100 and 50. With endless set, pages of one made-up entry follow. The bound of 100000
        // pages lets a run that refuses none end in a failed expectation and not in a hang.
        for (int handed = 0; i < listing.size() || (endless && handed < 100000); handed++) {
            Listing p;
            if (i < listing.size()) {
                for (const size_t end = std::min(listing.size(), i + pageSize); i < end; i++) p.add(listing[i]);
            } else {
                p.add(Object{fmt::format("endless/{}", handed), 1, "", T0});
            }
            if (auto st = page(p); !st) {
                refused = true;
                return st;
            }
            // The rest belongs to the first page alone. It is announced before the wait below,
            // because the source may itself be waiting for that announcement.
            if (handed > 0) continue;
            l_.change([&] { l_.firstPages++; });
            if (failAfterFirst) return fail(*failAfterFirst);
            if (waitForSource) {
                l_.waitFor([&] { return l_.sourceDone; });
                // And a moment more, so that the run has as a rule handed the planner over to
                // this listing by the time its later pages come.
                std::this_thread::sleep_for(20ms);
            }
        }
        return {};
    }

    Listings& l_;
};

// A source whose listing waits until the destinations' listings have come so far.
class WaitingSource : public MemSource {
public:
    WaitingSource(Listings& l, std::function<bool()> until) : l_(l), until_(std::move(until)) {}
    int destsEndedBefore = -1;  // destination listings over when this listing ended

    // Waits, lists, then records how many destination listings had ended and that the source is
    // done. Both are set under one lock, so a destination waiting for sourceDone cannot end in
    // between and be counted. A failed listing is recorded too, or the waiting destination would
    // sit out its full timeout.
    sw::Result<Listing> List(std::string_view prefix) override {
        l_.waitFor(until_);
        auto out = MemSource::List(prefix);
        l_.change([&] {
            destsEndedBefore = l_.destsEnded;
            l_.sourceDone = true;
        });
        return out;
    }

private:
    Listings& l_;
    std::function<bool()> until_;
};

// The entries are borrowed pointers: the listing they point into must still be alive.
Keys keysOf(const std::vector<const Listing::Entry*>& v) {
    Keys k;
    for (const Listing::Entry* e : v) k.emplace_back(e->key());
    return k;
}

// Listing the destinations while the source is listed changes nothing of the plan: whether a
// destination's pages all wait for the source's listing, come as it goes, or come after it, the
// run copies, marks, unmarks and deletes what a plan from the whole listings says; a destination
// whose listing breaks is left out with its error.
TEST(MirrorListings, DestinationsListedBesideTheSourcePlanAsIfListedAfterIt) {
    enum class Turn { destsFirst, together, destsAfter };
    for (const Turn turn : {Turn::destsFirst, Turn::together, Turn::destsAfter}) {
        SCOPED_TRACE(turn == Turn::destsFirst ? "the source's listing ends after the destinations'"
                     : turn == Turn::together ? "no waiting"
                                              : "the folder's later pages come after the source's listing");
        Listings l;
        // The three conditions are: both destination listings over, none at all, or both first
        // pages handed and the bucket's listing over. In the last, the folder is itself waiting
        // for the source, so its own listing cannot have ended.
        WaitingSource src(l, [&] {
            if (turn == Turn::destsFirst) return l.destsEnded == 2;
            // The bucket's broken listing has returned, not only given its first page.
            return turn == Turn::together || (l.firstPages == 2 && l.destsEnded == 1);
        });
        PagedDest folder("папка", l), bucket("бакет", l);
        folder.waitForSource = turn == Turn::destsAfter;
        // Sizes run from 1 to 5 bytes. Key 7 has 3 bytes at the source and 4 in the folder, so it
        // counts as changed; key 70 is a multiple of ten and is not listed at all, so it is new
        // there.
        for (int i = 0; i < 3000; i++) {
            const std::string key = fmt::format("d/{:04}", i);
            src.items[key] = Item{.data = std::string(size_t(1 + i % 5), 'x'), .mtime = T0};
            if (i % 10 == 0) continue;  // not there yet: copied
            // Every seventh changed at the source since; listed from the end, out of key order.
            folder.listing.push_back({key, int64_t(1 + i % 5) + (i % 7 == 0), "", T0});
        }
        std::reverse(folder.listing.begin(), folder.listing.end());
        for (int i = 0; i < 50; i++) folder.listing.push_back({fmt::format("d/gone-{:02}", i), 1, "", T0});
        // The earlier entry has the source's 2 bytes, this one 9, so which of them wins decides
        // whether the object is copied again. The run meets them on different pages.
        folder.listing.push_back({"d/0001", 9, "", T0});  // listed twice: the later entry counts
        bucket.failAfterFirst = Error("бакет: обрыв списка");
        // The bucket hands over a full page of good entries before it breaks, and none of them may
        // lead to a write.
        bucket.listing = folder.listing;

        State sf;
        // d/0003 is in the source again, d/vanished is in neither listing, and d/gone-00 is 48
        // hours old against a DeleteAfter of 24. The other 49 missing keys have no mark yet.
        sf.MissingSince = {{"d/0003", T0 - 1h}, {"d/vanished", T0 - 1h}, {"d/gone-00", T0 - 48h}};
        Options opts = at(T0);
        opts.DeleteAfter = 24h;
        // The qualified call goes past the wait in WaitingSource::List, which would otherwise hold
        // here for destinations that are not being listed yet.
        Listing srcList = *src.MemSource::List("");
        srcList.sortByKey();
        const State before = sf;
        const plan want = makePlan(srcList, Listing(folder.listing), before, opts);
        // Empty lists would match a run that did nothing, so the plan must have work of each of
        // these kinds for the comparison to mean anything.
        ASSERT_FALSE(want.copy.empty() || want.replace.empty() || want.mark.empty() || want.del.empty());

        State sb;
        std::vector<Dest*> dests = {&folder, &bucket};
        std::vector<State*> states = {&sf, &sb};
        auto out = SyncAll(src, dests, states, opts);

        ASSERT_FALSE(out.sourceError);
        // The turn without waiting has no fixed order, so no count is expected of it.
        if (turn == Turn::destsFirst) {
            EXPECT_EQ(src.destsEndedBefore, 2) << "the destinations were listed beside the source";
        } else if (turn == Turn::destsAfter) {
            EXPECT_EQ(src.destsEndedBefore, 1) << "the folder's listing ended before the source's";
        }
        ASSERT_TRUE(out.results[0]);
        const Tally& r = *out.results[0];
        EXPECT_EQ(r.Held, want.dstCount);
        EXPECT_EQ(r.Copied, int64_t(want.copy.size()));
        EXPECT_EQ(r.Changed, int64_t(want.replace.size()));
        EXPECT_EQ(r.Marked, int64_t(want.mark.size()));
        EXPECT_EQ(r.Unmarked, int64_t(want.unmark.size()));
        EXPECT_EQ(r.Deleted, int64_t(want.del.size()));
        EXPECT_EQ(r.Pending, want.pending);
        EXPECT_EQ(sorted(folder.puts), keysOf(want.copy));
        EXPECT_EQ(folder.deletes, want.del);
        EXPECT_TRUE(r.Clean());

        ASSERT_TRUE(out.errors[1]);
        EXPECT_EQ(out.errors[1]->message(), "список зеркала: бакет: обрыв списка");
        EXPECT_FALSE(out.results[1]);
        EXPECT_TRUE(bucket.puts.empty());
    }
}

// A source's listing that fails (the user stopped the run, the network went) while a
// destination is still being listed ends that listing at its next page, and the run returns
// only once it has ended, having written, marked and deleted nothing.
TEST(MirrorListings, ASourceListingFailureEndsTheDestinationListings) {
    Listings l;
    // The source fails only once the first page is out, and the destination resumes only once the
    // source is done. From then on it offers page after page, which gives the run its chance to
    // refuse one.
    WaitingSource src(l, [&] { return l.firstPages == 1; });
    src.listErr = Error("остановлено");
    src.items["a"] = Item{.data = "1"};
    PagedDest d("папка", l);
    d.listing = {{"b", 1, "", T0}};
    d.waitForSource = true;
    d.endless = true;
    State s;
    // Far past the DeleteAfter of one hour: b would be due for deletion if the run got as far as a
    // plan, which gives the empty deletes below their meaning.
    s.MissingSince["b"] = T0 - 1000h;
    Options opts = at(T0);
    opts.DeleteAfter = 1h;

    std::vector<Dest*> dests = {&d};
    std::vector<State*> states = {&s};
    auto out = SyncAll(src, dests, states, opts);

    ASSERT_TRUE(out.sourceError);
    EXPECT_EQ(out.sourceError->message(), "список источника: остановлено");
    EXPECT_TRUE(out.results.empty());
    EXPECT_TRUE(out.errors.empty());
    EXPECT_TRUE(d.refused) << "the destination's listing was cut short";
    {
        // Read at once, without waiting: SyncAll has returned, so the listing must already be
        // over.
        std::lock_guard lock(l.mu);
        EXPECT_EQ(l.destsEnded, 1) << "the run returned while a destination was still being listed";
    }
    EXPECT_TRUE(d.puts.empty());
    EXPECT_TRUE(d.deletes.empty());
    EXPECT_EQ(s.MissingSince.size(), 1u);
    EXPECT_EQ(src.opens.load(), 0);
}

}  // namespace
}  // namespace sw::mirror

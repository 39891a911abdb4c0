// Earlier copies: a copy that an object changed at the source replaces is kept first, by the
// run and by the check of the copy, and a destination that cannot keep it is left as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "core/crypto.h"
#include "fakes.h"
#include "mirror/sync.h"
#include "mirror/verify.h"

namespace sw::mirror {
namespace {

using namespace fakes;

// A fixed instant for source times and run times, so no result depends on the clock of the
// machine.
const Time T0 = Time::fromUnix(1'700'000'000);

std::string md5hex(std::string_view s) { return hexLower(md5(s)); }

// A store that keeps an earlier copy by moving it aside, as the folder does, and writes down
// the order of what was done to it.
class KeepStore : public Dest, public Keeper {
public:
    // What the store holds under a key. Tests seed it with times around T0, and PutStream stamps
    // its own time on what a run writes.
    struct File {
        std::string data;
        Time mtime;
    };
    std::map<std::string, File> files;
    // All run times used here have ten digits in unix seconds, so the text order of the map is
    // also the order of the runs. The test with three changes reads its versions back in that
    // order.
    std::map<std::string, std::string> kept;  // "<run time>/<key>" → the earlier copy
    // Keys whose KeepEarlier fails before anything is moved, so the file and its bytes stay in
    // place.
    std::set<std::string> keepFails;
    // Left false, the ETag is empty and a listing offers only size and time to compare.
    bool listMD5 = false;             // list each file's MD5 as its ETag, as a bucket does
    std::vector<std::string> events;  // "keep k" and "put k", in order per key

    Result<Listing> List(std::string_view prefix) override {
        std::vector<Object> out;
        for (const auto& [k, f] : files)
            if (k.starts_with(prefix))
                out.push_back({k, static_cast<int64_t>(f.data.size()), listMD5 ? md5hex(f.data) : "", f.mtime});
        return out;
    }
    // No test here expects a deletion, so one that is tried gets an error instead of quietly
    // succeeding.
    Status Delete(std::string_view) override { return fail(Error("удаления не бывает")); }
    Status PutStream(std::string_view key, Reader& body, int64_t, std::string_view) override {
        // The body is read whole before the lock is taken: a read that fails leaves neither an
        // event nor a half-written file, and workers don't wait on each other's reads.
        auto all = readAll(body);
        if (!all) return fail(all.error());
        std::lock_guard lock(mu_);
        events.push_back("put " + std::string(key));
        // The stamp is later than every source time used with this store (the latest is T0 + 3 h).
        // A written copy therefore never looks older than its source, and a later run replaces it
        // only when the size differs.
        files[std::string(key)] = {std::move(*all), T0 + std::chrono::hours(100)};
        return {};
    }
    Result<Kept> KeepEarlier(std::string_view key, int64_t listedSize, Time runTime) override {
        std::lock_guard lock(mu_);
        // Written down before the failure check, so a refused attempt shows up too and an empty
        // list proves that keeping was not even tried.
        events.push_back("keep " + std::string(key));
        if (keepFails.contains(std::string(key))) return fail(Error("нет места"));
        auto f = files.find(std::string(key));
        // Nothing held under the key is no error: the default Kept reports that no copy was moved.
        if (f == files.end()) return Kept{};
        // The caller must hand over the size from the listing, and it has to match what is held at
        // the moment of the move.
        EXPECT_EQ(listedSize, static_cast<int64_t>(f->second.data.size()));
        kept[std::to_string(runTime.unixSeconds()) + "/" + f->first] = f->second.data;
        // The size is taken before the erase, which invalidates f. From then on the key is absent
        // until PutStream writes it again.
        Kept k{true, static_cast<int64_t>(f->second.data.size())};
        files.erase(f);
        return k;
    }
    std::string KeptWhere(Time runTime) override { return "в " + std::to_string(runTime.unixSeconds()); }

private:
    std::mutex mu_;
};

Options at(Time now) {
    Options o;
    o.Now = now;
    return o;
}

TEST(EarlierCopies, OnlyACopyThatIsReplacedIsKept) {
    struct Case {
        const char* name;
        std::optional<KeepStore::File> held;  // what the destination holds of "a"
        bool kept;
    };
    const Time later = T0 + std::chrono::seconds(1);
    // Size decides first: "old!!" has 5 bytes against 3 in "new", so it is replaced although it is
    // a second newer. With equal sizes only a later source time counts as a change.
    const Case cases[] = {
        {"size differs", KeepStore::File{"old!!", later}, true},
        {"same size, source newer", KeepStore::File{"old", T0 - std::chrono::seconds(1)}, true},
        {"same size and time", KeepStore::File{"old", T0}, false},
        {"same size, copy newer", KeepStore::File{"old", later}, false},
        {"not there yet", std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MemSource src;
        src.items["a"] = Item{.data = "new", .mtime = T0};
        KeepStore d;
        if (c.held) d.files["a"] = *c.held;
        Dest* dests[] = {&d};
        auto out = SyncAll(src, dests, {}, at(T0 + std::chrono::hours(1)));
        const Tally& r = *out.results[0];
        EXPECT_TRUE(r.Clean());
        EXPECT_EQ(r.Held, c.held ? 1 : 0);
        EXPECT_EQ(r.Changed, c.kept ? 1 : 0);
        EXPECT_EQ(r.Kept, c.kept ? 1 : 0);
        if (c.kept) {
            EXPECT_EQ(r.KeptBytes, static_cast<int64_t>(c.held->data.size()));
            EXPECT_EQ(d.kept.begin()->second, c.held->data);
            EXPECT_EQ(d.events, (std::vector<std::string>{"keep a", "put a"})) << "kept before it is written";
            EXPECT_EQ(r.KeptWhere, "в " + std::to_string((T0 + std::chrono::hours(1)).unixSeconds()));
        } else {
            EXPECT_TRUE(d.kept.empty());
            EXPECT_TRUE(r.KeptWhere.empty());
        }
    }
}

TEST(EarlierCopies, ThreeChangesLeaveThreeEarlierCopiesAndReadEachVersionOnce) {
    MemSource src;
    KeepStore folder, bucket;
    bucket.listMD5 = true;
    Dest* dests[] = {&folder, &bucket};
    // The lengths are 5, 7, 8 and 6, so neighbours always differ in size. They must, because the
    // copy's stamp of T0 + 100 h hides the newer source time.
    const std::string versions[] = {"first", "second!", "third!!!", "fourth"};
    for (int run = 0; run < 4; run++) {
        src.items["disk/u/f.txt"] = Item{.data = versions[run], .mtime = T0 + std::chrono::hours(run)};
        src.items["disk/u/same.txt"] = Item{.data = "same", .mtime = T0};
        auto out = SyncAll(src, dests, {}, at(T0 + std::chrono::hours(run) + std::chrono::minutes(30)));
        // Kept counts this run alone: the first run finds nothing to replace, and each later one
        // moves exactly one file aside at each destination.
        for (const auto& r : out.results) EXPECT_EQ(r->Kept, run == 0 ? 0 : 1);
    }
    for (KeepStore* d : {&folder, &bucket}) {
        std::vector<std::string> kept;
        for (const auto& [k, v] : d->kept) kept.push_back(v);
        EXPECT_EQ(kept, (std::vector<std::string>{"first", "second!", "third!!!"}));
        EXPECT_EQ(d->files["disk/u/f.txt"].data, "fourth");
    }
    EXPECT_EQ(src.opensOf("disk/u/f.txt"), 4) << "one read per version, whatever the destinations";
    EXPECT_EQ(src.opensOf("disk/u/same.txt"), 1);
}

TEST(EarlierCopies, ACopyThatCannotBeKeptIsNotReplaced) {
    MemSource src;
    src.items["a"] = Item{.data = "new a", .mtime = T0};
    src.items["b"] = Item{.data = "new b", .mtime = T0};
    // Both hold an old "b", but only failing holds an "a". There "a" is refused and "b" replaced,
    // giving one copied and one kept; other gets a new "a" and a replaced "b", giving two copied.
    KeepStore failing, other;
    failing.files["a"] = {"old a", T0 - std::chrono::hours(1)};
    failing.files["b"] = {"old b", T0 - std::chrono::hours(1)};
    failing.keepFails = {"a"};
    other.files["b"] = {"old b", T0 - std::chrono::hours(1)};
    Dest* dests[] = {&failing, &other};
    auto out = SyncAll(src, dests, {}, at(T0 + std::chrono::hours(1)));

    const Tally& f = *out.results[0];
    // ASSERT rather than EXPECT, since the next line indexes the first error.
    ASSERT_EQ(f.Errors.size(), 1u);
    EXPECT_EQ(f.Errors[0].message(), "a: прежняя версия не сохранилась, копия не заменена: нет места");
    EXPECT_EQ(failing.files["a"].data, "old a") << "the copy stays as it was";
    EXPECT_EQ(failing.files["b"].data, "new b");
    EXPECT_EQ(f.Copied, 1);
    EXPECT_EQ(f.Kept, 1);
    EXPECT_EQ(other.files["a"].data, "new a") << "the other destination is still written";
    EXPECT_EQ(out.results[1]->Copied, 2);
}

TEST(EarlierCopies, NoDestinationLeftMeansTheSourceIsNotOpened) {
    MemSource src;
    src.items["a"] = Item{.data = "new", .mtime = T0};
    KeepStore d;
    // Four bytes against three at the same time: the size alone makes this a change.
    d.files["a"] = {"old!", T0};
    d.keepFails = {"a"};
    std::vector<int64_t> finished;
    Options opts = at(T0 + std::chrono::hours(1));
    opts.ProgressEvery = 1;
    // The values passed don't matter, only the number of calls, which the size of finished gives.
    opts.Progress = [&](int64_t, int64_t, int64_t, int64_t) { finished.push_back(1); };
    Dest* dests[] = {&d};
    auto out = SyncAll(src, dests, {}, opts);
    EXPECT_EQ(src.opens.load(), 0);
    EXPECT_EQ(out.results[0]->Errors.size(), 1u);
    EXPECT_EQ(finished.size(), 1u) << "the object is still counted as finished";
}

// After a stop the source refuses every Open: nothing is moved aside for objects the run will
// not get, in the copy as in the check.
TEST(EarlierCopies, AStoppedSourceKeepsNothing) {
    class Stopped final : public MemSource, public Refusing {
    public:
        // Open fails as well, so the run still reports one error for "a", while KeepEarlier must
        // not be reached.
        bool RefusesOpen() override { return true; }
        Result<Opened> Open(std::string_view) override { return fail(Error("остановлено")); }
    };
    Stopped src;
    src.items["a"] = Item{.data = "new", .mtime = T0};
    KeepStore d;
    d.files["a"] = {"old!", T0 - std::chrono::hours(1)};
    Dest* dests[] = {&d};
    auto out = SyncAll(src, dests, {}, at(T0));
    EXPECT_EQ(out.results[0]->Errors.size(), 1u);
    EXPECT_EQ(out.results[0]->Kept, 0);
    EXPECT_TRUE(d.events.empty());
    EXPECT_EQ(d.files["a"].data, "old!");
}

TEST(EarlierCopies, DryRunCountsWhatChangedAndKeepsNothing) {
    MemSource src;
    KeepStore d;
    for (int i = 0; i < 4; i++) {
        std::string k = "k" + std::to_string(i);
        src.items[k] = Item{.data = "new", .mtime = T0};
        // k0 and k1 differ in size (4 bytes against 3), while k2 and k3 match in size and time:
        // four held, two changed.
        d.files[k] = {i < 2 ? "old!" : "new", T0};
    }
    Options opts = at(T0);
    opts.DryRun = true;
    Dest* dests[] = {&d};
    auto out = SyncAll(src, dests, {}, opts);
    EXPECT_EQ(out.results[0]->Held, 4);
    EXPECT_EQ(out.results[0]->Changed, 2);
    EXPECT_EQ(out.results[0]->Kept, 0);
    EXPECT_TRUE(d.events.empty());
}

TEST(EarlierCopies, MuchChangedAtOnce) {
    struct Case {
        int64_t changed, held;
        bool much;
    };
    // The cases fit a floor of 50 changes together with more than a quarter of what is held: 50 of
    // 199 passes (4 × 50 = 200), 50 of 200 is exactly a quarter and doesn't, and 49 of 100 stays
    // under the floor.
    const Case cases[] = {{50, 199, true}, {50, 200, false}, {49, 100, false}, {51, 200, true}, {0, 0, false}};
    for (const Case& c : cases) EXPECT_EQ(muchChanged(c.changed, c.held), c.much) << c.changed << " of " << c.held;
}

// The check of the copy: a file source listing MD5s, and a copy that differs in one object.
class MD5Source final : public Source {
public:
    std::map<std::string, std::string> items;
    std::atomic<int> opens = 0;  // the mends open objects from several workers at once
    Result<Listing> List(std::string_view) override {
        std::vector<Object> out;
        // Every object carries T0, like the copies seeded in the test below, so time never tells
        // them apart.
        for (const auto& [k, v] : items) out.push_back({k, static_cast<int64_t>(v.size()), md5hex(v), T0});
        return out;
    }
    Result<Opened> Open(std::string_view key) override {
        opens++;
        // An unknown key throws from at(), so a test may only lead to opens of keys it has listed.
        const std::string& v = items.at(std::string(key));
        return Opened{std::make_unique<StringReader>(v), static_cast<int64_t>(v.size()), ""};
    }
};

TEST(EarlierCopies, TheCheckKeepsTheCopyItMends) {
    MD5Source src;
    src.items = {{"differs", "good"}, {"equal", "same"}, {"missing", "gone"}, {"unkept", "also"}};
    KeepStore d;
    d.listMD5 = true;
    d.files["differs"] = {"damaged", T0};
    d.files["equal"] = {"same", T0};
    // "oops" and "also" are both 4 bytes at T0, so the MD5 is the only listed difference; without
    // listMD5 the listings would agree.
    d.files["unkept"] = {"oops", T0};
    d.keepFails = {"unkept"};
    CheckOptions opts;
    opts.Now = T0 + std::chrono::hours(2);
    Dest* dests[] = {&d};
    auto out = CheckAll(src, dests, opts);
    const CheckTally& t = *out.results[0];
    EXPECT_EQ(t.Mended, (std::vector<std::string>{"differs"}));
    EXPECT_EQ(t.Added, (std::vector<std::string>{"missing"}));
    EXPECT_EQ(t.Kept, 1);
    // The 7 bytes of "damaged", the copy moved aside, not the 4 of "good" that took its place.
    EXPECT_EQ(t.KeptBytes, 7);
    EXPECT_EQ(d.kept,
              (std::map<std::string, std::string>{{std::to_string(opts.Now.unixSeconds()) + "/differs", "damaged"}}));
    EXPECT_EQ(t.KeptWhere, "в " + std::to_string(opts.Now.unixSeconds()));
    ASSERT_EQ(t.Errors.size(), 1u);
    EXPECT_EQ(t.Errors[0].message(), "unkept: прежняя версия не сохранилась, копия не заменена: нет места");
    EXPECT_EQ(d.files["unkept"].data, "oops") << "a copy that cannot be kept is left as it is";
    // The two opens are "differs" and "missing"; "equal" matches by MD5 and needs none.
    EXPECT_EQ(src.opens.load(), 2) << "what could not be kept is not read from the source either";
}

}  // namespace
}  // namespace sw::mirror

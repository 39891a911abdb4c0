// Device flushes shared by the writes made at the same moment: a lone write flushes at once,
// writes that queue behind a flush under way share the next one, every write returns only after
// a flush that began after it was asked for, and a failed flush fails exactly the writes it
// covered. The flush itself is scripted here; the folder store's writes through it are tested
// against a drive that counts its flushes.
#include "localfs/flush_group.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "localfs/walk.h"

namespace sw::localfs {
namespace {

using namespace std::chrono_literals;

// A flush the test holds until it lets it go, numbering each in the order it began.
class HeldFlush {
public:
    int operator()(int) {
        std::unique_lock lock(mu_);
        const int n = ++begun_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !holding_; });
        finished_.push_back(n);
        return failing_ == n ? EIO : 0;
    }
    void hold() {
        std::lock_guard lock(mu_);
        holding_ = true;
    }
    void release() {
        std::lock_guard lock(mu_);
        holding_ = false;
        cv_.notify_all();
    }
    void waitBegun(int n) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return begun_ >= n; });
    }
    int begun() {
        std::lock_guard lock(mu_);
        return begun_;
    }
    std::vector<int> finished() {
        std::lock_guard lock(mu_);
        return finished_;
    }
    void fail(int n) {
        std::lock_guard lock(mu_);
        failing_ = n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int begun_ = 0;
    bool holding_ = false;
    int failing_ = 0;
    std::vector<int> finished_;
};

void waitUntil(const std::function<bool()>& ok) {
    while (!ok()) std::this_thread::sleep_for(1ms);
}

TEST(FlushGroup, ALoneWriteFlushesAtOnce) {
    HeldFlush f;
    FlushGroup g([&](int fd) { return f(fd); });
    for (int i = 1; i <= 3; i++) {
        EXPECT_EQ(g.flush(0), 0);
        EXPECT_EQ(g.flushes(), i);
    }
}

// While one flush runs, fifteen more writers ask: the one under way may have begun before their
// data, so none of them returns with it; one more flush serves all fifteen.
TEST(FlushGroup, WritesQueuedBehindAFlushShareTheNext) {
    HeldFlush f;
    FlushGroup g([&](int fd) { return f(fd); });
    f.hold();
    std::vector<int> results(16, -1);
    std::vector<int> begunBefore(16, 0);  // flushes begun before each writer asked
    std::vector<sw::Thread> writers;
    writers.emplace_back([&] { results[0] = g.flush(0); });
    f.waitBegun(1);
    for (int i = 1; i < 16; i++) {
        begunBefore[size_t(i)] = f.begun();
        writers.emplace_back([&, i] { results[size_t(i)] = g.flush(0); });
    }
    waitUntil([&] { return g.waiting() == 16; });
    f.release();
    writers.clear();  // joins
    EXPECT_EQ(g.flushes(), 2);
    EXPECT_EQ(f.finished(), (std::vector<int>{1, 2}));
    for (int i = 0; i < 16; i++) EXPECT_EQ(results[size_t(i)], 0) << i;
    for (int i = 1; i < 16; i++) EXPECT_GE(begunBefore[size_t(i)], 1) << "asked while the first flush ran";
}

// The second flush fails: the writers it covered get its error, the first one does not.
TEST(FlushGroup, AFailedFlushFailsTheWritesItCovered) {
    HeldFlush f;
    FlushGroup g([&](int fd) { return f(fd); });
    f.fail(2);
    f.hold();
    std::vector<int> results(4, -1);
    std::vector<sw::Thread> writers;
    writers.emplace_back([&] { results[0] = g.flush(0); });
    f.waitBegun(1);
    for (int i = 1; i < 4; i++) writers.emplace_back([&, i] { results[size_t(i)] = g.flush(0); });
    waitUntil([&] { return g.waiting() == 4; });
    f.release();
    writers.clear();
    EXPECT_EQ(results, (std::vector<int>{0, EIO, EIO, EIO}));
    EXPECT_EQ(g.flush(0), 0) << "a later write gets a flush of its own";
}

// A write that is ordering its data and renaming when the flush would begin is waited for and
// covered by that same flush; one that gives up (its arrival dropped) is not waited for.
TEST(FlushGroup, AFlushWaitsForWritesAlreadyOnTheirWay) {
    for (bool givesUp : {false, true}) {
        SCOPED_TRACE(givesUp ? "the arriving write fails" : "the arriving write asks");
        HeldFlush f;
        FlushGroup g([&](int fd) { return f(fd); });
        std::optional<FlushGroup::Arrival> onItsWay(g.arriving());
        int first = -1;
        sw::Thread writer([&] { first = g.flush(0, g.arriving()); });
        waitUntil([&] { return g.waiting() == 1; });
        EXPECT_EQ(f.begun(), 0) << "the flush began while a write was on its way";
        if (givesUp) {
            onItsWay.reset();
        } else {
            EXPECT_EQ(g.flush(0, std::move(*onItsWay)), 0);
        }
        writer = {};
        EXPECT_EQ(first, 0);
        EXPECT_EQ(g.flushes(), 1) << "one flush for both";
    }
}

// Writes with a last step before their flush (their rename) have it made one at a time, while
// the flush under way runs, and always before the flush that covers them begins; a step that
// fails wakes its writer at once, with nothing flushed for it, and the others are covered as usual.
TEST(FlushGroup, StepsAreMadeOneAtATimeBeforeTheFlushThatCoversThem) {
    HeldFlush f;
    FlushGroup g([&](int fd) { return f(fd); });
    f.hold();
    std::vector<sw::Thread> writers;
    writers.emplace_back([&] { EXPECT_EQ(g.flush(0), 0); });
    f.waitBegun(1);
    constexpr int n = 6;
    std::vector<FlushGroup::Arrival> arrivals;
    for (int i = 0; i < n; i++) arrivals.push_back(g.arriving());
    std::atomic<int> inside{0}, most{0}, made{0};
    std::atomic<bool> failedBack{false};
    std::vector<int> begunBefore(n, -1), stepResults(n, -1), results(n, -1);
    for (int i = 0; i < n; i++) {
        writers.emplace_back([&, i] {
            const std::function<int()> step = [&, i] {
                const int now = ++inside;
                most = std::max(most.load(), now);
                begunBefore[size_t(i)] = f.begun();
                std::this_thread::sleep_for(1ms);  // long enough for the others to come meanwhile
                --inside;
                made++;
                return i == 1 ? EEXIST : 0;
            };
            results[size_t(i)] = g.flush(0, std::move(arrivals[size_t(i)]), step, stepResults[size_t(i)]);
            if (i == 1) failedBack = true;
        });
    }
    waitUntil([&] { return made == n && failedBack; });  // all while the first flush is held
    f.release();
    writers.clear();
    std::vector<int> want(n, 0);
    want[1] = EEXIST;
    EXPECT_EQ(stepResults, want);
    EXPECT_EQ(results, std::vector<int>(n, 0));
    EXPECT_EQ(begunBefore, std::vector<int>(n, 1)) << "each step before the second flush began";
    EXPECT_EQ(most, 1) << "steps made at the same time";
    EXPECT_EQ(g.flushes(), 2);
    EXPECT_EQ(g.waiting(), 0u);
}

// Writers of every kind at once, many times over: without a step, with a step that is made or
// fails, and giving up on the way. Whoever makes the steps or the flush, a write whose step was
// made returns only once a flush that began after it has ended, each learns its own step's
// result, and nobody is left waiting. A flush begins only after the one before it ended, so the
// beginning of the last one ended tells whether any began after a given moment.
TEST(FlushGroup, EveryWriteOfABurstReturnsAfterAFlushThatBeganAfterItsStep) {
    for (int round = 0; round < 8; round++) {
        std::atomic<uint64_t> clock{0}, lastEndedBegan{0};
        std::atomic<int> early{0}, wrongResult{0};
        FlushGroup g([&](int) {
            const uint64_t began = ++clock;
            if (began % 3 == 0) std::this_thread::yield();
            lastEndedBegan = began;
            return 0;
        });
        std::vector<sw::Thread> writers;
        for (int t = 0; t < 16; t++) {
            writers.emplace_back([&, t] {
                std::minstd_rand rng(unsigned(round * 16 + t + 1));
                for (int k = 0; k < 2000; k++) {
                    FlushGroup::Arrival arrival = g.arriving();
                    if (rng() % 2 != 0) std::this_thread::yield();
                    switch (rng() % 4) {
                        case 0: {
                            const uint64_t asked = ++clock;
                            EXPECT_EQ(g.flush(0, std::move(arrival)), 0);
                            if (lastEndedBegan <= asked) early++;
                            break;
                        }
                        case 1:
                            arrival = {};  // gave up on the way
                            break;
                        default: {
                            const bool fails = rng() % 5 == 0;
                            uint64_t made = 0;
                            const std::function<int()> step = [&] {
                                made = ++clock;
                                return fails ? EEXIST : 0;
                            };
                            int stepResult = -1;
                            EXPECT_EQ(g.flush(0, std::move(arrival), step, stepResult), 0);
                            if (stepResult != (fails ? EEXIST : 0)) wrongResult++;
                            if (!fails && lastEndedBegan <= made) early++;
                        }
                    }
                }
            });
        }
        writers.clear();  // joins: a writer never woken hangs here
        EXPECT_EQ(early, 0) << "writes returned before a flush that began after their step";
        EXPECT_EQ(wrongResult, 0) << "writes got another's step result";
        EXPECT_EQ(g.waiting(), 0u);
    }
}

// Where a file system keeps flushes per file, writes into one folder share that folder's
// flush, reached through any descriptor of it, and a write into another folder never waits
// for it; a failed flush of a folder fails the writes into it that it covered, and no other.
TEST(FlushGroup, WritesIntoOneFolderShareItsFlushAndNoOtherOne) {
    namespace fs = std::filesystem;
    const fs::path tmp = fs::temp_directory_path() / ("flush_group_test." + std::to_string(::getpid()));
    fs::create_directories(tmp / "a");
    fs::create_directories(tmp / "b");
    auto open = [](const fs::path& p) { return Fd(::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); };
    const Fd a1 = open(tmp / "a"), a2 = open(tmp / "b/../a"), b = open(tmp / "b");
    ASSERT_TRUE(a1 && a2 && b);

    HeldFlush f;
    FlushGroup g({}, [&](int fd) { return f(fd); });
    f.fail(3);  // the second flush of a
    f.hold();
    std::vector<sw::Thread> writers;
    int first = -1, other = -1;
    writers.emplace_back([&] { first = g.flushFolder(a1.get(), g.arrivingIn(a1.get())); });
    f.waitBegun(1);
    // On their way while a's first flush runs, which may have begun before their renames.
    constexpr int late = 8;
    std::vector<FlushGroup::Arrival> arrivals;
    for (int i = 0; i < late; i++) arrivals.push_back(g.arrivingIn(a2.get()));
    std::vector<int> results(late, -1);
    for (int i = 0; i < late; i++)
        writers.emplace_back([&, i] { results[size_t(i)] = g.flushFolder(a2.get(), std::move(arrivals[size_t(i)])); });
    writers.emplace_back([&] { other = g.flushFolder(b.get(), g.arrivingIn(b.get())); });
    f.waitBegun(2);  // b's, while a's is still held
    f.release();
    writers.clear();
    EXPECT_EQ(first, 0);
    EXPECT_EQ(other, 0);
    EXPECT_EQ(results, std::vector<int>(late, EIO));
    EXPECT_EQ(g.folderFlushes(), 3) << "one more flush of a for all the late writes";
    EXPECT_EQ(g.flushes(), 0) << "nothing flushed the whole file system";
    EXPECT_EQ(g.flushFolder(a1.get(), g.arrivingIn(a1.get())), 0) << "a later write gets a flush of its own";
    fs::remove_all(tmp);
}

}  // namespace
}  // namespace sw::localfs

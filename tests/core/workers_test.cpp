// The worker pool: every index worked on exactly once, whatever number of threads the system
// lets it start, and none handed out after a stop.
#include "core/workers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <vector>

namespace sw {
namespace {

// A spawner that starts the first `allowed` threads and then fails as a system out of threads does.
SpawnThread failingAfter(int allowed, std::atomic<int>& started) {
    return [allowed, &started](std::function<void()> fn) {
        if (started.load() >= allowed)
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        started++;
        return Thread(std::move(fn));
    };
}

TEST(Workers, EveryIndexOnceWhateverThreadsStart) {
    struct Case {
        size_t n, workers;
        int allowed;  // threads the system lets start
    };
    for (const Case c :
         {Case{1000, 8, 100}, Case{1000, 8, 3}, Case{1000, 8, 0}, Case{3, 8, 100}, Case{0, 4, 100}, Case{5, 0, 100}}) {
        SCOPED_TRACE(testing::Message() << "n=" << c.n << " workers=" << c.workers << " allowed=" << c.allowed);
        std::vector<std::atomic<int>> hits(c.n);
        std::atomic<int> started{0};
        std::atomic<int> onCaller{0};
        const auto caller = std::this_thread::get_id();
        const size_t done = forEachIndex(
            c.n, c.workers,
            [&](size_t i) {
                hits[i]++;
                if (std::this_thread::get_id() == caller) onCaller++;
            },
            {}, failingAfter(c.allowed, started));
        const size_t expectThreads = std::min({std::max<size_t>(c.workers, 1), c.n, size_t(c.allowed)});
        EXPECT_EQ(size_t(started.load()), expectThreads);
        // No thread at all: the caller does the work itself rather than leave it undone.
        EXPECT_EQ(onCaller.load(), c.allowed == 0 ? int(c.n) : 0);
        EXPECT_EQ(done, c.n);
        for (size_t i = 0; i < c.n; i++) EXPECT_EQ(hits[i].load(), 1) << i;
    }
}

TEST(Workers, NothingHandedOutAfterStop) {
    for (const size_t workers : {size_t(1), size_t(4)}) {
        std::atomic<int> asked{0};
        std::mutex mu;
        std::set<size_t> seen;
        const size_t done = forEachIndex(
            100, workers,
            [&](size_t i) {
                std::lock_guard lock(mu);
                seen.insert(i);
            },
            [&] { return asked++ >= 10; });
        // The first ten asks found no stop, so exactly the first ten indices ran.
        EXPECT_EQ(done, 10u);
        std::set<size_t> first;
        for (size_t i = 0; i < 10; i++) first.insert(i);
        EXPECT_EQ(seen, first);
    }
}

}  // namespace
}  // namespace sw

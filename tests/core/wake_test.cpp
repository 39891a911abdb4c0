// One thread's wait for another's word: a waiter returns only once its own wake was signalled,
// in whatever order the wakes come and whether it slept first or not, and it may destroy its
// wake the moment it returns, while the signalling thread is still inside signal().
#include "core/wake.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "core/thread.h"

namespace sw {
namespace {

TEST(Wake, AWaiterReturnsOnlyOnItsOwnSignalAndMayDestroyItsWakeAtOnce) {
    constexpr size_t n = 32;
    for (int round = 0; round < 200; round++) {
        std::vector<std::unique_ptr<Wake>> wakes;
        for (size_t i = 0; i < n; i++) wakes.push_back(std::make_unique<Wake>());
        std::vector<std::atomic<bool>> told(n), back(n);
        std::vector<Thread> waiters;
        for (size_t i = 0; i < n; i++) {
            waiters.emplace_back([&, i] {
                wakes[i]->wait();
                EXPECT_TRUE(told[i].load()) << i << " returned before its signal";
                wakes[i].reset();  // gone while its signaller may still be in signal()
                back[i] = true;
            });
        }
        // Last asked first: each signal must reach its own waiter, never a neighbour sharing a word.
        for (size_t i = n; i-- > 0;) {
            Wake* w = wakes[i].get();
            told[i] = true;
            w->signal();
        }
        waiters.clear();  // joins: a lost wake-up hangs here
        EXPECT_TRUE(std::all_of(back.begin(), back.end(), [](const std::atomic<bool>& b) { return b.load(); }));
    }
}

}  // namespace
}  // namespace sw

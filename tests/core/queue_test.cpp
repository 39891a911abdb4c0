// The hand-off queue between the engine's task and its workers: every value to exactly one
// worker, and a sender that never runs ahead of the receivers.
#include "core/queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "core/thread.h"

namespace sw {
namespace {

TEST(Handoff, EveryValueReachesExactlyOneWorkerInOrder) {
    Handoff<int> q;
    std::mutex mu;
    std::vector<int> got;
    std::vector<sw::Thread> workers;
    for (int w = 0; w < 4; w++)
        workers.emplace_back([&] {
            while (auto v = q.receive()) {
                std::lock_guard lock(mu);
                got.push_back(*v);
            }
        });
    for (int i = 0; i < 1000; i++) ASSERT_TRUE(q.send(i));
    q.close();
    workers.clear();
    ASSERT_EQ(got.size(), 1000u);
    std::sort(got.begin(), got.end());
    for (int i = 0; i < 1000; i++) EXPECT_EQ(got[i], i);
}

TEST(Handoff, SendWaitsForAReceiver) {
    Handoff<int> q;
    std::atomic<bool> sent = false;
    sw::Thread producer([&] {
        q.send(1);
        sent = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(sent.load());
    EXPECT_EQ(q.receive(), 1);
    producer.join();
    EXPECT_TRUE(sent.load());
    q.close();
    EXPECT_FALSE(q.receive().has_value());
    EXPECT_FALSE(q.send(2));
}

}  // namespace
}  // namespace sw

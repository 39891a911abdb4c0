// The shared watchdog thread: each timer fires on its own end, a sooner end wakes the thread,
// stopped or reset timers never fire, and a manual clock moves their ends.
#include "net/watchdog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/clock.h"
#include "core/thread.h"

namespace sw::net {
namespace {

using namespace std::chrono_literals;

// Polls until tok is cancelled; gives up after a long bound that only a lost wake-up reaches.
bool firesWithin(const std::shared_ptr<CancelToken>& tok, std::chrono::milliseconds bound) {
    auto end = std::chrono::steady_clock::now() + bound;
    while (!tok->cancelled()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(Watchdog, TimersShareOneThreadYetFireOnTheirOwnEnds) {
    auto slow = CancelToken::make(), quick = CancelToken::make(), closer = CancelToken::make(),
         stopped = CancelToken::make(), fed = CancelToken::make();
    Watchdog slowDog(slow, 1h);
    Watchdog quickDog(quick, 10ms);
    // Starts far off, then brought close: the sleeping thread must wake for it.
    Watchdog closerDog(closer, 1h);
    Watchdog stoppedDog(stopped, 10ms);
    stoppedDog.stop();
    Watchdog fedDog(fed, 1s);

    closerDog.reset(10ms);
    EXPECT_TRUE(firesWithin(quick, 10s));
    EXPECT_TRUE(firesWithin(closer, 10s));
    // Fed more often than its limit, across several of its limits.
    for (int i = 0; i < 100; ++i) {
        fedDog.reset(1s);
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_FALSE(fed->cancelled());
    EXPECT_FALSE(slow->cancelled());
    EXPECT_FALSE(stopped->cancelled());
    // Once fired it stays fired: a reset does not revive it.
    quickDog.reset(1h);
    EXPECT_TRUE(quick->cancelled());
}

TEST(Watchdog, TimersComeAndGoFromManyThreads) {
    std::vector<sw::Thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([] {
            for (int i = 0; i < 200; ++i) {
                auto tok = CancelToken::make();
                Watchdog dog(tok, i % 2 ? 1h : 0ms);
                dog.reset(i % 3 ? 1h : 1ms);
            }
        });
    workers.clear();
    // A timer made after all the others were gone still fires.
    auto tok = CancelToken::make();
    Watchdog dog(tok, 1ms);
    EXPECT_TRUE(firesWithin(tok, 10s));
}

// Whether tok has fired once the thread has seen the clock's reading now: a timer made now with
// no time left fires in the same look, after every timer made before it.
bool firedBy(const std::shared_ptr<CancelToken>& tok, ManualClock& clock) {
    auto seen = CancelToken::make();
    Watchdog probe(seen, 0ms, clock);
    EXPECT_TRUE(firesWithin(seen, 10s)) << "the thread never looked";
    return tok->cancelled();
}

TEST(Watchdog, FiresWhenAManualClockPassesItsEnd) {
    ManualClock clock;
    auto tok = CancelToken::make(), realTok = CancelToken::make();
    Watchdog dog(tok, 30s, clock);
    Watchdog onRealTime(realTok, 10min);  // another clock, another thread: untouched

    clock.Advance(30s - 1ns);
    EXPECT_FALSE(firedBy(tok, clock));
    dog.reset(30s);  // its end is now a whole limit away again
    clock.Advance(30s - 1ns);
    EXPECT_FALSE(firedBy(tok, clock));
    // The thread waits for its far end; only the clock's advance can wake it.
    sw::Thread later([&] {
        std::this_thread::sleep_for(20ms);
        clock.Advance(1ns);
    });
    EXPECT_TRUE(firesWithin(tok, 10s));
    EXPECT_FALSE(realTok->cancelled());
}

}  // namespace
}  // namespace sw::net

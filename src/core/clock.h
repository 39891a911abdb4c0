// The clock and the sleep behind one small seam: retries, pauses, deadlines and the window's
// periods ask it, and tests replace it so that nothing waits for real seconds.
#pragma once

#include <functional>
#include <vector>

#include "core/mutex.h"
#include "core/time.h"

namespace sw {

class Clock {
public:
    virtual ~Clock() = default;
    // Wall time: what users see and what is compared with stored times.
    virtual Time Now() = 0;
    // Time on a clock that never jumps, from an arbitrary origin: only differences mean
    // anything. Deadlines and ages are measured on it, so a changed wall clock moves none.
    virtual Duration Steady() = 0;
    // Waits d, or less when stop turns true (it is asked at least every 100 ms). Returns false
    // when the wait was cut short by stop.
    virtual bool Sleep(Duration d, const std::function<bool()>& stop = {}) = 0;
    // Waits on cv, mu held, until cv is notified or Steady() reaches deadline; false once the
    // deadline has passed. It may return early: callers loop on their own condition.
    virtual bool WaitUntil(Mutex& mu, CondVar& cv, Duration deadline) REQUIRES(mu) = 0;
    // How long a wait the clock cannot wake (a poll on a socket) may block when its deadline is
    // left away; the waiter then asks Steady() again.
    virtual Duration BlockFor(Duration left) { return left; }
};

// The system's clock; sleeps really.
Clock& realClock();

// A clock for tests: time moves only when Advance is called or a Sleep is asked for, which
// moves it at once by the whole wait; an Advance wakes whoever waits until a deadline on it.
// Safe to use from several threads.
class ManualClock : public Clock {
public:
    explicit ManualClock(Time start = Time::fromUnix(1'700'000'000)) : now_(start) {}
    Time Now() override EXCLUDES(mu_);
    // Moves together with Now: by every Advance and every Sleep.
    Duration Steady() override EXCLUDES(mu_);
    bool Sleep(Duration d, const std::function<bool()>& stop = {}) override EXCLUDES(mu_);
    bool WaitUntil(Mutex& mu, CondVar& cv, Duration deadline) override REQUIRES(mu) EXCLUDES(mu_);
    // Blocks only briefly, so that a poll sees an Advance soon.
    Duration BlockFor(Duration left) override;
    void Advance(Duration d) EXCLUDES(mu_);
    // Sum of every Sleep asked for so far.
    Duration Slept() EXCLUDES(mu_);
    // Every Sleep asked for so far, in order (those a stop refused are left out).
    std::vector<Duration> Sleeps() EXCLUDES(mu_);

private:
    Mutex mu_;
    Time now_ GUARDED_BY(mu_);
    Duration steady_ GUARDED_BY(mu_){0};
    Duration slept_ GUARDED_BY(mu_){0};
    std::vector<Duration> sleeps_ GUARDED_BY(mu_);
    std::vector<CondVar*> waiters_ GUARDED_BY(mu_);  // one entry per waiting thread
};

}  // namespace sw

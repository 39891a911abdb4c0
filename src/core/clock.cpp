#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sw {

namespace {

class systemClock : public Clock {
public:
    Time Now() override { return Time::now(); }
    Duration Steady() override {
        return std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch());
    }
    bool Sleep(Duration d, const std::function<bool()>& stop) override {
        using namespace std::chrono_literals;
        const auto until = std::chrono::steady_clock::now() + d;
        for (;;) {
            if (stop && stop()) return false;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return true;
            // Without a stop there is nothing to look at in between.
            std::this_thread::sleep_for(stop ? std::min<Duration>(until - now, 100ms) : until - now);
        }
    }
    bool WaitUntil(Mutex& mu, CondVar& cv, Duration deadline) override REQUIRES(mu) {
        using steady = std::chrono::steady_clock;
        // A deadline beyond what the clock can hold waits without end.
        const auto until = deadline >= steady::time_point::max().time_since_epoch()
                               ? steady::time_point::max()
                               : steady::time_point(std::chrono::duration_cast<steady::duration>(deadline));
        return cv.waitUntil(mu, until);
    }
};

// The longest a waiter on a manual clock blocks without looking at it again: Advance wakes
// waiters without their locks, so a wake that comes between a waiter's look and its wait is
// missed, and this bounds how late it comes instead.
constexpr Duration manualSlice = std::chrono::milliseconds(5);

}  // namespace

Clock& realClock() {
    static systemClock c;
    return c;
}

Time ManualClock::Now() {
    MutexLock l(mu_);
    return now_;
}

Duration ManualClock::Steady() {
    MutexLock l(mu_);
    return steady_;
}

bool ManualClock::Sleep(Duration d, const std::function<bool()>& stop) {
    if (stop && stop()) return false;
    MutexLock l(mu_);
    sleeps_.push_back(d);
    if (d > Duration::zero()) {
        now_ = now_ + d;
        steady_ += d;
        slept_ += d;
        for (CondVar* cv : waiters_) cv->notify_all();
    }
    return true;
}

bool ManualClock::WaitUntil(Mutex& mu, CondVar& cv, Duration deadline) {
    {
        MutexLock l(mu_);
        if (steady_ >= deadline) return false;
        waiters_.push_back(&cv);
    }
    cv.waitFor(mu, manualSlice);
    MutexLock l(mu_);
    waiters_.erase(std::find(waiters_.begin(), waiters_.end(), &cv));
    return steady_ < deadline;
}

Duration ManualClock::BlockFor(Duration left) { return std::min(left, manualSlice); }

void ManualClock::Advance(Duration d) {
    MutexLock l(mu_);
    now_ = now_ + d;
    steady_ += d;
    // Under mu_, so that no waiter leaves (and no condition variable goes away) meanwhile.
    for (CondVar* cv : waiters_) cv->notify_all();
}

Duration ManualClock::Slept() {
    MutexLock l(mu_);
    return slept_;
}

std::vector<Duration> ManualClock::Sleeps() {
    MutexLock l(mu_);
    return sleeps_;
}

}  // namespace sw

#include "core/clock.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace sw {

namespace {

class SystemClock : public Clock {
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
};

}  // namespace

Clock& realClock() {
    static SystemClock c;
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
    }
    return true;
}

void ManualClock::Advance(Duration d) {
    MutexLock l(mu_);
    now_ = now_ + d;
    steady_ += d;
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

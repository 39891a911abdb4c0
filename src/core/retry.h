// Asking again after a failure, the one way the program does it: the waits grow as k*k times a
// base delay (1, 4, 9, 16...), they run on a clock that tests replace, and a stop cuts a wait
// short. A server that says when to come back (Retry-After) is taken at its word, within the
// same bounds: never longer than the longest usual wait, never past the usual waits' sum.
#pragma once

#include <algorithm>
#include <functional>
#include <optional>
#include <type_traits>

#include "core/clock.h"
#include "core/time.h"
#include "core/wait_gauge.h"

namespace sw {

// The waits between the tries of one request, in order.
class RetryWaits {
public:
    RetryWaits(int attempts, Duration delay)
        : left_(std::max(attempts - 1, 0)), delay_(delay), longest_(delay * (left_ * left_)) {
        budget_ = delay * (left_ * (left_ + 1) * (2 * left_ + 1) / 6);  // 1 + 4 + ... + left^2
    }
    // The wait before the next try, given what the server asked for; none once the tries are
    // used up.
    std::optional<Duration> next(std::optional<Duration> asked) {
        if (left_ == 0) return std::nullopt;
        --left_;
        ++k_;
        Duration wait = asked ? std::clamp(*asked, Duration::zero(), longest_) : delay_ * (k_ * k_);
        wait = std::min(wait, budget_);
        budget_ -= wait;
        return wait;
    }

private:
    int left_;
    int k_ = 0;
    Duration delay_, longest_, budget_{};
};

struct Backoff {
    int attempts = 1;              // tries in all, the first one included
    Duration delay{};              // before try k+1 the wait is k*k*delay
    Clock* clock = nullptr;        // null: the real clock
    std::function<bool()> stop{};  // once it says true, no further try is made
    // Set by each try: the wait its server asked for, none when it named none.
    const std::optional<Duration>* asked = nullptr;
    WaitGauge* gauge = nullptr;  // counts the waits; optional
};

// Calls once() until it succeeds, fails with an error that again(error) does not accept, or the
// tries run out. Returns the result of the last try made; a wait cut short by the stop ends the
// tries with the failure before it.
template <class Once, class Again>
std::invoke_result_t<Once&> retry(const Backoff& b, Once&& once, Again&& again) {
    auto res = once();
    Clock& clock = b.clock != nullptr ? *b.clock : realClock();
    RetryWaits waits(b.attempts, b.delay);
    while (!res && again(res.error())) {
        auto wait = waits.next(b.asked ? *b.asked : std::nullopt);
        if (!wait) break;
        bool slept;
        {
            WaitGauge::Scope waiting(b.gauge);
            slept = clock.Sleep(*wait, b.stop);
        }
        if (!slept) break;
        res = once();
    }
    return res;
}

}  // namespace sw

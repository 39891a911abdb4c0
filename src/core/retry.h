// Asking again after a failure, the one way the program does it: the waits grow as k*k times a
// base delay (1, 4, 9, 16...), they run on a clock that tests replace, and a stop cuts a wait
// short.
#pragma once

#include <functional>
#include <type_traits>

#include "core/clock.h"
#include "core/time.h"

namespace sw {

struct Backoff {
    int attempts = 1;              // tries in all, the first one included
    Duration delay{};              // before try k+1 the wait is k*k*delay
    Clock* clock = nullptr;        // null: the real clock
    std::function<bool()> stop{};  // once it says true, no further try is made
};

// Calls once() until it succeeds, fails with an error that again(error) does not accept, or the
// tries run out. Returns the result of the last try made; a wait cut short by the stop ends the
// tries with the failure before it.
template <class Once, class Again>
std::invoke_result_t<Once&> retry(const Backoff& b, Once&& once, Again&& again) {
    auto res = once();
    Clock& clock = b.clock != nullptr ? *b.clock : realClock();
    for (int k = 1; k < b.attempts && !res && again(res.error()); ++k) {
        if (!clock.Sleep(b.delay * (k * k), b.stop)) break;
        res = once();
    }
    return res;
}

}  // namespace sw

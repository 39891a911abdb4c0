// The worker pool: a fixed number of threads that each take the next index of a list until it
// runs out, so handing out work costs no wake-up and no queue. Every "several at once" of the
// program (the copy, the check, the photo lookups, the WebDAV walk) runs on it, so that a thread
// the system will not start is dealt with in one place.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <functional>
#include <optional>
#include <utility>

#include "core/thread.h"

namespace sw {

// Starts one thread running fn; throws std::system_error when the system refuses one.
using SpawnThread = std::function<Thread(std::function<void()> fn)>;
Thread spawnThread(std::function<void()> fn);

// Runs work on count threads at once (none when count is 0) and returns once every one of them has ended. A thread
// that cannot be started leaves its share to those that did; when none can, the calling thread
// does the work itself, so the work is always done. spawn is a seam for tests.
void runWorkers(size_t count, const std::function<void()>& work, const SpawnThread& spawn = spawnThread);

// The indices [0, n), each handed out once, in order, to whichever worker asks first. Once
// stop (when given) says so, no further index is handed out.
class NextIndex {
public:
    explicit NextIndex(size_t n, std::function<bool()> stop = {}) : n_(n), stop_(std::move(stop)) {}

    std::optional<size_t> operator()() {
        if (stop_ && (stopped_.load(std::memory_order_relaxed) || stop_())) {
            stopped_.store(true, std::memory_order_relaxed);
            return std::nullopt;
        }
        const size_t i = next_.fetch_add(1, std::memory_order_relaxed);
        if (i >= n_) return std::nullopt;
        return i;
    }

    // How many indices were handed out; once the workers have ended, those below it were all
    // worked on and those from it on were held back by stop.
    size_t handedOut() const { return std::min(next_.load(std::memory_order_relaxed), n_); }

private:
    const size_t n_;
    const std::function<bool()> stop_;
    std::atomic<size_t> next_{0};
    std::atomic<bool> stopped_{false};
};

// fn(i) for every i in [0, n) on up to workers threads (at least one). Returns how many indices were worked
// on: all of them unless stop said otherwise, and then the first ones, in order.
template <class F>
size_t forEachIndex(size_t n, size_t workers, F&& fn, std::function<bool()> stop = {},
                    const SpawnThread& spawn = spawnThread) {
    if (n == 0) return 0;
    NextIndex next(n, std::move(stop));
    runWorkers(
        std::clamp<size_t>(workers, 1, n),
        [&] {
            while (auto i = next()) fn(*i);
        },
        spawn);
    return next.handedOut();
}

}  // namespace sw

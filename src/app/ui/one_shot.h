// A signal that is closed once and stays closed; any number of tasks can wait for it.
#pragma once

#include <condition_variable>
#include <mutex>

#include "core/time.h"

namespace sw::app {

class oneShot {
public:
    // Closing again changes nothing.
    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() {
        std::lock_guard lock(mu_);
        return closed_;
    }
    // Waits at most d; true when the signal is closed.
    bool waitFor(Duration d) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, d, [this] { return closed_; });
    }

private:
    std::mutex mu_;  // guards closed_
    std::condition_variable cv_;
    bool closed_ = false;
};

}  // namespace sw::app

// A meeting point between a test and a stand-in operation running on a window task: the
// operation says it has arrived and waits until the test opens the gate.
#pragma once

#include <condition_variable>
#include <mutex>

namespace sw::app::testing {

class Gate {
public:
    void arrive() {
        std::lock_guard lock(mu_);
        arrived_ = true;
        cv_.notify_all();
    }
    void waitArrived() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return arrived_; });
    }
    void open() {
        std::lock_guard lock(mu_);
        open_ = true;
        cv_.notify_all();
    }
    void waitOpen() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return open_; });
    }

private:
    std::mutex mu_;  // guards both flags
    std::condition_variable cv_;
    bool arrived_ = false;
    bool open_ = false;
};

}  // namespace sw::app::testing

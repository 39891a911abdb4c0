// A thread that is joined when it goes, as std::jthread is. std::jthread itself is missing from
// the standard library of Apple's compilers before Xcode 26 (and from libc++ before 20 without an
// experimental switch), so every thread of the program and its tests is one of these.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace sw {

// Asked by a thread that runs until told to stop; set by requestStop() and by the destructor
// before it joins.
using StopFlag = std::atomic<bool>;

class Thread {
public:
    Thread() noexcept = default;

    // fn runs on the new thread. A function that takes a const StopFlag& is given this thread's
    // flag, so that whoever owns the thread can end it.
    template <class F>
    explicit Thread(F&& fn) : stop_(std::make_unique<StopFlag>(false)) {
        if constexpr (std::is_invocable_v<F, const StopFlag&>) {
            thread_ = std::thread(std::forward<F>(fn), std::cref(*stop_));
        } else {
            thread_ = std::thread(std::forward<F>(fn));
        }
    }

    Thread(Thread&&) noexcept = default;
    // Like std::jthread: the thread this one held is stopped and joined first.
    Thread& operator=(Thread&& other) noexcept {
        if (this != &other) {
            stopAndJoin();
            thread_ = std::move(other.thread_);
            stop_ = std::move(other.stop_);
        }
        return *this;
    }
    Thread(const Thread&) = delete;
    Thread& operator=(const Thread&) = delete;

    ~Thread() { stopAndJoin(); }

    bool joinable() const noexcept { return thread_.joinable(); }
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    void requestStop() noexcept {
        if (stop_) stop_->store(true);
    }

private:
    void stopAndJoin() noexcept {
        requestStop();
        if (thread_.joinable()) thread_.join();
    }

    std::thread thread_;
    std::unique_ptr<StopFlag> stop_;  // on the heap: the thread keeps its address when this moves
};

}  // namespace sw

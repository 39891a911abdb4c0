// A hand-off queue with no buffer: send() returns only once a receiver has taken the value,
// so producers never run ahead of the workers that pull from it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>

namespace sw {

template <class T>
class Handoff {
public:
    // Blocks until a receiver has taken v; false when the queue was closed first.
    bool send(T v) {
        std::unique_lock lock(mu_);
        senders_.wait(lock, [&] { return !slot_ || closed_; });
        if (closed_) return false;
        slot_ = std::move(v);
        uint64_t ticket = ++put_;
        receivers_.notify_one();  // one value wakes one worker, not all of them
        senders_.wait(lock, [&] { return taken_ >= ticket; });
        return true;
    }

    // The next value, or nothing once the queue is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mu_);
        receivers_.wait(lock, [&] { return slot_ || closed_; });
        if (!slot_) return std::nullopt;
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        taken_++;
        senders_.notify_all();
        return v;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        senders_.notify_all();
        receivers_.notify_all();
    }

private:
    std::mutex mu_;                      // guards everything below
    std::condition_variable senders_;    // a slot came free, or a value was taken
    std::condition_variable receivers_;  // a value arrived, or the queue closed
    std::optional<T> slot_;
    uint64_t put_ = 0;
    uint64_t taken_ = 0;
    bool closed_ = false;
};

}  // namespace sw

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
        cv_.wait(lock, [&] { return !slot_ || closed_; });
        if (closed_) return false;
        slot_ = std::move(v);
        uint64_t ticket = ++put_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return taken_ >= ticket; });
        return true;
    }

    // The next value, or nothing once the queue is closed and empty.
    std::optional<T> receive() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return slot_ || closed_; });
        if (!slot_) return std::nullopt;
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        taken_++;
        cv_.notify_all();
        return v;
    }

    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::optional<T> slot_;
    uint64_t put_ = 0;
    uint64_t taken_ = 0;
    bool closed_ = false;
};

}  // namespace sw

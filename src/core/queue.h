// A hand-off queue with no buffer: send() returns only once a receiver has taken the value,
// so producers never run ahead of the workers that pull from it.
#pragma once

#include <cstdint>
#include <optional>

#include "core/mutex.h"

namespace sw {

template <class T>
class Handoff {
public:
    // Blocks until a receiver has taken v; false when the queue was closed first.
    bool send(T v) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        while (slot_ && !closed_) senders_.wait(mu_);
        if (closed_) return false;
        slot_ = std::move(v);
        uint64_t ticket = ++put_;
        receivers_.notify_one();  // one value wakes one worker, not all of them
        while (taken_ < ticket) senders_.wait(mu_);
        return true;
    }

    // The next value, or nothing once the queue is closed and empty.
    std::optional<T> receive() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        while (!slot_ && !closed_) receivers_.wait(mu_);
        if (!slot_) return std::nullopt;
        std::optional<T> v = std::move(slot_);
        slot_.reset();
        taken_++;
        senders_.notify_all();
        return v;
    }

    void close() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        closed_ = true;
        senders_.notify_all();
        receivers_.notify_all();
    }

private:
    Mutex mu_;
    CondVar senders_;    // a slot came free, or a value was taken
    CondVar receivers_;  // a value arrived, or the queue closed
    std::optional<T> slot_ GUARDED_BY(mu_);
    uint64_t put_ GUARDED_BY(mu_) = 0;
    uint64_t taken_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace sw

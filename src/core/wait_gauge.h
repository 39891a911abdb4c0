// How many tasks wait right now because a server asked the program to slow down (a retry's
// pause, a turn at a busy host). The progress line reads it to say so; nothing else does.
#pragma once

#include <atomic>

namespace sw {

class WaitGauge {
public:
    int now() const { return n_.load(std::memory_order_relaxed); }

    // Counts its task as waiting for as long as it lives; a null gauge counts nothing.
    class Scope {
    public:
        explicit Scope(WaitGauge* g) : g_(g) {
            if (g_) g_->n_.fetch_add(1, std::memory_order_relaxed);
        }
        ~Scope() {
            if (g_) g_->n_.fetch_sub(1, std::memory_order_relaxed);
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        WaitGauge* g_;
    };

private:
    std::atomic<int> n_{0};
};

}  // namespace sw

// How many tasks wait right now because a server asked the program to slow down (a retry's
// pause, a turn at a busy host). The progress line reads it to say so; nothing else does.
#pragma once

#include <atomic>
#include <functional>

#include "core/mutex.h"

namespace sw {

class WaitGauge {
public:
    int now() const { return n_.load(std::memory_order_relaxed); }

    // f is called, on the waiting task, each time a wait begins while none was going on; empty
    // for none. Once this returns, the f it replaced is not running and never runs again.
    void watch(std::function<void()> f) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        watcher_ = std::move(f);
    }

    // Counts its task as waiting for as long as it lives; a null gauge counts nothing.
    class Scope {
    public:
        explicit Scope(WaitGauge* g) : g_(g) {
            if (g_ && g_->n_.fetch_add(1, std::memory_order_relaxed) == 0) g_->began();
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
    void began() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (watcher_) watcher_();
    }

    std::atomic<int> n_{0};
    Mutex mu_;
    std::function<void()> watcher_ GUARDED_BY(mu_);
};

}  // namespace sw

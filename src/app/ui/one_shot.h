// A signal that is closed once and stays closed; any number of tasks can wait for it.
#pragma once

#include "core/clock.h"
#include "core/mutex.h"
#include "core/time.h"

namespace sw::app {

class oneShot {
public:
    // Closing again changes nothing.
    void close() EXCLUDES(mu_) {
        {
            MutexLock lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }
    bool closed() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        return closed_;
    }
    // Waits at most d on clock; true when the signal is closed.
    bool waitFor(Duration d, Clock& clock = realClock()) EXCLUDES(mu_) {
        const Duration until = clock.Steady() + d;
        MutexLock lock(mu_);
        while (!closed_)
            if (!clock.WaitUntil(mu_, cv_, until)) return closed_;
        return true;
    }

private:
    Mutex mu_;
    CondVar cv_;
    bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace sw::app

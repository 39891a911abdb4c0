// What the window's own code does under the window's lock, for tests that drive a window
// from one thread: each takes the lock for the one step, as the API's handlers do.
#pragma once

#include <memory>
#include <string>

#include "app/ui/ui.h"
#include "core/mutex.h"

namespace sw::app::testing {

inline std::shared_ptr<account> accountOf(ui& u, const std::string& id) {
    MutexLock lock(u.mu);
    return u.accounts[id];
}

inline std::shared_ptr<account> addAccountTo(ui& u) {
    MutexLock lock(u.mu);
    return u.addAccount();
}

inline accountView viewOf(ui& u, const account& a) {
    MutexLock lock(u.mu);
    return u.view(a);
}

inline void setLastSeen(ui& u, Time t) {
    MutexLock lock(u.mu);
    u.lastSeen = t;
}

}  // namespace sw::app::testing

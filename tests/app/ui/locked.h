// What the window's own code does under the window's lock, for tests that drive a window
// from one thread: each takes the lock for the one step, as the API's handlers do.
#pragma once

#include <functional>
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

// What the window keeps of the account, as it stands now.
inline accountFields fieldsOf(ui& u, const account& a) {
    MutexLock lock(u.mu);
    return u.of(a);
}

inline void editFields(ui& u, account& a, const std::function<void(accountFields&)>& edit) {
    MutexLock lock(u.mu);
    edit(u.of(a));
}

// The account's latest copy, for a test that holds the lock; the account has one.
inline job& currentJob(ui& u, const account& a) REQUIRES(u.mu) { return u.of(*u.of(a).job); }

// A fresh job of the account, for a sink to fill in.
inline std::shared_ptr<guarded<job>> newJobOf(ui& u, account& a) {
    MutexLock lock(u.mu);
    return u.of(a).job = std::make_shared<guarded<job>>();
}

inline void setLastSeen(ui& u, Time t) {
    MutexLock lock(u.mu);
    u.lastSeen = t;
}

}  // namespace sw::app::testing

// Inside net only: the idle connections a transport keeps.
//
// A request runs on a pooled handle: a curl multi handle that owns at most one connection, and
// the request handle last used on it. A finished request hands both back, keyed by
// scheme+host+port, so that the next request to that host finds the connection open and takes
// them with one look at the pool.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/time.h"
#include "net/curl_handles.h"

namespace sw::net {

struct PooledHandle {
    MultiPtr multi;
    // Set up for its connection once, when made (prepared); each request sets its own options.
    EasyPtr easy;
    bool prepared = false;
    bool tcpMarkable = true;   // curl tells when TCP stands, before the TLS handshake
    std::string key;           // the Target key of its connection
    std::thread::id lastUser;  // the thread whose request ended on it last
    Duration idleSince{};      // on the pool's clock's steady reading
};
using PooledHandlePtr = std::unique_ptr<PooledHandle>;

class ConnectionPool {
public:
    // Keeps at most maxIdlePerHost idle handles per key; idleTimeout (zero: none) on clock
    // closes older ones.
    ConnectionPool(int maxIdlePerHost, Duration idleTimeout, Clock& clock = realClock())
        : maxIdlePerHost_(maxIdlePerHost), idleTimeout_(idleTimeout), clock_(clock) {}
    ConnectionPool(const ConnectionPool&) = delete;
    ConnectionPool& operator=(const ConnectionPool&) = delete;

    // A handle with an open connection to key when one is idle, else a fresh one; null when
    // curl cannot make one.
    PooledHandlePtr acquire(const std::string& key) EXCLUDES(mu_);
    // Keeps a handle whose exchange ended cleanly, for the next request to its key.
    void release(PooledHandlePtr handle) EXCLUDES(mu_);

    size_t idleCount() const EXCLUDES(mu_);
    void closeIdle() EXCLUDES(mu_);

private:
    void trimTotalLocked(std::vector<PooledHandlePtr>& out) REQUIRES(mu_);
    void pruneLocked(std::vector<PooledHandlePtr>& out) REQUIRES(mu_);

    static constexpr size_t maxIdleTotal = 100;
    const int maxIdlePerHost_;
    const Duration idleTimeout_;
    Clock& clock_;

    mutable Mutex mu_;
    // Newest at the back.
    std::map<std::string, std::deque<PooledHandlePtr>> idle_ GUARDED_BY(mu_);
};

}  // namespace sw::net

// The pool of idle connections: per host a few, in all at most maxIdleTotal, none older than
// the idle limit. Handles taken out of the pool are closed outside its lock.
#include "net/connection_pool.h"

#include <algorithm>
#include <iterator>
#include <thread>
#include <utility>

namespace sw::net {

PooledHandlePtr ConnectionPool::acquire(const std::string& key) {
    std::vector<PooledHandlePtr> stale;  // closed outside the lock
    PooledHandlePtr handle;
    {
        MutexLock lock(mu_);
        pruneLocked(stale);
        auto it = idle_.find(key);
        if (it != idle_.end() && !it->second.empty()) {
            // The handle this thread used last, if it is idle: what curl allocated for it then is
            // freed by the thread that allocated it, not into another thread's heap.
            auto& q = it->second;
            auto own = std::find_if(q.rbegin(), q.rend(),
                                    [me = std::this_thread::get_id()](const auto& h) { return h->lastUser == me; });
            auto at = own == q.rend() ? std::prev(q.end()) : std::prev(own.base());
            handle = std::move(*at);
            q.erase(at);
            if (q.empty()) idle_.erase(it);
        }
    }
    // A kept request handle is not reset: resetting frees what the thread that used it last
    // allocated, and threads that free into each other's heaps wait for each other.
    if (handle) return handle;
    handle = std::make_unique<PooledHandle>();
    handle->multi.reset(curl_multi_init());
    handle->easy.reset(curl_easy_init());
    if (!handle->multi || !handle->easy) return nullptr;
    handle->key = key;
    curl_multi_setopt(handle->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return handle;
}

void ConnectionPool::release(PooledHandlePtr handle) {
    if (!handle || !handle->easy) return;
    std::vector<PooledHandlePtr> stale;
    {
        MutexLock lock(mu_);
        handle->lastUser = std::this_thread::get_id();
        handle->idleSince = clock_.Steady();
        std::string key = handle->key;
        auto& q = idle_[key];
        q.push_back(std::move(handle));
        while (q.size() > size_t(std::max(maxIdlePerHost_, 0))) {
            stale.push_back(std::move(q.front()));
            q.pop_front();
        }
        if (q.empty()) idle_.erase(key);
        pruneLocked(stale);
        trimTotalLocked(stale);
    }
}

// Many hosts (storage nodes) must not pile up idle connections without bound.
void ConnectionPool::trimTotalLocked(std::vector<PooledHandlePtr>& out) {
    size_t total = 0;
    for (const auto& [k, q] : idle_) total += q.size();
    // Each queue's front is its oldest, so comparing fronts finds the oldest handle overall.
    while (total > maxIdleTotal) {
        auto oldest = idle_.end();
        for (auto it = idle_.begin(); it != idle_.end(); ++it)
            if (oldest == idle_.end() || it->second.front()->idleSince < oldest->second.front()->idleSince) oldest = it;
        out.push_back(std::move(oldest->second.front()));
        oldest->second.pop_front();
        if (oldest->second.empty()) idle_.erase(oldest);
        --total;
    }
}

void ConnectionPool::pruneLocked(std::vector<PooledHandlePtr>& out) {
    if (idleTimeout_ <= Duration::zero()) return;
    const Duration now = clock_.Steady();
    for (auto it = idle_.begin(); it != idle_.end();) {
        auto& q = it->second;
        while (!q.empty() && now - q.front()->idleSince > idleTimeout_) {
            out.push_back(std::move(q.front()));
            q.pop_front();
        }
        it = q.empty() ? idle_.erase(it) : std::next(it);
    }
}

size_t ConnectionPool::idleCount() const {
    MutexLock lock(mu_);
    size_t n = 0;
    for (const auto& [k, q] : idle_) n += q.size();
    return n;
}

void ConnectionPool::closeIdle() {
    std::map<std::string, std::deque<PooledHandlePtr>> old;
    {
        MutexLock lock(mu_);
        old.swap(idle_);
    }
}

}  // namespace sw::net

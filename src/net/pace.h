// Keeping to a server's pace: what its Retry-After asks for, and how many requests go to one
// host at a time. Every Transport keeps a HostLimiter: a host that answers 429 or 503 gets fewer
// parallel requests at once, and more again, one at a time, as its answers come back fine.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/clock.h"
#include "core/error.h"
#include "core/mutex.h"
#include "core/time.h"
#include "core/wait_gauge.h"

namespace sw::net {

class Headers;
class CancelToken;

// What a caller's own watch on a request is set to while the request waits for its turn at a
// busy host: the turn comes as requests ahead of it end, and each of those has its own watch.
inline constexpr Duration whileQueued = std::chrono::hours(24 * 365);

// The wait a response's Retry-After asks for, in delta-seconds or as an HTTP date (a date
// already past asks for no wait). None when the field is absent or unreadable.
std::optional<Duration> retryAfter(const Headers& h, Time now);

// Whether a status tells the client to slow down.
inline bool slowDown(int status) { return status == 429 || status == 503; }

struct PaceOptions {
    int floor = 4;     // a host slowed down keeps at least this many requests at once
    int ceiling = 64;  // grown back to this, a host has no limit any more
    // Slow-downs closer together than this (or than the wait the server asked for) count as one.
    Duration cooldown = std::chrono::seconds(1);
};

class HostLimiter {
public:
    // Pauses and deadlines are measured on clock's steady reading.
    explicit HostLimiter(PaceOptions o = {}, Clock& clock = realClock()) : o_(o), clock_(clock) {}
    HostLimiter(const HostLimiter&) = delete;
    HostLimiter& operator=(const HostLimiter&) = delete;

    // A request's turn at its host, given back when it is destroyed.
    class Slot {
    public:
        Slot() = default;
        Slot(Slot&& o) noexcept : l_(std::exchange(o.l_, nullptr)), host_(std::move(o.host_)) {}
        Slot& operator=(Slot&& o) noexcept;
        ~Slot() { release(); }
        void release();

    private:
        friend class HostLimiter;
        Slot(HostLimiter* l, std::string host) : l_(l), host_(std::move(host)) {}
        HostLimiter* l_ = nullptr;
        std::string host_;
    };

    enum class Refused { cancelled, deadline };
    // Waits for a turn at host until token is cancelled or deadline (on the clock's steady
    // reading; Duration::max() for none) passes; gauge counts the wait when there is one.
    std::expected<Slot, Refused> acquire(const std::string& host, const CancelToken* token, Duration deadline,
                                         WaitGauge* gauge) EXCLUDES(mu_);
    // What host answered: a slow-down lowers its limit, any other answer below 500 counts
    // towards raising it again.
    void answered(const std::string& host, int status, std::optional<Duration> asked) EXCLUDES(mu_);
    // The host's limit now; 0 when it has none (for tests and benchmarks).
    int limit(const std::string& host) const EXCLUDES(mu_);

private:
    struct hostState {
        int limit = 0;  // 0: none
        int inFlight = 0;
        int waiting = 0;
        int fine = 0;           // good answers since the limit last changed
        Duration quietUntil{};  // on the clock's steady reading
    };
    void release(const std::string& host) EXCLUDES(mu_);
    using hostMap = std::map<std::string, hostState, std::less<>>;
    void forgetIfIdle(hostMap::iterator it) REQUIRES(mu_);

    const PaceOptions o_;
    Clock& clock_;
    mutable Mutex mu_;
    CondVar cv_;
    hostMap hosts_ GUARDED_BY(mu_);
    std::atomic<int> limited_{0};  // hosts with a limit; changed under mu_
};

}  // namespace sw::net

#include "net/pace.h"

#include <algorithm>

#include "net/http.h"

namespace sw::net {

namespace {

// Beyond a day a server's wish is cut to a day; the callers' own bounds are far shorter.
constexpr int64_t longestAsk = 86400;
// A long Retry-After keeps a host from being cut again for at most this long.
constexpr Duration longestQuiet = std::chrono::seconds(60);

}  // namespace

std::optional<Duration> retryAfter(const Headers& h, Time now) {
    if (!h.has("Retry-After")) return std::nullopt;
    std::string v = h.get("Retry-After");
    auto first = v.find_first_not_of(" \t");
    if (first == std::string::npos) return std::nullopt;
    v = v.substr(first, v.find_last_not_of(" \t") - first + 1);
    if (std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        int64_t s = 0;
        for (char c : v) s = std::min(longestAsk, s * 10 + (c - '0'));
        return std::chrono::seconds(s);
    }
    auto at = parseHTTPDate(v);
    if (!at) return std::nullopt;
    Duration d = *at - now;
    return std::clamp<Duration>(d, Duration::zero(), std::chrono::seconds(longestAsk));
}

HostLimiter::Slot& HostLimiter::Slot::operator=(Slot&& o) noexcept {
    if (this != &o) {
        release();
        l_ = std::exchange(o.l_, nullptr);
        host_ = std::move(o.host_);
    }
    return *this;
}

void HostLimiter::Slot::release() {
    if (auto* l = std::exchange(l_, nullptr)) l->release(host_);
}

std::expected<HostLimiter::Slot, HostLimiter::Refused> HostLimiter::acquire(const std::string& host,
                                                                            const CancelToken* token, Duration deadline,
                                                                            WaitGauge* gauge) {
    {
        MutexLock lock(mu_);
        hostState& h = hosts_.try_emplace(host).first->second;
        if (h.limit == 0 || h.inFlight < h.limit) {
            ++h.inFlight;
            return Slot(this, host);
        }
    }
    // Counted outside the lock: whoever watches the gauge may be told at once.
    WaitGauge::Scope counted(gauge);
    MutexLock lock(mu_);
    auto it = hosts_.try_emplace(host).first;
    hostState& h = it->second;
    ++h.waiting;
    std::optional<Refused> refused;
    while (h.limit != 0 && h.inFlight >= h.limit) {
        if (token && token->cancelled()) {
            refused = Refused::cancelled;
            break;
        }
        const Duration now = clock_.Steady();
        if (now >= deadline) {
            refused = Refused::deadline;
            break;
        }
        // Cancelling does not signal this wait, so it looks again at least this often.
        clock_.WaitUntil(mu_, cv_, std::min(deadline, now + std::chrono::milliseconds(50)));
    }
    --h.waiting;
    if (refused) {
        forgetIfIdle(it);
        return std::unexpected(*refused);
    }
    ++h.inFlight;
    return Slot(this, host);
}

void HostLimiter::release(const std::string& host) {
    {
        MutexLock lock(mu_);
        auto it = hosts_.find(host);
        if (it == hosts_.end()) return;
        --it->second.inFlight;
        if (it->second.waiting == 0) {
            forgetIfIdle(it);
            return;
        }
    }
    cv_.notify_all();
}

void HostLimiter::answered(const std::string& host, int status, std::optional<Duration> asked) {
    const bool slow = slowDown(status);
    if (!slow && status >= 500) return;
    // A fine answer changes nothing while no host has a limit, which is nearly always: every
    // request's answer would otherwise take the lock all requests share.
    if (!slow && limited_.load(std::memory_order_relaxed) == 0) return;
    bool raised = false;
    {
        MutexLock lock(mu_);
        auto it = hosts_.find(host);
        if (it == hosts_.end()) return;
        hostState& h = it->second;
        if (slow) {
            const Duration now = clock_.Steady();
            if (now < h.quietUntil) return;  // the same crowding as the last cut
            int base = h.limit == 0 ? h.inFlight : std::min(h.limit, h.inFlight);
            if (h.limit == 0) limited_.fetch_add(1, std::memory_order_relaxed);
            h.limit = std::max(o_.floor, base * 7 / 10);
            h.fine = 0;
            auto pause = std::clamp(asked.value_or(Duration::zero()), o_.cooldown, std::max(o_.cooldown, longestQuiet));
            h.quietUntil = now + pause;
            return;
        }
        if (h.limit == 0) return;
        if (++h.fine >= h.limit) {
            h.fine = 0;
            h.limit = h.limit + 1 >= o_.ceiling ? 0 : h.limit + 1;
            if (h.limit == 0) limited_.fetch_sub(1, std::memory_order_relaxed);
            raised = h.waiting > 0;
        }
    }
    if (raised) cv_.notify_all();
}

int HostLimiter::limit(const std::string& host) const {
    MutexLock lock(mu_);
    auto it = hosts_.find(host);
    return it == hosts_.end() ? 0 : it->second.limit;
}

void HostLimiter::forgetIfIdle(hostMap::iterator it) {
    const hostState& h = it->second;
    if (h.limit == 0 && h.inFlight == 0 && h.waiting == 0) hosts_.erase(it);
}

}  // namespace sw::net

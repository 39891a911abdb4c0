#include "core/rate_limit.h"

#include <algorithm>
#include <chrono>

namespace sw {

namespace {

// A read larger than this is let through in parts, so that one reader's big chunk never
// makes the others wait behind it for long.
constexpr size_t maxChunk = 16 * 1024;

}  // namespace

RateLimit::RateLimit(double bytesPerSecond, Clock* clock)
    : clock_(clock ? *clock : realClock()), rate_(bytesPerSecond), burst_(std::max(bytesPerSecond / 10, 16.0 * 1024)) {
    MutexLock lock(mu_);
    level_ = burst_;
    at_ = clock_.Steady();
}

bool RateLimit::take(size_t n, const std::function<bool()>& stop) {
    Duration wait{};
    {
        MutexLock lock(mu_);
        const Duration now = clock_.Steady();
        double filled = std::chrono::duration<double>(now - at_).count() * rate_;
        at_ = now;
        level_ = std::min(burst_, level_ + std::max(filled, 0.0)) - double(n);
        if (level_ < 0) wait = std::chrono::duration_cast<Duration>(std::chrono::duration<double>(-level_ / rate_));
    }
    if (wait <= Duration::zero()) return true;
    return clock_.Sleep(wait, stop);
}

Result<size_t> LimitedReader::read(std::span<char> buf) {
    auto n = body_->read(buf.first(std::min(buf.size(), maxChunk)));
    if (!n || *n == 0) return n;
    if (!limit_->take(*n, stop_)) return fail(stopped_ ? stopped_() : Error("остановлено"));
    return n;
}

}  // namespace sw

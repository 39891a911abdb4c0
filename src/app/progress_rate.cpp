/*
 * Divides the bytes done by the elapsed seconds, then the bytes remaining by that same unrounded
 * rate.
 */
#include "app/progress_rate.h"

namespace sw::app {

std::optional<progressRate> rateOf(std::chrono::duration<double> elapsed, int64_t bytes, int64_t totalBytes) {
    const double t = elapsed.count();
    // Written as a negation so that a NaN time also gives none.
    if (!(t > 2 && bytes > 0)) return std::nullopt;
    const double rate = static_cast<double>(bytes) / t;
    progressRate r;
    r.bytesPerSecond = static_cast<int64_t>(rate);
    if (totalBytes - bytes > 0)
        r.left = std::chrono::seconds(static_cast<int64_t>(static_cast<double>(totalBytes - bytes) / rate));
    return r;
}

}  // namespace sw::app

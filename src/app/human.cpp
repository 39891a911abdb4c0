/*
 * Picks a unit by size thresholds, then rounds within it.
 */
#include "app/human.h"

#include <fmt/format.h>

#include <chrono>

namespace sw::app {

std::string human(int64_t n) {
    constexpr int64_t kb = 1024, mb = kb * 1024, gb = mb * 1024;
    if (n >= gb) return fmt::format("{:.1f} ГБ", static_cast<double>(n) / gb);
    if (n >= mb) return fmt::format("{:.1f} МБ", static_cast<double>(n) / mb);
    // Negative counts also end here, printed as plain bytes.
    if (n < kb) return fmt::format("{} Б", n);
    return fmt::format("{:.0f} КБ", static_cast<double>(n) / kb);
}

std::string left(Duration d) {
    const double s = std::chrono::duration<double>(d).count();
    if (s > 5400) return fmt::format("{:.1f} ч", s / 3600);
    // The unit changes late: 90 s stays in seconds, and 5400 s still reads as 90 minutes.
    if (s <= 90) return fmt::format("{:.0f} с", s);
    return fmt::format("{:.0f} мин", s / 60);
}

}  // namespace sw::app

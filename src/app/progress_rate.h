// The rate of a copy and the time left at that rate, as both the terminal and the window show
// them.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace sw::app {

struct progressRate {
    int64_t bytesPerSecond = 0;                // the average since copying began
    std::optional<std::chrono::seconds> left;  // none when nothing is left to copy
};

// The figures after elapsed of copying with bytes of totalBytes done; none in the first 2 s or
// before the first byte, when an average would say little.
std::optional<progressRate> rateOf(std::chrono::duration<double> elapsed, int64_t bytes, int64_t totalBytes);

}  // namespace sw::app

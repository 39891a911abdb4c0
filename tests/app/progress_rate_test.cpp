#include "app/progress_rate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace sw::app {
namespace {

using namespace std::chrono_literals;

TEST(RateOf, AverageSinceCopyingBeganAndTimeLeftAtIt) {
    struct Case {
        std::chrono::duration<double> elapsed;
        int64_t bytes, totalBytes;
        std::optional<int64_t> rate;               // none: no figures yet
        std::optional<std::chrono::seconds> left;  // none: nothing left
    };
    const Case cases[] = {
        {2s, 1000, 5000, std::nullopt, std::nullopt},  // 2 s is too early for an average
        {10s, 0, 5000, std::nullopt, std::nullopt},    // nothing copied yet
        {4s, 1000, 5000, 250, 16s},                    // 4000 bytes left at 250 B/s
        {3s, 1000, 1000, 333, std::nullopt},           // done: no time left shown
        {2500ms, 1000, 1001, 400, 0s},                 // a byte left still says ~0 s
        {4s, 3, 10, 0, 9s},                            // both cut down to whole units
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.elapsed.count() << " s, " << c.bytes << " of " << c.totalBytes);
        auto r = rateOf(c.elapsed, c.bytes, c.totalBytes);
        ASSERT_EQ(r.has_value(), c.rate.has_value());
        if (!r) continue;
        EXPECT_EQ(r->bytesPerSecond, *c.rate);
        EXPECT_EQ(r->left, c.left);
    }
}

}  // namespace
}  // namespace sw::app

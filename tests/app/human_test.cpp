/*
 * Pins the short Russian texts for sizes and durations, mostly at the edges where the unit
 * changes.
 */
#include "app/human.h"

#include <gtest/gtest.h>

namespace sw::app {
namespace {

using namespace std::chrono_literals;

TEST(HumanTest, SizesAsShortText) {
    // The unit is picked before rounding: 1048575 is under 1 МБ, so 1023.999 КБ shows as 1024 КБ.
    const std::pair<int64_t, const char*> cases[] = {
        {0, "0 Б"},           {1023, "1023 Б"},       {1024, "1 КБ"},
        {1048575, "1024 КБ"}, {1048576, "1.0 МБ"},    {1073741824, "1.0 ГБ"},
        {-5, "-5 Б"},         {5368709120, "5.0 ГБ"}, {1572864, "1.5 МБ"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(human(n), want) << n;
}

TEST(LeftTest, DurationsAsShortText) {
    // 90 s and 5400 s still take the smaller unit; 91 s is 1.52 minutes, rounded to 2.
    const std::pair<Duration, const char*> cases[] = {
        {90s, "90 с"}, {91s, "2 мин"}, {5400s, "90 мин"}, {5401s, "1.5 ч"}, {0s, "0 с"}, {1500ms, "2 с"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(left(d), want) << d.count();
}

}  // namespace
}  // namespace sw::app

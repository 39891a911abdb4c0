#include "core/time.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

using namespace std::chrono_literals;

TEST(Time, FormatsDurationsAsShortText) {
    struct Case {
        Duration d;
        const char* want;
    } cases[] = {
        {0s, "0s"},
        {8s, "8s"},
        {90s, "1m30s"},
        {2h, "2h0m0s"},
        {1500ms, "1.5s"},
        {250ms, "250ms"},
        {1us, "1µs"},
        {999ns, "999ns"},
        {-3s, "-3s"},
        {61min, "1h1m0s"},
        {3723s + 500ms, "1h2m3.5s"},
        {Duration::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Time, FormatsRFC3339) {
    EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(1700000000, 500000000)), "2023-11-14T22:13:20.5Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(-1)), "1969-12-31T23:59:59Z");
}

TEST(Time, ParsesRFC3339) {
    EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), Time{});
    EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20.5Z"), Time::fromUnix(1700000000, 500000000));
    EXPECT_EQ(parseRFC3339("2023-11-15T01:13:20+03:00"), Time::fromUnix(1700000000));
    for (const char* bad :
         {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20.Z",
          "2023-11-14T22:13:20Zjunk",
          // Dates a server may write but no time here can hold: refused, not wrapped round.
          "9999-12-31T23:59:59Z", "0001-01-01T00:00:00+00:00", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"})
        EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
}

TEST(Time, ZeroTimeIsEarliestAndDefault) {
    Time zero;
    EXPECT_TRUE(zero.isZero());
    EXPECT_LT(zero, Time::fromUnix(-100000));
    EXPECT_EQ(zero, Time{});
    EXPECT_GT(Time::fromUnix(0, 1), Time::fromUnix(0));
}

}  // namespace
}  // namespace sw

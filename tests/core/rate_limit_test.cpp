#include "core/rate_limit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sw {
namespace {

using namespace std::chrono_literals;

TEST(RateLimit, TakesAtTheRateWithABurstOfATenthOfASecondAtMost) {
    ManualClock clock;
    RateLimit l(1024 * 1024, &clock);  // 1 MiB/s: the bucket holds 104857.6 bytes
    EXPECT_TRUE(l.take(104857));       // a full bucket passes at once
    EXPECT_TRUE(l.take(524288));       // half a second's worth of debt
    clock.Advance(10s);                // a long pause fills the bucket, no more
    EXPECT_TRUE(l.take(104857));
    EXPECT_TRUE(l.take(1048576));
    const std::vector<Duration> sleeps = clock.Sleeps();
    ASSERT_EQ(sleeps.size(), 2u);
    EXPECT_NEAR(std::chrono::duration<double>(sleeps[0]).count(), 0.5, 1e-6);
    EXPECT_NEAR(std::chrono::duration<double>(sleeps[1]).count(), 1.0, 1e-6);
}

TEST(RateLimit, OnItsOwnSteadyClockItTakesAndWaits) {
    RateLimit l(1e9);  // a bucket of 100 MB
    EXPECT_TRUE(l.take(100'000'000));
    EXPECT_TRUE(l.take(1'000'000));  // a millisecond's debt, waited off for real
    EXPECT_FALSE(l.take(100'000'000, [] { return true; }));
}

TEST(RateLimit, ManyReadersTogetherKeepTheRate) {
    ManualClock clock;
    RateLimit l(100000, &clock);
    // Ten readers' turns one after another, as the debt orders them: 16 KiB each, 1 MB in all
    // beyond the bucket's 16 KiB, which takes 10 s at 100 kB/s whoever reads.
    for (int i = 0; i < 62; ++i) l.take(16384);
    const double took = std::chrono::duration<double>(clock.Slept()).count();
    EXPECT_NEAR(took, (62.0 * 16384 - 16384) / 100000, 0.01);
}

TEST(LimitedReader, PassesTheBytesOnAndAStopEndsTheWait) {
    ManualClock clock;
    auto limit = std::make_shared<RateLimit>(16384, &clock);
    bool stop = false;
    LimitedReader r(
        std::make_unique<StringReader>(std::string(40000, 'x')), limit, [&] { return stop; },
        [] { return Error("стоп"); });
    std::string got(100000, '\0');
    auto n = r.read(got);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 16384u);  // one read never takes more than a share of the bucket
    n = r.read(got);
    ASSERT_TRUE(n);
    EXPECT_EQ(clock.Sleeps().size(), 1u);
    stop = true;
    n = r.read(got);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "стоп");
    EXPECT_TRUE(r.close());
}

}  // namespace
}  // namespace sw

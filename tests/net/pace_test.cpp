#include "net/pace.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/thread.h"
#include "net/http.h"

namespace sw::net {
namespace {

using namespace std::chrono_literals;

TEST(RetryAfter, ReadsSecondsAndDates) {
    const Time now = Time::fromUnix(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
    struct Case {
        std::string value;  // "-": no field at all
        std::optional<Duration> want;
    } cases[] = {
        {"-", std::nullopt},
        {"1", 1s},
        {" 120 ", 120s},
        {"0", 0s},
        {"99999999999999999999", 86400s},
        {"Sun, 06 Nov 1994 08:50:07 GMT", 30s},
        {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
        {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},  // already past
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"1.5", std::nullopt},
        {"soon", std::nullopt},
    };
    for (const auto& c : cases) {
        Headers h;
        if (c.value != "-") h.set("Retry-After", c.value);
        EXPECT_EQ(retryAfter(h, now), c.want) << "'" << c.value << "'";
    }
}

// Takes n turns at host at once, all held until the vector is dropped.
std::vector<HostLimiter::Slot> take(HostLimiter& l, const std::string& host, int n) {
    std::vector<HostLimiter::Slot> out;
    for (int i = 0; i < n; ++i) out.push_back(*l.acquire(host, nullptr, Duration::max(), nullptr));
    return out;
}

TEST(HostLimiter, SlowDownsCutToSevenTenthsOfWhatRunsAndFineAnswersGrowItBack) {
    HostLimiter l({.floor = 2, .ceiling = 12, .cooldown = 0s});
    const std::string a = "http://a:80", b = "http://b:80";
    auto held = take(l, a, 10);
    auto other = take(l, b, 1);
    EXPECT_EQ(l.limit(a), 0);
    l.answered(a, 500, std::nullopt);  // a plain server error is no request to slow down
    l.answered(a, 404, std::nullopt);
    EXPECT_EQ(l.limit(a), 0);
    l.answered(a, 429, std::nullopt);
    EXPECT_EQ(l.limit(a), 7);
    EXPECT_EQ(l.limit(b), 0);  // hosts are apart
    l.answered(a, 503, std::nullopt);
    EXPECT_EQ(l.limit(a), 4);
    for (int i = 0; i < 4; ++i) l.answered(a, 429, std::nullopt);
    EXPECT_EQ(l.limit(a), 2);  // never below the floor

    // One more per limit's worth of fine answers, none once the ceiling is reached.
    for (int i = 0; i < 2; ++i) l.answered(a, 200, std::nullopt);
    EXPECT_EQ(l.limit(a), 3);
    int answers = 0;
    while (l.limit(a) != 0 && answers < 1000) {
        l.answered(a, 302, std::nullopt);
        ++answers;
    }
    EXPECT_EQ(answers, 3 + 4 + 5 + 6 + 7 + 8 + 9 + 10 + 11);
}

TEST(HostLimiter, SlowDownsWithinTheAskedPauseCountOnce) {
    HostLimiter l({.floor = 1, .ceiling = 64, .cooldown = 0s});
    const std::string a = "http://a:80";
    auto held = take(l, a, 10);
    l.answered(a, 429, 1h);
    EXPECT_EQ(l.limit(a), 7);
    l.answered(a, 429, 1h);  // the same crowding
    EXPECT_EQ(l.limit(a), 7);
}

TEST(HostLimiter, WaitersGetTheirTurnAsOthersEndAndGiveUpOnCancelOrDeadline) {
    HostLimiter l({.floor = 1, .ceiling = 64, .cooldown = 0s});
    const std::string a = "http://a:80";
    auto held = take(l, a, 1);
    l.answered(a, 429, std::nullopt);
    ASSERT_EQ(l.limit(a), 1);

    WaitGauge gauge;
    auto past = l.acquire(a, nullptr, realClock().Steady() + 20ms, &gauge);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error(), HostLimiter::Refused::deadline);

    auto token = CancelToken::make();
    std::optional<HostLimiter::Refused> cancelled;
    std::atomic<bool> got{false};
    {
        sw::Thread canceller([&] {
            auto r = l.acquire(a, token.get(), Duration::max(), &gauge);
            if (!r) cancelled = r.error();
        });
        sw::Thread waiter([&] {
            auto r = l.acquire(a, nullptr, Duration::max(), &gauge);
            got = bool(r);
        });
        while (gauge.now() < 2) std::this_thread::sleep_for(1ms);
        token->cancel();
        while (gauge.now() > 1) std::this_thread::sleep_for(1ms);
        EXPECT_FALSE(got);
        held.clear();  // the turn comes free
    }
    EXPECT_TRUE(got);
    EXPECT_EQ(cancelled, HostLimiter::Refused::cancelled);
    EXPECT_EQ(gauge.now(), 0);
}

// On a manual clock: a long asked pause ends after its cap, and a waiter's deadline passes
// with the clock, not with real time.
TEST(HostLimiter, PausesAndDeadlinesRunOnTheLimitersClock) {
    ManualClock clock;
    HostLimiter l({.floor = 1, .ceiling = 64, .cooldown = 0s}, clock);
    const std::string a = "http://a:80";
    auto held = take(l, a, 10);
    l.answered(a, 429, 1h);
    ASSERT_EQ(l.limit(a), 7);
    clock.Advance(60s - 1ns);  // a pause is held for a minute at most
    l.answered(a, 429, 1h);
    EXPECT_EQ(l.limit(a), 7);
    clock.Advance(1ns);
    l.answered(a, 429, std::nullopt);
    EXPECT_EQ(l.limit(a), 4);

    held.resize(4);  // every turn taken: the next one waits
    WaitGauge gauge;
    std::optional<HostLimiter::Refused> refused;
    sw::Thread waiter([&] {
        auto r = l.acquire(a, nullptr, clock.Steady() + 1h, &gauge);
        if (!r) refused = r.error();
    });
    while (gauge.now() < 1) std::this_thread::sleep_for(1ms);
    clock.Advance(1h);
    waiter.join();
    EXPECT_EQ(refused, HostLimiter::Refused::deadline);
}

}  // namespace
}  // namespace sw::net

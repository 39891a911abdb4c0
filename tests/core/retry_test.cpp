/*
 * Drives retry() with callables that fail on cue and a ManualClock whose logged sleeps are
 * compared exactly with the expected waits. Each try returns a Result, the predicate decides
 * whether its error deserves another try, and the clock logs the wait in between. The clock, the
 * asked slot and the gauge belong to the test and go in by pointer, so they must outlive the call.
 * Through them a try can request its next wait and a sleep can be observed from outside.
 */
#include "core/retry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace sw {
namespace {

using namespace std::chrono_literals;

// Each try answers with the next entry: "" succeeds, "again" fails with an error worth another
// try, anything else fails for good.
struct Script {
    std::vector<std::string> answers;
    // Still readable after retry() returns, because the tests pass the script as an lvalue and
    // look at this very object; a count kept in a copy would stay 0.
    int calls = 0;
    Result<int> operator()() {
        // at() throws once the script runs out, so a try too many shows up instead of reading past
        // the end. The counter moves on here, so the value or error suffix below is the 1-based
        // number of the try: a fifth "again" becomes "again5".
        const std::string& a = answers.at(size_t(calls++));
        if (a.empty()) return calls;
        return fail(Error(a + std::to_string(calls)));
    }
};

TEST(Retry, WaitsGrowAsSquaresAndStopOnAnswerOrFinalError) {
    struct Case {
        std::string name;
        std::vector<std::string> answers;
        int calls;
        // The wait after try k is k * k * delay: with 10ms that is 10, 40, 90, 160. Five failing
        // tries have four waits, as nothing follows the last.
        std::vector<Duration> waits;
        std::string error;  // empty: success
    } cases[] = {
        {"first try", {""}, 1, {}, ""},
        {"third try", {"again", "again", ""}, 3, {10ms, 40ms}, ""},
        {"all tries fail", {"again", "again", "again", "again", "again"}, 5, {10ms, 40ms, 90ms, 160ms}, "again5"},
        {"final error", {"again", "final"}, 2, {10ms}, "final2"},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        Script s{c.answers};
        auto r = retry({.attempts = 5, .delay = 10ms, .clock = &clock}, s,
                       [](const Error& e) { return e.message().starts_with("again"); });
        EXPECT_EQ(s.calls, c.calls) << c.name;
        EXPECT_EQ(clock.Sleeps(), c.waits) << c.name;
        if (c.error.empty()) {
            // The value is the number of the successful try, so 3 for "third try"; a failure falls
            // back to 0, which no case expects.
            EXPECT_EQ(r.value_or(0), c.calls) << c.name;
        } else {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
    }
}

TEST(Retry, StopEndsTheWaitWithThePreviousFailure) {
    ManualClock clock;
    Script s{{"again", "again", ""}};
    bool stopped = false;
    auto r = retry(
        {.attempts = 5, .delay = 1h, .clock = &clock, .stop = [&] { return stopped; }},
        [&] {
            auto got = s();
            // Set before the failure is returned, so retry() meets the stop before its first wait.
            // The clock must then show no sleep at all, and the result is this try's own error,
            // "again1".
            stopped = true;  // the user stops during the first try
            return got;
        },
        [](const Error&) { return true; });
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(clock.Slept(), Duration::zero());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "again1");
}

TEST(Retry, AskedWaitsReplaceTheUsualOnesWithinTheirBounds) {
    // delay 10ms, 5 tries: usual waits 10, 40, 90, 160 (longest 160, sum 300).
    struct Case {
        std::string name;
        // An ask is capped at the longest usual wait and at what is left of the usual sum. With
        // {1h, none, none, none} the waits are 160, 40 and 90, which leaves 300 - 290 = 10 for the
        // fourth instead of 160.
        std::vector<std::optional<Duration>> asked;  // what try k's server asked for
        std::vector<Duration> waits;
    } cases[] = {
        {"short asks are kept", {1ms, 1ms, 1ms, 1ms}, {1ms, 1ms, 1ms, 1ms}},
        {"no ask keeps the usual wait", {std::nullopt, 5ms, std::nullopt, 0ms}, {10ms, 5ms, 90ms, 0ms}},
        {"a long ask is cut to the longest usual wait",
         {1h, std::nullopt, std::nullopt, std::nullopt},
         {160ms, 40ms, 90ms, 10ms}},
        {"the sum never grows", {1h, 1h, 1h, 1h}, {160ms, 140ms, 0ms, 0ms}},
        {"a negative ask waits nothing", {-5s, std::nullopt, std::nullopt, std::nullopt}, {0ms, 40ms, 90ms, 160ms}},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        std::optional<Duration> asked;
        int calls = 0;
        WaitGauge gauge;
        std::vector<int> waitingDuringTries;
        auto r = retry(
            {.attempts = 5, .delay = 10ms, .clock = &clock, .asked = &asked, .gauge = &gauge},
            [&]() -> Result<int> {
                waitingDuringTries.push_back(gauge.now());
                // Written before the failure returns, since retry() reads the slot to choose the
                // wait that follows. Five tries share four entries, so the fifth wraps round to
                // the first; no wait comes after it, so that ask has no effect.
                asked = c.asked.at(size_t(calls++) % c.asked.size());
                return fail(Error("again"));
            },
            [](const Error&) { return true; });
        EXPECT_FALSE(r) << c.name;
        EXPECT_EQ(calls, 5) << c.name;
        // Waits of zero are logged too, so the list has four entries even when the budget is
        // spent.
        EXPECT_EQ(clock.Sleeps(), c.waits) << c.name;
        EXPECT_EQ(waitingDuringTries, std::vector<int>(5, 0)) << c.name;  // a try is no wait
        EXPECT_EQ(gauge.now(), 0) << c.name;
    }
}

TEST(Retry, GaugeCountsTheTaskWhileItSleeps) {
    // A clock whose sleep looks at the gauge, as the progress line would meanwhile.
    struct Peeking : ManualClock {
        WaitGauge* g = nullptr;
        // Starts at -1 so that a sleep that never happened can't pass for a gauge reading 0.
        int seen = -1;
        bool Sleep(Duration d, const std::function<bool()>& stop) override {
            seen = g->now();
            // Hands on to the base so that the wait is still logged and the stop still honoured.
            return ManualClock::Sleep(d, stop);
        }
    } clock;
    WaitGauge gauge;
    clock.g = &gauge;
    Script s{{"again", ""}};
    auto r =
        retry({.attempts = 3, .delay = 1ms, .clock = &clock, .gauge = &gauge}, s, [](const Error&) { return true; });
    EXPECT_TRUE(r);
    EXPECT_EQ(clock.seen, 1);
    EXPECT_EQ(gauge.now(), 0);
}

}  // namespace
}  // namespace sw

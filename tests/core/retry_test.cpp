/*
 * Drives retry with a scripted operation and a manual clock, so waits are recorded rather than
 * slept through. A table compares the calls made, the waits and the final result; a second test
 * raises the stop flag during the first try.
 */
#include "core/retry.h"

#include <gtest/gtest.h>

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
    int calls = 0;
    Result<int> operator()() {
        // The count goes up after the answer is picked, so results carry the try's number from 1:
        // "final" as the second entry fails as "final2". at() throws if there are more calls than
        // answers.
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
        // s.calls is read afterwards, so retry has to call s itself and not a copy. The wait after
        // try k is 10ms * k * k, and none follows the fifth.
        auto r = retry({.attempts = 5, .delay = 10ms, .clock = &clock}, s,
                       [](const Error& e) { return e.message().starts_with("again"); });
        EXPECT_EQ(s.calls, c.calls) << c.name;
        EXPECT_EQ(clock.Sleeps(), c.waits) << c.name;
        if (c.error.empty()) {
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
            stopped = true;  // the user stops during the first try
            return got;
        },
        [](const Error&) { return true; });
    EXPECT_EQ(s.calls, 1);
    EXPECT_EQ(clock.Slept(), Duration::zero());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "again1");
}

}  // namespace
}  // namespace sw

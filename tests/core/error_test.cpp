/*
 * Checks how errors are built, wrapped and compared, how Result carries a value or an error, and
 * that system error texts come out right from several threads. Identity belongs to the fixed error
 * object and survives wrapping; equal wording does not create it.
 */
#include "core/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>
#include <vector>

#include "core/os_error.h"
#include "core/thread.h"

namespace sw {
namespace {

// The local static is built on the first call and the same object is returned afterwards, so its
// identity can be compared across tests.
const Error& errFixed() {
    static const Error e = Error::fixed("остановлено");
    return e;
}

TEST(Error, WrappedFixedErrorKeepsItsIdentity) {
    // The first argument becomes the cause, while the message comes from the format alone.
    Error inner = wrapf(errFixed(), "{}: {}", "a/b.eml", errFixed());
    Error outer = wrapf(inner, "список источника: {}", inner);
    EXPECT_EQ(outer.message(), "список источника: a/b.eml: остановлено");
    EXPECT_TRUE(outer.is(errFixed()));
    ASSERT_NE(outer.cause(), nullptr);
    EXPECT_EQ(outer.cause()->message(), "a/b.eml: остановлено");
}

TEST(Error, SameWordsAreNotTheSameIdentity) {
    Error lookalike("остановлено");
    EXPECT_FALSE(lookalike.is(errFixed()));
    EXPECT_FALSE(Error::fixed("остановлено").is(errFixed()));
    EXPECT_FALSE(errFixed().is(lookalike));  // only fixed errors have an identity
}

TEST(Error, ResultCarriesValueOrError) {
    auto half = [](int v) -> Result<int> {
        if (v % 2) return fail(errorf("нечётное число {}", v));
        return v / 2;
    };
    EXPECT_EQ(half(4).value(), 2);
    ASSERT_FALSE(half(3).has_value());
    EXPECT_EQ(half(3).error().message(), "нечётное число 3");
}

// Errors are worded on many threads at once (every copy task); the system's own texts too.
TEST(OSError, TextsFromManyThreadsAtOnce) {
    struct Case {
        int errnum;
        std::string text;
    } cases[] = {
        {ENOSPC, "/a: на диске нет места"},
        {EDOM, "/a: системная ошибка 33 (Numerical argument out of domain)"},
    };
    // Declared after the table, so it is destroyed before the rows its lambdas read by reference.
    std::vector<sw::Thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i)
                for (const auto& c : cases) EXPECT_EQ(osError("/a", c.errnum).message(), c.text);
        });
}

}  // namespace
}  // namespace sw

#include "core/error.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

const Error& errFixed() {
    static const Error e = Error::fixed("остановлено");
    return e;
}

TEST(Error, WrappedFixedErrorKeepsItsIdentity) {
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

}  // namespace
}  // namespace sw

// The rules behind the setup prompts: numbers typed at a numbered question, yes answers, and
// which Yandex application the dialogue signs in through.
#include "app/setup.h"

#include <gtest/gtest.h>

namespace sw::app {
namespace {

TEST(SetupRules, NumberAtTheStartOfAnAnswer) {
    struct Case {
        const char* answer;
        int previous, want;
    } cases[] = {
        {"2", 0, 2},
        {"  3", 0, 3},
        {"3 — и в бакет, и в папку", 1, 3},
        {"12abc", 0, 12},
        {"+4", 0, 4},
        {"-1", 5, -1},  // a sign is read: out of range, so the question repeats
        {"два", 7, 7},  // no number: the previous one stays
        {"", 7, 7},
        {"+", 7, 7},
        {"x1", 0, 0},
        {"99999999999999999999", 0, 2147483647},  // never wraps into a valid row
    };
    for (const auto& c : cases) EXPECT_EQ(leadingNumber(c.answer, c.previous), c.want) << '"' << c.answer << '"';
}

TEST(SetupRules, YesAnswers) {
    for (const char* a : {"y", "yes", "д", "да", "Да", "YES", "Y", "ДА"}) EXPECT_TRUE(yesAnswer(a)) << a;
    for (const char* a : {"n", "нет", "ok", "yes!", "д а", "", "1"}) EXPECT_FALSE(yesAnswer(a)) << a;
}

TEST(SetupRules, ApplicationIdentifier) {
    const std::string window(32, 'a'), terminal(32, 'b'), own(32, 'c');
    struct Case {
        std::string stored, window, terminal, want;
    } cases[] = {
        {"", window, terminal, terminal},
        {window, window, terminal, terminal},  // the window's application is the window's alone
        {own, window, terminal, own},          // the user's own application stays
        {"", "", "", ""},                      // nothing built in: the dialogue asks for one
        {window, window, "", ""},
        {own, "", "", own},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clientIDFor(c.stored, c.window, c.terminal), c.want) << c.stored << " / " << c.window;
}

}  // namespace
}  // namespace sw::app

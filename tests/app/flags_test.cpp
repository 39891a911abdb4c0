/*
 * Checks how command-line arguments become flag values, leftover words, help requests or error
 * messages. Two tables drive most of it: one lists argument lists that must parse, the other lists
 * those that must stop with help or a failure. Each parameterized run builds a new FlagSet, binds
 * it to a new Flags through registerFlags, parses, then compares the results with its row. Two
 * standalone tests cover help text lookup and a flag set that defines its own "h".
 */
#include "app/flags.h"

#include <gtest/gtest.h>

#include "app/entry.h"

namespace sw::app {
namespace {

struct ParsedCase {
    std::vector<std::string> args;
    Flags want;
    std::vector<std::string> positional;
    // Counts distinct flags, not occurrences: "-cli" "-cli" expects 1, while "-only" "disk"
    // "-dry-run" expects 2.
    size_t given;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParsedCase. The quotes keep an empty argument visible in failure output.
void PrintTo(const ParsedCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << '"' << a << "\" ";
}

class ParsesArguments : public testing::TestWithParam<ParsedCase> {};

TEST_P(ParsesArguments, IntoFlagsAndWords) {
    const ParsedCase& c = GetParam();
    FlagSet fs;
    Flags got;
    // Must run before parse, which receives only the arguments and can reach got only through what
    // is bound here.
    registerFlags(fs, got);
    ParseOutcome r = fs.parse(c.args);
    // A failed parse ends the case here and prints its message, so the field checks below don't
    // add noise.
    ASSERT_EQ(r.kind, ParseOutcome::ok) << r.message;
    EXPECT_EQ(got.config, c.want.config);
    EXPECT_EQ(got.dryRun, c.want.dryRun);
    EXPECT_EQ(got.only, c.want.only);
    EXPECT_EQ(got.cli, c.want.cli);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(fs.positional(), c.positional);
    EXPECT_EQ(fs.givenCount(), c.given);
}

Flags cli() { return {.cli = true}; }

// When a flag repeats, the last value wins: "-cli=true" "-cli=0" ends false with a count of 1. The
// false spellings follow a plain "-version" so that they must undo a true value, not merely match
// the default. The first plain word, including "-" or "", ends flag parsing and is kept; the first
// "--" ends it and is dropped, so "--" "--" "x" leaves "--" and "x".
INSTANTIATE_TEST_SUITE_P(
    FlagSet, ParsesArguments,
    testing::Values(
        ParsedCase{{}, {}, {}, 0}, ParsedCase{{"-cli"}, cli(), {}, 1}, ParsedCase{{"--cli"}, cli(), {}, 1},
        ParsedCase{{"-cli", "-cli"}, cli(), {}, 1},
        ParsedCase{{"-config=/a b/c.json"}, {.config = "/a b/c.json"}, {}, 1},
        ParsedCase{{"--config", "/x.json"}, {.config = "/x.json"}, {}, 1}, ParsedCase{{"-config="}, {}, {}, 1},
        ParsedCase{{"-config=a=b"}, {.config = "a=b"}, {}, 1},
        // a text flag takes the next argument whatever it looks like
        ParsedCase{{"-config", "-cli"}, {.config = "-cli"}, {}, 1},
        ParsedCase{{"-only", "disk", "-dry-run"}, {.dryRun = true, .only = "disk"}, {}, 2},
        // a switch never takes the next argument
        ParsedCase{{"-cli", "false"}, cli(), {"false"}, 1}, ParsedCase{{"-cli=false"}, {}, {}, 1},
        ParsedCase{{"-cli=true", "-cli=0"}, {}, {}, 1}, ParsedCase{{"-dry-run=1"}, {.dryRun = true}, {}, 1},
        ParsedCase{{"-dry-run=t"}, {.dryRun = true}, {}, 1}, ParsedCase{{"-dry-run=T"}, {.dryRun = true}, {}, 1},
        ParsedCase{{"-dry-run=TRUE"}, {.dryRun = true}, {}, 1}, ParsedCase{{"-dry-run=True"}, {.dryRun = true}, {}, 1},
        ParsedCase{{"-version", "-version=f"}, {}, {}, 1}, ParsedCase{{"-version", "-version=F"}, {}, {}, 1},
        ParsedCase{{"-version", "-version=FALSE"}, {}, {}, 1}, ParsedCase{{"-version", "-version=False"}, {}, {}, 1},
        // the end of the flags
        ParsedCase{{"--", "-cli"}, {}, {"-cli"}, 0}, ParsedCase{{"-cli", "--", "--", "x"}, cli(), {"--", "x"}, 1},
        ParsedCase{{"setup", "-cli"}, {}, {"setup", "-cli"}, 0},
        ParsedCase{{"-dry-run", "setup-only", "-version"}, {.dryRun = true}, {"setup-only", "-version"}, 1},
        ParsedCase{{"-", "-cli"}, {}, {"-", "-cli"}, 0}, ParsedCase{{"", "-cli"}, {}, {"", "-cli"}, 0},
        ParsedCase{{"setup", "-h"}, {}, {"setup", "-h"}, 0}));

struct RefusedCase {
    std::vector<std::string> args;
    ParseOutcome::Kind kind;
    // Compared in full, so any change to the parser's wording must be repeated in the table. Help
    // rows expect it empty.
    std::string message;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    for (const auto& a : c.args) *os << '"' << a << "\" ";
}

class RefusesArguments : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusesArguments, WithHelpOrOneLine) {
    const RefusedCase& c = GetParam();
    FlagSet fs;
    Flags got;
    registerFlags(fs, got);
    ParseOutcome r = fs.parse(c.args);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.message, c.message);
}

// Parsing stops at the first argument that decides the outcome: "--h" before "-bogus" gives help,
// but "--foo=1" before "-h" fails. Unknown flags are reported with one dash and without their
// value, while malformed ones are quoted as typed.
INSTANTIATE_TEST_SUITE_P(
    FlagSet, RefusesArguments,
    testing::Values(RefusedCase{{"-h"}, ParseOutcome::help, ""}, RefusedCase{{"-help"}, ParseOutcome::help, ""},
                    RefusedCase{{"--help"}, ParseOutcome::help, ""},
                    RefusedCase{{"-cli", "--h", "-bogus"}, ParseOutcome::help, ""},
                    RefusedCase{{"-foo"}, ParseOutcome::failed, "флаг не определён: -foo"},
                    RefusedCase{{"--foo=1", "-h"}, ParseOutcome::failed, "флаг не определён: -foo"},
                    RefusedCase{{"-cli", "-Cli"}, ParseOutcome::failed, "флаг не определён: -Cli"},
                    RefusedCase{{"-config"}, ParseOutcome::failed, "флагу нужно значение: -config"},
                    RefusedCase{{"-dry-run", "--only"}, ParseOutcome::failed, "флагу нужно значение: -only"},
                    RefusedCase{{"-cli=yes"}, ParseOutcome::failed, "неверное значение «yes» флага -cli"},
                    RefusedCase{{"--dry-run="}, ParseOutcome::failed, "неверное значение «» флага -dry-run"},
                    RefusedCase{{"---x"}, ParseOutcome::failed, "неверная запись флага: ---x"},
                    RefusedCase{{"-=x"}, ParseOutcome::failed, "неверная запись флага: -=x"},
                    RefusedCase{{"--=x"}, ParseOutcome::failed, "неверная запись флага: --=x"}));

TEST(FlagSet, KeepsHelpTextsOfTheProgramFlags) {
    FlagSet fs;
    Flags f;
    registerFlags(fs, f);
    // Stops the test on null, because the next line dereferences the pointer.
    ASSERT_NE(fs.help("only"), nullptr);
    EXPECT_EQ(*fs.help("only"), "копировать только mail или только disk");
    EXPECT_EQ(fs.help("h"), nullptr);
}

TEST(FlagSet, DefinedHelpFlagIsAnOrdinaryFlag) {
    FlagSet fs;
    bool h = false;
    fs.boolean("h", &h, "");
    ParseOutcome r = fs.parse({"-h", "-help"});
    EXPECT_EQ(r.kind, ParseOutcome::help);
    // Shows that "-h" was stored as a normal switch; the help result came from "-help", which this
    // set doesn't define.
    EXPECT_TRUE(h);
}

}  // namespace
}  // namespace sw::app

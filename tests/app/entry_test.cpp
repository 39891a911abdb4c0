/*
 * Calls entry with ready argument lists and checks the exit code, both output streams and the
 * calls it makes through Roads. FakeRoads stands in for settings, dialogue, copying, checking,
 * window and autostart: it writes each such call down as one string and answers from fields the
 * test sets beforehand. Command lines that end early, such as help, version and mistakes, have
 * tests of their own. The terminal roads are rows of a table, run by one parameterized test that
 * compares the whole list of calls, so a missing, extra or misplaced call fails.
 */
#include "app/entry.h"

#include <gtest/gtest.h>

#include <functional>
#include <sstream>

#include "app/startup.h"
#include "stashwell_version.h"

namespace sw::app {
namespace {

// Compared with entry's output character for character, so a change to the program's usage has to
// be made here too.
const char* const usageText =
    "stashwell " STASHWELL_VERSION
    " — копия Яндекс Почты и Диска в свой бакет и/или в папку на диске.\n"
    "  stashwell            открыть окно программы в браузере\n"
    "  stashwell -cli       то же в терминале: настроить при первом запуске и скопировать новое\n"
    "  stashwell setup      изменить настройки\n"
    "  stashwell -dry-run   посчитать объём, ничего не копируя\n"
    "  stashwell -verify    проверить копию и скопировать заново то, что расходится с Яндексом\n"
    "  stashwell -only mail (или disk)\n"
    "  stashwell -autostart on   запускать при входе в систему, копии по расписанию без окна (off — не запускать)\n"
    "  stashwell -version   номер версии\n";

// Prints just the two switches, as 0 or 1: a config with mail alone reads "mail=1 disk=0". That is
// enough to see which config reached which call.
std::string show(const config& c) { return fmt::format("mail={:d} disk={:d}", c.Mail.Enabled, c.Disk.Enabled); }

// The smallest config with something to copy; with neither switch on, entry refuses before run.
config mailOnly() {
    config c;
    c.Mail.Enabled = true;
    return c;
}

// Records every call in order; answers as told.
class FakeRoads final : public Roads {
public:
    // What load hands back: by default, settings that were read without error. A test may replace
    // the config, the status, the note or the unreadable flag.
    Loaded loaded{mailOnly(), {}};
    // Plays the user's part in setup by editing the config in place; by default nothing is
    // changed.
    std::function<void(config&)> dialogue = [](config&) {};
    // A default Status means success, so setup completes unless a test puts a failure here.
    Status setupResult;
    bool answer = true;
    // Shared by run and verify, since a command line leads to one or the other.
    bool runResult = true;
    // Unlike the 0, 1 and 2 that entry gives for its own outcomes, so a 7 in a test can only be
    // the window's or the background run's code passed on.
    int windowCode = 7;
    // Holds the calls in the order they came; configPath leaves no trace here because it only
    // works out a name.
    std::vector<std::string> calls;

    // An empty value counts as no value, so "-config" with an empty string leads to the default
    // path.
    std::string configPath(std::string_view flagValue) override {
        return flagValue.empty() ? "/home/u/.stashwell.json" : std::string(flagValue);
    }
    Loaded load(const std::string& path) override {
        calls.push_back("load " + path);
        return loaded;
    }
    // The config is written down before dialogue edits it. The setup entry therefore shows what
    // the dialogue was given, and the run entry after it shows what came out, for example "mail=0
    // disk=0" and then "mail=0 disk=1".
    Status setup(const std::string& path, config& cfg) override {
        calls.push_back(fmt::format("setup {} {}", path, show(cfg)));
        dialogue(cfg);
        return setupResult;
    }
    bool yes(std::string_view question, bool def) override {
        // The {:?} form quotes the question and escapes its leading line feed, which keeps the
        // record on one line; askCopy is written to match.
        calls.push_back(fmt::format("yes {:?} {:d}", question, def));
        return answer;
    }
    bool run(const config& cfg, bool dryRun, std::string_view only) override {
        // The value of only is printed bare and last, so a run without it ends in "only=".
        calls.push_back(fmt::format("run {} dry={:d} only={}", show(cfg), dryRun, only));
        return runResult;
    }
    bool verify(const config& cfg, bool dryRun, std::string_view only) override {
        calls.push_back(fmt::format("verify {} dry={:d} only={}", show(cfg), dryRun, only));
        return runResult;
    }
    int runUI() override {
        calls.push_back("window");
        return windowCode;
    }
    int runBackground() override {
        calls.push_back("background");
        return windowCode;
    }
    Status autostart(bool on) override {
        calls.push_back(fmt::format("autostart {:d}", on));
        return autostartResult;
    }
    // Success by default, like setupResult.
    Status autostartResult;
};

struct Outcome {
    int code;
    std::string out, err;
};

// Keeps the two streams apart, so a test can tell an error line from ordinary output.
Outcome start(FakeRoads& roads, const std::vector<std::string>& args) {
    std::ostringstream out, err;
    int code = entry(args, roads, out, err);
    return {code, out.str(), err.str()};
}

const std::string loadDefault = "load /home/u/.stashwell.json";
// Ends in a space because the rows append the text of show() to it.
const std::string setupDefault = "setup /home/u/.stashwell.json ";
// A raw string, so the \n in it is a backslash and a letter, as {:?} prints them. The closing 1 is
// the default answer, yes.
const std::string askCopy = R"(yes "\nЗапустить копирование сейчас?" 1)";

TEST(Entry, NothingOnTheCommandLineOpensTheWindow) {
    FakeRoads roads;
    Outcome o = start(roads, {});
    // The window's own code comes back unchanged.
    EXPECT_EQ(o.code, 7);
    EXPECT_EQ(roads.calls, std::vector<std::string>{"window"});
    EXPECT_EQ(o.out + o.err, "");
}

// What counts is that there is an argument at all, not what it says: "-cli=false", an empty
// -config value and a word after "--" keep the window shut as well.
TEST(Entry, AnyFlagOrWordTakesTheTerminal) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-dry-run"}, {"-cli=false"}, {"-config", ""}, {"copy"}, {"--", "x"}}) {
        FakeRoads roads;
        Outcome o = start(roads, args);
        // The first call is enough to tell: the terminal begins by loading the settings, the other
        // road by opening the window.
        EXPECT_NE(roads.calls.front(), "window") << args.front();
        EXPECT_EQ(o.code, 0) << args.front();
    }
}

// The flag wins wherever it stands among the flags, with one dash or two, and even when a word
// such as setup follows. No settings are loaded.
TEST(Entry, VersionIsPrintedAloneWhateverElseIsGiven) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-version"}, {"-cli", "-version"}, {"--version", "setup"}}) {
        FakeRoads roads;
        Outcome o = start(roads, args);
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, STASHWELL_VERSION "\n");
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(roads.calls.empty());
    }
}

TEST(Entry, HelpPrintsTheUsageAndEndsWell) {
    for (const char* flag : {"-h", "-help", "--help"}) {
        FakeRoads roads;
        // The flag before it is valid and would start a copy by itself; help has to win over it.
        Outcome o = start(roads, {"-cli", flag});
        EXPECT_EQ(o.code, 0);
        EXPECT_EQ(o.out, usageText);
        EXPECT_EQ(o.err, "");
        EXPECT_TRUE(roads.calls.empty());
    }
}

// Four kinds of mistake: an unknown flag, a flag without its value, a boolean that is neither true
// nor false, and three dashes. Each is found before any road is taken, even after a valid flag.
TEST(Entry, BadCommandLineGivesOneErrorLineThenUsage) {
    for (std::vector<std::string> args :
         {std::vector<std::string>{"-bogus"}, {"-config"}, {"-cli=maybe"}, {"-dry-run", "---x"}}) {
        FakeRoads roads;
        Outcome o = start(roads, args);
        EXPECT_EQ(o.code, 2);
        EXPECT_EQ(o.out, usageText);
        ASSERT_FALSE(o.err.empty());
        // The first line feed is also the last character, so the error is exactly one line.
        EXPECT_EQ(o.err.find('\n'), o.err.size() - 1) << o.err;
        EXPECT_TRUE(roads.calls.empty());
    }
    FakeRoads roads;
    EXPECT_EQ(start(roads, {"-bogus"}).err, "флаг не определён: -bogus\n");
    // The flag is known but its value is not on or off; this counts as a bad command line with
    // code 2, not as a failed autostart with code 1.
    Outcome o = start(roads, {"-cli", "-autostart", "yes"});
    EXPECT_EQ(o.code, 2);
    EXPECT_EQ(o.err, "флаг -autostart: нужно on или off\n");
    EXPECT_TRUE(roads.calls.empty());
}

// One terminal road: the arguments, what the roads answer, and what must happen.
struct RoadCase {
    // Becomes part of the test's name, so it has to be unique and made of letters and digits.
    std::string name;
    std::vector<std::string> args;
    // Changes the fake before the start; null leaves the defaults, with mail on and every step
    // succeeding.
    std::function<void(FakeRoads&)> arrange;
    // The complete list, in order: a call that is not named here fails the case.
    std::vector<std::string> calls;
    int code;
    // The whole of standard output; standard error is expected to be empty in every case.
    std::string out;
};

// GoogleTest finds this by argument lookup and shows the name in its messages; without it a case
// would be printed as raw bytes.
void PrintTo(const RoadCase& c, std::ostream* os) { *os << c.name; }

class TerminalRoad : public testing::TestWithParam<RoadCase> {};

TEST_P(TerminalRoad, CallsTheRoadsInOrder) {
    const RoadCase& c = GetParam();
    FakeRoads roads;
    // Calling an empty std::function would throw, and several rows pass nullptr.
    if (c.arrange) c.arrange(roads);
    Outcome o = start(roads, c.args);
    EXPECT_EQ(roads.calls, c.calls);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
}

// No settings yet: there is no config and the status is a failure, but unreadable stays unset.
// Entry then goes to the dialogue with an empty config and prints nothing about the failure.
void noFile(FakeRoads& r) { r.loaded = {std::nullopt, fail("нет файла")}; }
// Also without a config, but here the unreadable flag makes entry stop after load instead of
// opening the dialogue. The status already carries the words "настройки не прочитаны", wrapped
// around the cause, and the expected output shows them just once.
void unreadable(FakeRoads& r) {
    Error cause("/home/u/.stashwell.json: это папка, а не файл");
    r.loaded = {.cfg = std::nullopt,
                .status = fail(Error::wrap("настройки не прочитаны: " + cause.message(), cause)),
                .unreadable = true};
}

// The closing lines of a copy; a check ends with lines of its own, spelled out in its rows.
const std::string done = "\nГотово.\n";
const std::string failed = "\nЗавершено с ошибками — см. выше.\n";

// Each row gives name, arguments, arrangement, calls, exit code and output. Flags are read only up
// to the first word: in "setup -cli" the flag is ignored, and in "copy setup" the second word is.
// Autostart and the background run are taken without loading settings. The dialogue runs when
// setup is asked for or the settings could not be read in full; only the setup word is followed by
// the question whether to copy, while a dialogue that came up by itself goes straight on to the
// copy.
INSTANTIATE_TEST_SUITE_P(
    Entry, TerminalRoad,
    testing::Values(RoadCase{"AutostartOnTouchesNoSettings",
                             {"-cli", "-autostart", "on"},
                             nullptr,
                             {"autostart 1"},
                             0,
                             "Хранилка будет запускаться при входе в систему и делать копии по расписанию без окна "
                             "браузера. Выключить: stashwell -cli -autostart off\n"},
                    RoadCase{"AutostartOff",
                             {"-autostart=off"},
                             nullptr,
                             {"autostart 0"},
                             0,
                             "Хранилка больше не запускается при входе в систему.\n"},
                    RoadCase{"AutostartThatFailed",
                             {"-cli", "-autostart", "on"},
                             [](FakeRoads& r) { r.autostartResult = fail("нет systemctl"); },
                             {"autostart 1"},
                             1,
                             "Не удалось: нет systemctl\n"},
                    RoadCase{"BackgroundIsTheWindowWithoutABrowser", {"-background"}, nullptr, {"background"}, 7, ""},
                    RoadCase{"VerifyChecksWithTheOtherFlagsInsteadOfCopying",
                             {"-verify", "-only", "disk", "-config", "/s/a.json"},
                             nullptr,
                             {"load /s/a.json", "verify mail=1 disk=0 dry=0 only=disk"},
                             0,
                             "\nПроверка завершена: всё проверенное совпадает с Яндексом.\n"},
                    RoadCase{"VerifyThatCouldNotMendEverything",
                             {"-verify", "-dry-run"},
                             [](FakeRoads& r) { r.runResult = false; },
                             {loadDefault, "verify mail=1 disk=0 dry=1 only="},
                             1,
                             "\nПроверка завершена с ошибками — см. выше.\n"},
                    RoadCase{"DryRunAloneCopiesInTheTerminal",
                             {"-dry-run"},
                             nullptr,
                             {loadDefault, "run mail=1 disk=0 dry=1 only="},
                             0,
                             done},
                    RoadCase{"FlagsReachLoadAndRunUnchanged",
                             {"--config=/s/a.json", "-only", "disk", "-cli"},
                             nullptr,
                             {"load /s/a.json", "run mail=1 disk=0 dry=0 only=disk"},
                             0,
                             done},
                    RoadCase{"OtherWordCopiesAsIfNoWordWereGiven",
                             {"copy", "setup"},
                             nullptr,
                             {loadDefault, "run mail=1 disk=0 dry=0 only="},
                             0,
                             done},
                    RoadCase{"CopyWithErrors",
                             {"-cli"},
                             [](FakeRoads& r) { r.runResult = false; },
                             {loadDefault, "run mail=1 disk=0 dry=0 only="},
                             1,
                             failed},
                    RoadCase{"ANoteOnTheFileComesBeforeEverything",
                             {"-cli"},
                             [](FakeRoads& r) { r.loaded.note = "Файл настроек f был доступен…"; },
                             {loadDefault, "run mail=1 disk=0 dry=0 only="},
                             0,
                             "Файл настроек f был доступен…\n" + done},
                    RoadCase{"AnUnreadableSettingsPathIsNamedBeforeAnything",
                             {"-cli"},
                             [](FakeRoads& r) { unreadable(r); },
                             {loadDefault},
                             1,
                             "Настройки не прочитаны: /home/u/.stashwell.json: это папка, а не файл\n"},
                    RoadCase{"AnUnreadableSettingsPathEndsSetupToo",
                             {"setup"},
                             [](FakeRoads& r) { unreadable(r); },
                             {loadDefault},
                             1,
                             "Настройки не прочитаны: /home/u/.stashwell.json: это папка, а не файл\n"},
                    RoadCase{"SetupAsksBeforeCopyingAndEmptyMeansYes",
                             {"setup"},
                             nullptr,
                             {loadDefault, setupDefault + "mail=1 disk=0", askCopy, "run mail=1 disk=0 dry=0 only="},
                             0,
                             done},
                    RoadCase{"SetupThenNoEndsWithoutCopying",
                             {"setup"},
                             [](FakeRoads& r) { r.answer = false; },
                             {loadDefault, setupDefault + "mail=1 disk=0", askCopy},
                             0,
                             ""},
                    RoadCase{"CliAfterSetupIsAWordAndIgnored",
                             {"setup", "-cli"},
                             [](FakeRoads& r) { r.answer = false; },
                             {loadDefault, setupDefault + "mail=1 disk=0", askCopy},
                             0,
                             ""},
                    RoadCase{"NoSettingsRunSetupThenCopyWithoutAsking",
                             {"-cli"},
                             [](FakeRoads& r) {
                                 // The dialogue starts from an empty config, "mail=0 disk=0", and
                                 // switches the Disk on; the run must receive the edited config,
                                 // not the one from load.
                                 noFile(r);
                                 r.dialogue = [](config& c) { c.Disk.Enabled = true; };
                             },
                             {loadDefault, setupDefault + "mail=0 disk=0", "run mail=0 disk=1 dry=0 only="},
                             0,
                             done},
                    RoadCase{"BrokenSettingsGiveTheDialogueWhatWasRead",
                             {"-dry-run"},
                             [](FakeRoads& r) {
                                 // A config together with a failure means the file was read in
                                 // part. The reason is printed first, and the dialogue starts from
                                 // what was read, here mail on, instead of from nothing.
                                 r.loaded = {mailOnly(), fail("неверный JSON")};
                             },
                             {loadDefault, setupDefault + "mail=1 disk=0", "run mail=1 disk=0 dry=1 only="},
                             0,
                             "Настройки прочитаны не полностью: неверный JSON\n" + done},
                    RoadCase{"SetupOnlyEndsAfterTheDialogue",
                             {"setup-only"},
                             nullptr,
                             {loadDefault, setupDefault + "mail=1 disk=0"},
                             0,
                             ""},
                    RoadCase{"SetupOnlyWithoutSettingsEndsAfterTheDialogue",
                             {"setup-only"},
                             noFile,
                             {loadDefault, setupDefault + "mail=0 disk=0"},
                             0,
                             ""},
                    RoadCase{"SetupNotCompleted",
                             {"setup"},
                             [](FakeRoads& r) { r.setupResult = fail("бакет недоступен"); },
                             {loadDefault, setupDefault + "mail=1 disk=0"},
                             1,
                             "Настройка не завершена: бакет недоступен\n"},
                    RoadCase{"SetupOnlyNotCompleted",
                             {"setup-only"},
                             [](FakeRoads& r) { r.setupResult = fail("папка недоступна"); },
                             {loadDefault, setupDefault + "mail=1 disk=0"},
                             1,
                             "Настройка не завершена: папка недоступна\n"},
                    RoadCase{"NothingEnabledCopiesNothing",
                             {"-cli"},
                             [](FakeRoads& r) {
                                 // The load succeeds, so there is no dialogue; the check for
                                 // something to copy then ends with code 1 and no call to run.
                                 r.loaded = {config{}, {}};
                             },
                             {loadDefault},
                             1,
                             "Ни почта, ни Диск не выбраны. Запустите: stashwell setup\n"},
                    RoadCase{"NothingEnabledAfterSetup",
                             {"setup"},
                             [](FakeRoads& r) { r.dialogue = [](config& c) { c.Mail.Enabled = false; }; },
                             {loadDefault, setupDefault + "mail=1 disk=0", askCopy},
                             1,
                             "Ни почта, ни Диск не выбраны. Запустите: stashwell setup\n"}),
    [](const testing::TestParamInfo<RoadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace sw::app

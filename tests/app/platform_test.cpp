// The platform layer with its tools replaced by small scripts put first on PATH: each records
// how it was called, so the tests see the argument vector exactly as the tool would.
#include "app/platform.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "app/platform_unix.h"
#include "core/text.h"
#include "support/failing_drive.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines(const std::string& s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// Restores an environment variable when the scope ends.
class EnvVar {
public:
    explicit EnvVar(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvVar() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    void set(const std::string& v) { setenv(name_, v.c_str(), 1); }
    void unset() { unsetenv(name_); }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A folder of fake tools that is the whole PATH while the fixture lives.
class FakeTools : public ::testing::Test {
protected:
    FakeTools() : path_("PATH"), display_("DISPLAY"), wayland_("WAYLAND_DISPLAY") {
        std::string tmpl = (fs::temp_directory_path() / "sw-platform-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        dir_ = tmpl;
        fs::create_directory(dir_ / "bin");
        path_.set((dir_ / "bin").string());
        display_.set(":99");
        wayland_.unset();
    }
    ~FakeTools() override {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // A tool whose body is a POSIX shell script; only builtins and absolute paths work in it.
    void tool(const std::string& name, const std::string& body) {
        fs::path p = dir_ / "bin" / name;
        std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // Where tools write what they saw.
    fs::path record(const std::string& name) const { return dir_ / name; }

    // The content of a record once the tool wrote its last line (marked "."); tools run on
    // their own, so this waits for them, with a generous bound that only guards a hang.
    std::string awaitRecord(const std::string& name) const {
        for (int i = 0; i < 3000; ++i) {
            std::string s = readFile(record(name));
            if (s == ".\n") return "";
            if (s.ends_with("\n.\n")) return s.substr(0, s.size() - 3);
            std::this_thread::sleep_for(5ms);
        }
        return "<no record>";
    }

    fs::path dir_;
    EnvVar path_, display_, wayland_;
};

TEST_F(FakeTools, PickFolderReadsTheDialogue) {
    struct Case {
        const char* name;
        std::string script;  // zenity's body
        std::string path;
        std::string error;  // part of the message; empty: no error
    } cases[] = {
        {"chosen folder with a line end", R"(printf '/Volumes/Backup/\n')", "/Volumes/Backup", ""},
        {"blanks and repeated slashes", R"(printf '  /home/я/Копии//\n\n')", "/home/я/Копии", ""},
        {"the root folder stays itself", R"(printf '/\n')", "/", ""},
        {"cancelled", "exit 1", "", ""},
        {"cancelled with GTK chatter", R"(echo 'Gtk-WARNING: no theme' >&2; exit 1)", "", ""},
        {"dialogue broke", R"(echo 'cannot open display' >&2; exit 255)", "",
         "окно выбора папки не открылось (код 255): cannot open display"},
        {"dialogue broke silently", "exit 5", "", "окно выбора папки не открылось (код 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tool("zenity", c.script);
        auto got = pickFolder();
        if (c.error.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.path);
        } else {
            ASSERT_FALSE(got) << *got;
            EXPECT_EQ(got.error().message(), c.error);
        }
    }
}

TEST_F(FakeTools, PickFolderAsksForAFolderAndFallsBackToKDialog) {
    tool("zenity", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record("zenity").string() +
                       "'; echo . >> '" + record("zenity").string() + "'; printf '/a/b\\n'");
    auto got = pickFolder();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "/a/b");
    auto args = lines(awaitRecord("zenity"));
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[0], "--file-selection");
    EXPECT_EQ(args[1], "--directory");

    fs::remove(dir_ / "bin" / "zenity");
    EnvVar home("HOME");
    home.set("/home/тест");
    tool("kdialog", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record("kdialog").string() +
                        "'; echo . >> '" + record("kdialog").string() + "'; printf '/c/d/\\n'");
    got = pickFolder();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "/c/d");
    args = lines(awaitRecord("kdialog"));
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--getexistingdirectory");
    EXPECT_EQ(args.back(), "/home/тест");

    tool("kdialog", "exit 1");
    got = pickFolder();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "");
}

TEST_F(FakeTools, PickFolderWithoutADialogueSaysSo) {
    const std::string want = "на этом компьютере нет окна выбора папки: впишите путь вручную";
    auto got = pickFolder();  // neither tool on PATH
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);

    // A dialogue tool is of no use without a display to show it on.
    tool("zenity", R"(printf '/x\n')");
    display_.unset();
    got = pickFolder();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), want);
    wayland_.set("wayland-0");
    got = pickFolder();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, "/x");
}

// The address reaches the tool as one argument, byte for byte: no shell sees it. The program
// does not wait for the tool, yet reaps it once it ends.
TEST_F(FakeTools, OpenBrowserPassesTheAddressUntouched) {
    const std::string go = record("go").string();
    tool("xdg-open", "printf '%s\\n%s\\n%s\\n.\\n' \"$$\" \"$#\" \"$1\" > '" + record("open").string() +
                         "'; while [ ! -e '" + go + "' ]; do /bin/sleep 0.01; done");
    const std::string address = "http://127.0.0.1:8421/?a=1;b=$(touch /tmp/sw-pwned)&c=`id` 'q\" \\x|y>z";
    openBrowser(address);  // returns while the tool still waits for "go"
    auto seen = awaitRecord("open");
    ASSERT_NE(seen.find('\n'), std::string::npos) << seen;
    pid_t pid = std::stoi(seen.substr(0, seen.find('\n')));
    EXPECT_EQ(seen.substr(seen.find('\n') + 1), "1\n" + address);
    EXPECT_FALSE(fs::exists("/tmp/sw-pwned"));

    std::ofstream(go) << "";
    // A zombie still answers kill(pid, 0); only a reaped process is gone.
    for (int i = 0; i < 3000 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(::kill(pid, 0), -1) << "the tool was not reaped";

    fs::remove(dir_ / "bin" / "xdg-open");
    openBrowser("http://127.0.0.1:1/");  // no tool: nothing happens, nothing fails
}

TEST_F(FakeTools, NotifyPassesTheTextsAsArgumentsAfterTheOptions) {
    tool("notify-send", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record("notify").string() +
                            "'; echo . >> '" + record("notify").string() + "'");
    const std::string text = "-t 0 Копия ivan@yandex.ru: $(touch /tmp/sw-pwned) `id` \"q'";
    notify("Хранилка", text);
    EXPECT_EQ(awaitRecord("notify"), "--app-name=Хранилка\n--\nХранилка\n" + text);
    EXPECT_FALSE(fs::exists("/tmp/sw-pwned"));

    // Without notify-send, the notification service over D-Bus: each text one GVariant string.
    fs::remove(dir_ / "bin" / "notify-send");
    tool("gdbus", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record("gdbus").string() + "'; echo . >> '" +
                      record("gdbus").string() + "'");
    notify("Хранилка", "It's a \\ test\tend");
    EXPECT_EQ(awaitRecord("gdbus"),
              "call\n--session\n--dest\norg.freedesktop.Notifications\n--object-path\n/org/freedesktop/Notifications\n"
              "--method\norg.freedesktop.Notifications.Notify\n'Хранилка'\n0\n''\n'Хранилка'\n"
              "'It\\'s a \\\\ test\\u0009end'\n[]\n{}\n10000");

    fs::remove(dir_ / "bin" / "gdbus");
    notify("Хранилка", "никуда");  // no tool: nothing shown, nothing fails
}

TEST_F(FakeTools, KeepAwakeHoldsTheLockUntilEnded) {
    const std::string rec = record("inhibit").string();
    tool("systemd-inhibit", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + rec + "'; echo $$ >> '" + rec +
                                "'; echo . >> '" + rec + "'; exec /bin/cat");
    auto end = keepAwake();
    auto seen = lines(awaitRecord("inhibit"));
    ASSERT_EQ(seen.size(), 6u);
    EXPECT_EQ(seen[0], "--what=idle:sleep");
    EXPECT_EQ(seen[1], "--who=stashwell");
    EXPECT_TRUE(seen[2].starts_with("--why=")) << seen[2];
    EXPECT_EQ(seen[3], "--mode=block");
    EXPECT_EQ(seen[4], "cat");
    pid_t pid = std::stoi(seen[5]);
    EXPECT_EQ(::kill(pid, 0), 0) << "the helper is not running";

    end();
    // Ended and reaped: the process number is gone, no zombie left.
    EXPECT_EQ(::kill(pid, 0), -1);
    EXPECT_EQ(errno, ESRCH);
    end();  // a second call does nothing
}

// The helper must never outlive the program: when the process that started it ends without
// calling the returned function, the helper's command ends too.
TEST_F(FakeTools, KeepAwakeEndsWithTheProgram) {
    const std::string rec = record("inhibit").string();
    tool("systemd-inhibit", "echo started > '" + rec + "'; /bin/cat; echo . >> '" + rec + "'");
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto end = keepAwake();
        for (int i = 0; i < 3000 && readFile(rec).empty(); ++i) std::this_thread::sleep_for(5ms);
        // While the program lives, the command keeps running.
        std::this_thread::sleep_for(50ms);
        std::_Exit(readFile(rec) == "started\n" ? 0 : 2);  // without calling end
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the command did not wait for the program";
    EXPECT_EQ(awaitRecord("inhibit"), "started");
}

TEST_F(FakeTools, KeepAwakeWithoutTheToolStartsNothing) {
    auto end = keepAwake();
    // No helper was started: this process has no child at all.
    errno = 0;
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    end();  // and ending it does nothing
}

TEST_F(FakeTools, SetEchoRunsSttyOnOurInput) {
    const std::string rec = record("stty").string();
    tool("stty", "read line; printf '%s\\n%s\\n.\\n' \"$1\" \"$line\" > '" + rec + "'; exit 0");
    // Our standard input becomes a pipe holding one line, which stty must be able to read.
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    ASSERT_EQ(::write(p[1], "typed\n", 6), 6);
    ::close(p[1]);
    int saved = ::dup(0);
    ::dup2(p[0], 0);
    ::close(p[0]);
    bool off = setEcho(false);
    ::dup2(saved, 0);
    ::close(saved);
    EXPECT_TRUE(off);
    EXPECT_EQ(awaitRecord("stty"), "-echo\ntyped");

    tool("stty", "printf '%s\\n.\\n' \"$1\" > '" + rec + "'; exit 1");
    EXPECT_FALSE(setEcho(true));
    EXPECT_EQ(awaitRecord("stty"), "echo");

    fs::remove(dir_ / "bin" / "stty");
    EXPECT_FALSE(setEcho(true));
}

TEST(FreeSpace, OfAFileSystemAndOfNothing) {
    auto free = freeSpace(fs::temp_directory_path().string());
    ASSERT_TRUE(free) << free.error().message();
    EXPECT_GT(*free, 0);

    auto none = freeSpace("/nonexistent-sw/папка");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), "/nonexistent-sw/папка: нет такого файла или папки");

    // A drive that fails the question: its cause, not a made-up figure.
    localfs::testing::FailingDrive drive({{localfs::sys::Call::freeSpace, EIO, 1}});
    Result<int64_t> failed;
    {
        localfs::testing::Installed in(drive);
        failed = freeSpace(fs::temp_directory_path().string());
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), fs::temp_directory_path().string() + ": ошибка ввода-вывода");
}

TEST(Battery, LowOnlyWhenDischargingBelowTwentyPercent) {
    struct Case {
        const char* out;
        bool low;
    };
    const Case pmset[] = {
        {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t15%; discharging; 0:51 remaining "
         "present: true\n",
         true},
        {"Now drawing from 'Battery Power'\n -InternalBattery-0 (id=4653155)\t20%; discharging; 1:10 remaining "
         "present: true\n",
         false},
        {"Now drawing from 'AC Power'\n -InternalBattery-0 (id=4653155)\t5%; charging; 2:00 remaining present: true\n",
         false},
        {"Now drawing from 'AC Power'\n", false},  // a Mac without a battery
        {"Now drawing from 'Battery Power'\n", false},
        {"", false},
    };
    for (const auto& c : pmset) EXPECT_EQ(posix::lowOnPmset(c.out), c.low) << c.out;

    struct Supply {
        std::string name, type, value, status = "", scope = "";
    };
    struct Tree {
        std::string name;
        std::vector<Supply> supplies;
        bool low;
    };
    const std::vector<Tree> trees = {
        {"laptop on battery", {{"AC", "Mains", "0"}, {"BAT0", "Battery", "12", "Discharging"}}, true},
        {"charger plugged in", {{"AC", "Mains", "1"}, {"BAT0", "Battery", "12", "Discharging"}}, false},
        {"charging", {{"BAT0", "Battery", "12", "Charging"}}, false},
        {"enough left", {{"BAT0", "Battery", "45", "Discharging"}}, false},
        {"two batteries on average",
         {{"BAT0", "Battery", "5", "Discharging"}, {"BAT1", "Battery", "40", "Unknown"}},
         false},
        {"a mouse's battery is not the computer's",
         {{"hidpp_battery_0", "Battery", "3", "Discharging", "Device"}, {"AC", "Mains", "1"}},
         false},
        {"a desktop", {}, false},
    };
    for (const auto& t : trees) {
        const fs::path dir = fs::temp_directory_path() / ("power-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        for (const auto& s : t.supplies) {
            fs::create_directories(dir / s.name);
            std::ofstream(dir / s.name / "type") << s.type << "\n";
            std::ofstream(dir / s.name / (s.type == "Battery" ? "capacity" : "online")) << s.value << "\n";
            if (!s.status.empty()) std::ofstream(dir / s.name / "status") << s.status << "\n";
            if (!s.scope.empty()) std::ofstream(dir / s.name / "scope") << s.scope << "\n";
        }
        EXPECT_EQ(posix::lowOnPowerSupply(dir.string()), t.low) << t.name;
        fs::remove_all(dir);
    }
    EXPECT_FALSE(posix::lowOnPowerSupply("/nonexistent-sw"));
}

// The login item's files, read back by the tools that will read them: launchd's property list
// format through Python's plistlib, the unit through systemd-analyze, the desktop entry through
// desktop-file-validate. The program lies where a careful path must survive: blanks, "%", "$",
// "&", "<" and a Cyrillic name.
TEST(LoginItem, FilesReadBackAsTheProgramAndItsFlag) {
    const fs::path dir = fs::temp_directory_path() / ("Мои программы & <x> 50% $HOME " + std::to_string(::getpid()));
    fs::create_directories(dir);
    const fs::path program = dir / "stashwell";
    fs::copy_file("/bin/true", program, fs::copy_options::overwrite_existing);
    ASSERT_TRUE(posix::checkItemProgram(program.string()));

    const fs::path plist = dir / "agent.plist";
    std::ofstream(plist) << posix::launchAgentPlist(program.string());
    auto read = posix::run(
        {"/usr/bin/python3", "-c",
         "import plistlib, sys, json\n"
         "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
         "print(json.dumps([d['Label'], d['ProgramArguments'], d['RunAtLoad'], sorted(d)], ensure_ascii=False))",
         plist.string()},
        {.captureOut = true, .captureErr = true});
    ASSERT_TRUE(read) << read.error().message();
    ASSERT_EQ(read->code, 0) << read->err;
    EXPECT_EQ(trimSpace(read->out), "[\"ru.stashwell.window\", [\"" + program.string() +
                                        "\", \"-background\"], true, [\"Label\", "
                                        "\"ProgramArguments\", \"RunAtLoad\"]]");

    const fs::path unit = dir / "stashwell.service";
    std::ofstream(unit) << posix::systemdUnit(program.string());
    // systemd-analyze finds the executable only when the quoting gave back the very path.
    auto verified =
        posix::run({"/usr/bin/systemd-analyze", "verify", unit.string()}, {.captureOut = true, .captureErr = true});
    ASSERT_TRUE(verified) << verified.error().message();
    EXPECT_EQ(verified->code, 0) << verified->err;
    EXPECT_EQ(verified->err, "");

    const fs::path entry = dir / "stashwell.desktop";
    std::ofstream(entry) << posix::desktopEntry(program.string());
    auto valid =
        posix::run({"/usr/bin/desktop-file-validate", entry.string()}, {.captureOut = true, .captureErr = true});
    ASSERT_TRUE(valid) << valid.error().message();
    EXPECT_EQ(valid->code, 0) << valid->out << valid->err;
    EXPECT_EQ(valid->out + valid->err, "");
    fs::remove_all(dir);

    // Paths a login item cannot carry.
    for (const char* bad : {"stashwell", "./stashwell", "/opt/a\nb/stashwell", "/opt/\x7f/stashwell", "/opt/\xff/x"})
        EXPECT_FALSE(posix::checkItemProgram(bad)) << bad;
}

TEST(ChildProcess, CapturesBothStreamsAndTheExitCode) {
    // More than a pipe holds on each stream, so a runner that reads one stream at a time hangs.
    auto f = posix::run(
        {"/bin/sh", "-c", "i=0; while [ $i -lt 3000 ]; do echo out-$i; echo err-$i >&2; i=$((i+1)); done; exit 3"},
        {.captureOut = true, .captureErr = true});
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->code, 3);
    EXPECT_EQ(lines(f->out).size(), 3000u);
    EXPECT_EQ(lines(f->err).size(), 3000u);
    EXPECT_EQ(lines(f->out).back(), "out-2999");

    auto missing = posix::run({"/nonexistent-sw/tool"}, {});
    ASSERT_FALSE(missing);
}

TEST(ChildProcess, ToolsStartWithDefaultSignals) {
    // An ignored SIGPIPE of ours would otherwise reach the tool.
    struct sigaction ign {
    }, old{};
    ign.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ign, &old);
    auto f = posix::run({"/bin/sh", "-c", "grep SigIgn /proc/self/status"}, {.captureOut = true});
    ::sigaction(SIGPIPE, &old, nullptr);
    ASSERT_TRUE(f) << f.error().message();
    // SIGPIPE is signal 13: bit 12 of the mask, in the fourth hex digit from the right.
    auto hex = std::string(sw::trimSpace(f->out.substr(f->out.find(':') + 1)));
    unsigned long long mask = std::stoull(hex, nullptr, 16);
    EXPECT_EQ(mask & (1ull << 12), 0u) << f->out;
}

}  // namespace
}  // namespace sw::app

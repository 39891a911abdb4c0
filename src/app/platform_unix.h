// What the macOS and Linux platform layers share: finding a tool on PATH and running it as a
// child process with an argument vector (never a shell).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace sw::app::posix {

// The full path of the executable file name in one of PATH's folders, empty when there is none
// (an empty PATH entry means the current folder, as for the shell).
std::string findProgram(std::string_view name);

// Where a child's standard streams go. Streams not kept or captured go to /dev/null.
struct Streams {
    bool keepStdin = false;   // standard input is ours (a terminal for stty)
    bool captureOut = false;  // standard output comes back in Finished::out
    bool captureErr = false;  // standard error comes back in Finished::err
    int stdinFd = -1;         // when not negative: the child's standard input (keepStdin is ignored)
};

struct Finished {
    int code = -1;  // exit code; -1 when a signal ended the child
    std::string out;
    std::string err;
};

// Starts argv (argv[0] a full path) with default signal handling and an empty signal mask.
// The process number, or an error when it could not be started.
Result<pid_t> spawn(const std::vector<std::string>& argv, const Streams& s);

// Runs argv to its end, capturing what s asks for.
Result<Finished> run(const std::vector<std::string>& argv, const Streams& s);

// Starts argv and forgets it; a background thread reaps it once it ends. False when it could
// not be started.
bool startDetached(const std::vector<std::string>& argv);

// A helper that keeps the computer awake: it runs argv with a pipe as its standard input,
// which we hold (close-on-exec, so no other child inherits it); the tool is expected to end when
// that pipe closes, which happens at the latest when this process ends. The returned function
// closes the pipe, terminates the helper and reaps it; calling it again, or dropping it uncalled,
// does the same once. A helper that cannot be started gives a function that does nothing.
std::function<void()> holdWhileAlive(const std::vector<std::string>& argv);

// The folder a dialogue printed: white space at both ends and every trailing "/" removed; the
// root folder itself stays "/".
std::string chosenFolder(std::string_view out);

// The error of a folder dialogue that ended other than by a choice or a cancel, with what the
// tool said on its error output.
Error folderDialogueFailed(const Finished& f);

// Whether the computer runs on its battery below lowBatteryPercent, from what "pmset -g batt"
// printed (macOS). A computer without a battery, or one on its charger, is never low.
bool lowOnPmset(std::string_view out);

// The same from a folder laid out like Linux's /sys/class/power_supply: low when no charger
// (a "Mains" or "USB" supply) is online and the system's batteries (not those of a mouse or a
// keyboard) are discharging with less than lowBatteryPercent on average. Unreadable: not low.
bool lowOnPowerSupply(const std::string& dir);

inline constexpr int lowBatteryPercent = 20;

// ---- The login item: the files that start "program -background" at login ----

// The flag the login item starts the program with: the window without a browser.
inline constexpr std::string_view backgroundFlag = "-background";
// The launchd job's name (macOS) and the file names of the systemd unit and the desktop entry.
inline constexpr std::string_view launchAgentLabel = "ru.stashwell.window";
inline constexpr std::string_view systemdUnitName = "stashwell.service";
inline constexpr std::string_view desktopEntryName = "stashwell.desktop";

// A program path fit for a login item: absolute, UTF-8, no control characters (a line break
// would end the line it stands on and start another).
Status checkItemProgram(std::string_view program);

// The LaunchAgent property list (macOS): the label, the program and its flag as the argument
// vector, started at load (which is at login). No ProcessType: launchd's "Background" would
// throttle the copy's disk and network as a chore's.
std::string launchAgentPlist(std::string_view program);
// The systemd user unit (Linux): the program as its ExecStart, wanted by the user's default
// target, so that it starts with the user's manager at login.
std::string systemdUnit(std::string_view program);
// The XDG autostart entry (Linux desktops without a user manager).
std::string desktopEntry(std::string_view program);

// The user's configuration folder: XDG_CONFIG_HOME when absolute, else ~/.config.
std::string configHome();

// The reason for a question in dialogues.
inline constexpr std::string_view folderPrompt = "Куда складывать копию почты и Диска? Можно выбрать внешний диск.";

}  // namespace sw::app::posix

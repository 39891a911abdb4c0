// The few operating-system tools the program uses, behind one small interface with a file
// per platform (platform_darwin.cpp, platform_linux.cpp) and what they share
// (platform_unix.cpp). Child processes get an argument vector, never a shell.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sw::app {

// Starts keeping the computer from idle sleep while this process lives (macOS: caffeinate
// -i -w PID; Linux: systemd-inhibit when present, else nothing). Returns the function that
// ends it: it stops the helper process and waits for it. Never fails; without a tool the
// returned function does nothing.
std::function<void()> keepAwake();

// Opens the address in the user's browser (macOS: open; Linux: xdg-open), without waiting
// for it and without looking at the outcome.
void openBrowser(std::string_view address);

// The folder chosen in the system's folder dialogue (macOS: osascript; Linux: zenity or
// kdialog), without trailing "/". An empty path and no error when the user cancelled; a clear
// error when the system has no folder dialogue.
Result<std::string> pickFolder();

// Bytes free for an unprivileged user on the file system holding path.
Result<int64_t> freeSpace(const std::string& path);

// True when the computer runs on its battery below 20 % (macOS: pmset -g batt; Linux:
// /sys/class/power_supply): scheduled copies then wait for the charger. False when it cannot
// tell, and always on a computer without a battery.
bool lowBattery();

// Shows a desktop notification (macOS: osascript, the texts passed as arguments, never inside
// the script; Linux: notify-send), without waiting for it. Nothing where neither exists.
void notify(std::string_view title, std::string_view text);

// The absolute path of the running program's file, symbolic links resolved.
Result<std::string> programPath();

// Whether the program starts at login: its login item exists (macOS: a LaunchAgent; Linux: a
// systemd user unit, or an XDG autostart entry where no user manager runs).
bool autostartOn();

// Makes the program start at login in the background ("-background": the window without a
// browser, running due repeats), or stops it from doing so and removes every file the choice
// wrote. asItem: this process is the one the login item started; turning the item off leaves
// it running rather than ending the process that serves the request.
Status setAutostart(bool on, bool asItem);

// With the login item on and naming another program file (the program was moved or
// replaced), writes it again for this one. Nothing otherwise.
void renewAutostart(bool asItem);

// Turns the terminal's echo of standard input off or on (stty -echo / stty echo, attached to
// standard input). False when that failed, for example when input is not a terminal.
bool setEcho(bool on);

}  // namespace sw::app

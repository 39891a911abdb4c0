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

// Turns the terminal's echo of standard input off or on (stty -echo / stty echo, attached to
// standard input). False when that failed, for example when input is not a terminal.
bool setEcho(bool on);

}  // namespace sw::app

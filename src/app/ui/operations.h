// The operations through which the window reaches the outside: the sign-in and destination
// checks, the copies, the volume counts and the few system tools. The window holds one set;
// tests replace single fields to stand in for the network or the user.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/copy_run.h"
#include "app/settings.h"
#include "core/error.h"

namespace sw::app {

struct operations {
    // What the bucket check had to say, sentence by sentence (checkBucket).
    std::function<Result<std::vector<std::string>>(const config&)> checkBucket;
    std::function<Result<std::string>(const std::string& token)> whoAmI;  // the login
    std::function<Status(const std::string& token)> checkDisk;
    std::function<Status(const config&)> checkMail;
    // True when the copy went cleanly.
    std::function<bool(const config&, bool dryRun, sink&, const stopFunc&)> runCopy;
    // The check of the copy; true when everything checked equals what Yandex has.
    std::function<bool(const config&, bool dryRun, sink&, const stopFunc&)> runCheck;
    // Message count and bytes.
    std::function<Result<std::pair<int64_t, int64_t>>(const config&)> mailVolume;
    // Disk bytes without the trash, and unlimited-photo bytes.
    std::function<Result<std::pair<int64_t, int64_t>>(const config&)> diskVolume;
    std::function<Result<std::string>()> pickFolder;  // empty when the user cancelled
    // The cleaned folder path and the check's outcome.
    std::function<std::pair<std::string, Status>(const std::string&)> checkFolder;
    std::function<Result<int64_t>(const std::string&)> freeSpace;
    // Keeps the computer awake during a copy; gives the function that ends it. Does nothing
    // unless set, so a window made in a test never holds the computer awake.
    std::function<std::function<void()>()> keepAwake = [] { return std::function<void()>([] {}); };
    // The computer runs on a low battery, so scheduled copies wait. False unless set, so a
    // window made in a test never reads the real battery.
    std::function<bool()> lowBattery = [] { return false; };
    // Whether the program starts at login, and turning that on or off (asItem: this process is
    // the one the login item started). Off and refused unless set, so a test never writes one.
    std::function<bool()> autostartOn = [] { return false; };
    std::function<Status(bool on, bool asItem)> setAutostart = [](bool, bool) -> Status {
        return sw::fail("автозапуск здесь недоступен");
    };
    // Shows a desktop notification, or nothing where the system has no way to. Shows nothing
    // unless set, so a window made in a test never notifies the desktop.
    std::function<void(const std::string& title, const std::string& text)> notify = [](const std::string&,
                                                                                       const std::string&) {};
};

// The real operations: the program's checks, copy run and sources, and the platform layer.
operations realOperations();

}  // namespace sw::app

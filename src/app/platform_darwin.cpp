// The platform layer on macOS: caffeinate, open, osascript, pmset, launchctl.
#include <limits.h>
#include <mach-o/dyld.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "app/platform.h"
#include "app/platform_unix.h"
#include "core/os_error.h"
#include "core/stream.h"
#include "localfs/durable.h"
#include "localfs/sys.h"

namespace sw::app {

namespace {

// A system tool, always from where macOS keeps it (/usr/bin, protected by the system): a
// program of the same name earlier on PATH must not be run in its place.
std::string tool(std::string_view name) { return "/usr/bin/" + std::string(name); }

}  // namespace

std::function<void()> keepAwake() {
    // caffeinate ends by itself once this process is gone (-w).
    return posix::holdWhileAlive({tool("caffeinate"), "-i", "-w", std::to_string(::getpid())});
}

void openBrowser(std::string_view address) { posix::startDetached({tool("open"), std::string(address)}); }

Result<std::string> pickFolder() {
    std::string script = "set f to choose folder with prompt \"" + std::string(posix::folderPrompt) + "\"";
    auto f = posix::run({tool("osascript"), "-e", script, "-e", "POSIX path of f"},
                        {.captureOut = true, .captureErr = true});
    if (!f) return fail(wrapf(f.error(), "окно выбора папки не открылось: {}", f.error()));
    if (f->code != 0) {
        // -128: the user pressed Cancel.
        if (f->err.find("-128") != std::string::npos) return std::string();
        return fail(posix::folderDialogueFailed(*f));
    }
    return posix::chosenFolder(f->out);
}

bool lowBattery() {
    auto f = posix::run({tool("pmset"), "-g", "batt"}, {.captureOut = true});
    return f && f->code == 0 && posix::lowOnPmset(f->out);
}

void notify(std::string_view title, std::string_view text) {
    // The texts reach the script as its arguments: nothing in them is ever read as AppleScript.
    posix::startDetached({tool("osascript"), "-e", "on run argv", "-e",
                          "display notification (item 2 of argv) with title (item 1 of argv)", "-e", "end run",
                          std::string(title), std::string(text)});
}

Result<std::string> programPath() {
    uint32_t size = 0;
    (void)_NSGetExecutablePath(nullptr, &size);
    std::string raw(size, '\0');
    if (_NSGetExecutablePath(raw.data(), &size) != 0) return fail(Error("не удалось узнать, где лежит программа"));
    raw.resize(std::strlen(raw.c_str()));
    char resolved[PATH_MAX];
    if (::realpath(raw.c_str(), resolved) == nullptr) return fail(lastOSError(raw));
    return std::string(resolved);
}

namespace {

std::string agentPath() {
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/Library/LaunchAgents/" +
           std::string(posix::launchAgentLabel) + ".plist";
}

// The user's graphical session as launchctl names it: gui/<uid>.
std::string domain() { return "gui/" + std::to_string(::getuid()); }

// Loads the agent into the session, which starts it at once (RunAtLoad); one that is loaded
// already is unloaded first, so that the new file counts. A failure is not an error: the file
// is loaded at the next login all the same.
void reload(const std::string& path) {
    (void)posix::run({tool("launchctl"), "bootout", domain() + "/" + std::string(posix::launchAgentLabel)}, {});
    (void)posix::run({tool("launchctl"), "bootstrap", domain(), path}, {});
}

Status writeAgent(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return fail(errorf("{}: папка не создана: {}", path, ec.message()));
    StringReader body{std::string(text)};
    // launchd refuses a property list that others may write.
    return localfs::writeDurably(path, body, static_cast<int64_t>(text.size()),
                                 {.tmpPrefix = "." + std::string(posix::launchAgentLabel) + ".tmp-",
                                  .mode = 0644,
                                  .exactMode = true,
                                  .shownAs = path});
}

}  // namespace

bool autostartOn() {
    std::error_code ec;
    return std::filesystem::exists(agentPath(), ec);
}

Status setAutostart(bool on, bool asItem) {
    const std::string path = agentPath();
    if (on) {
        auto program = programPath();
        if (!program) return fail(program.error());
        if (Status st = posix::checkItemProgram(*program); !st) return st;
        if (Status st = writeAgent(path, posix::launchAgentPlist(*program)); !st) return st;
        // The agent started now finds this window serving and ends; from within, it is loaded.
        if (!asItem) reload(path);
        return {};
    }
    // Unloading ends the process the agent started: from within, it serves on until it ends.
    if (!asItem)
        (void)posix::run({tool("launchctl"), "bootout", domain() + "/" + std::string(posix::launchAgentLabel)}, {});
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return fail(errorf("{}: не удалён: {}", path, ec.message()));
    return {};
}

void renewAutostart(bool asItem) {
    const std::string path = agentPath();
    std::ifstream in(path, std::ios::binary);
    if (!in) return;
    std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto program = programPath();
    if (!program || !posix::checkItemProgram(*program)) return;
    const std::string want = posix::launchAgentPlist(*program);
    if (have == want || !writeAgent(path, want)) return;
    if (!asItem) reload(path);
}

// statfs, not statvfs: macOS's statvfs counts blocks in 32 bits, so on a drive of more than
// 16 TiB (4 KiB blocks) it reports a wrapped, much too small free space.
Result<int64_t> freeSpace(const std::string& path) {
    struct statfs st;
    if (localfs::sys::statfs(path.c_str(), &st) != 0) return fail(lastOSError(path));
    return int64_t(st.f_bavail) * int64_t(st.f_bsize);
}

}  // namespace sw::app

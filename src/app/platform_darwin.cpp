// The platform layer on macOS: caffeinate, open, osascript.
#include <sys/mount.h>
#include <sys/param.h>
#include <unistd.h>

#include <string>

#include "app/platform.h"
#include "app/platform_unix.h"
#include "core/os_error.h"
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

// statfs, not statvfs: macOS's statvfs counts blocks in 32 bits, so on a drive of more than
// 16 TiB (4 KiB blocks) it reports a wrapped, much too small free space.
Result<int64_t> freeSpace(const std::string& path) {
    struct statfs st;
    if (localfs::sys::statfs(path.c_str(), &st) != 0) return fail(lastOSError(path));
    return int64_t(st.f_bavail) * int64_t(st.f_bsize);
}

}  // namespace sw::app

// The platform layer on Linux: systemd-inhibit, xdg-open, zenity or kdialog.
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "app/platform.h"
#include "app/platform_unix.h"
#include "core/os_error.h"
#include "localfs/sys.h"

namespace sw::app {

std::function<void()> keepAwake() {
    std::string inhibit = posix::findProgram("systemd-inhibit");
    if (inhibit.empty()) return [] {};
    // The lock lasts while "cat" runs; cat ends when our end of its input closes, which is at
    // the latest when this process ends, so the lock never outlives us.
    return posix::holdWhileAlive({inhibit, "--what=idle:sleep", "--who=stashwell",
                                  "--why=идёт копирование почты и Диска", "--mode=block", "cat"});
}

void openBrowser(std::string_view address) {
    std::string open = posix::findProgram("xdg-open");
    if (open.empty()) return;
    posix::startDetached({open, std::string(address)});
}

Result<std::string> pickFolder() {
    const char* display = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    bool hasDisplay = (display != nullptr && *display != '\0') || (wayland != nullptr && *wayland != '\0');
    std::vector<std::string> argv;
    if (hasDisplay) {
        if (std::string zenity = posix::findProgram("zenity"); !zenity.empty()) {
            argv = {zenity, "--file-selection", "--directory", "--title=" + std::string(posix::folderPrompt)};
        } else if (std::string kdialog = posix::findProgram("kdialog"); !kdialog.empty()) {
            const char* home = std::getenv("HOME");
            argv = {kdialog, "--title", std::string(posix::folderPrompt), "--getexistingdirectory",
                    home != nullptr && *home != '\0' ? home : "/"};
        }
    }
    if (argv.empty()) return fail(Error("на этом компьютере нет окна выбора папки: впишите путь вручную"));

    auto f = posix::run(argv, {.captureOut = true, .captureErr = true});
    if (!f) return fail(wrapf(f.error(), "окно выбора папки не открылось: {}", f.error()));
    // Both tools end with 1 when the user closes the dialogue without a choice.
    if (f->code == 1) return std::string();
    if (f->code != 0) {
        return fail(posix::folderDialogueFailed(*f));
    }
    return posix::chosenFolder(f->out);
}

Result<int64_t> freeSpace(const std::string& path) {
    struct statvfs st;
    if (localfs::sys::statvfs(path.c_str(), &st) != 0) return fail(lastOSError(path));
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

}  // namespace sw::app

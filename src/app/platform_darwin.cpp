// The platform layer on macOS: caffeinate, open, osascript.
#include <unistd.h>

#include <string>

#include "app/platform.h"
#include "app/platform_unix.h"

namespace sw::app {

namespace {

// A system tool: from PATH when found there, else from where macOS keeps it.
std::string tool(std::string_view name) {
    std::string p = posix::findProgram(name);
    return p.empty() ? "/usr/bin/" + std::string(name) : p;
}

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

}  // namespace sw::app

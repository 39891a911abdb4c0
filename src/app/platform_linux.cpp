// The platform layer on Linux: systemd-inhibit, xdg-open, zenity or kdialog, notify-send,
// /sys/class/power_supply, systemctl --user or the XDG autostart folder.
#include <fmt/format.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "app/platform.h"
#include "app/platform_unix.h"
#include "core/os_error.h"
#include "core/stream.h"
#include "core/text.h"
#include "localfs/durable.h"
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

namespace {

// A text as a GVariant string literal for gdbus: single quotes, with the quote, the backslash
// and every control character escaped, so that nothing in it is read as anything but text.
std::string gvariantString(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '\\' || c == '\'') {
            out += '\\';
            out += c;
        } else if (u < 0x20 || u == 0x7f) {
            out += fmt::format("\\u{:04x}", u);
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

void notify(std::string_view title, std::string_view text) {
    if (std::string send = posix::findProgram("notify-send"); !send.empty()) {
        // "--" ends the options: a text that begins with a dash is shown, not parsed.
        posix::startDetached({send, "--app-name=Хранилка", "--", std::string(title), std::string(text)});
        return;
    }
    // Without libnotify's tool, the desktop's notification service itself, over D-Bus.
    std::string gdbus = posix::findProgram("gdbus");
    if (gdbus.empty()) return;
    posix::startDetached({gdbus, "call", "--session", "--dest", "org.freedesktop.Notifications", "--object-path",
                          "/org/freedesktop/Notifications", "--method", "org.freedesktop.Notifications.Notify",
                          gvariantString("Хранилка"), "0", "''", gvariantString(title), gvariantString(text), "[]",
                          "{}", "10000"});
}

bool lowBattery() { return posix::lowOnPowerSupply("/sys/class/power_supply"); }

Result<std::string> programPath() {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(errorf("не удалось узнать, где лежит программа: {}", ec.message()));
    return p.string();
}

namespace {

struct itemFiles {
    std::string unit, wants, desktop;
};

itemFiles itemPaths() {
    const std::string config = posix::configHome();
    return {config + "/systemd/user/" + std::string(posix::systemdUnitName),
            config + "/systemd/user/default.target.wants/" + std::string(posix::systemdUnitName),
            config + "/autostart/" + std::string(posix::desktopEntryName)};
}

// systemctl --user with the words given; its outcome, or an error when it is not there.
Result<posix::Finished> systemctl(std::vector<std::string> words) {
    std::string tool = posix::findProgram("systemctl");
    if (tool.empty()) return fail(Error("нет systemctl"));
    words.insert(words.begin(), {tool, "--user"});
    return posix::run(words, {.captureOut = true, .captureErr = true});
}

// A user manager answers: the unit can be enabled. Without one (no systemd, a session without
// it) the desktop's autostart folder is used.
bool userManager() {
    auto f = systemctl({"show-environment"});
    return f && f->code == 0;
}

Status writeItem(const std::string& path, const std::string& text) {
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (ec) return fail(errorf("{}: папка не создана: {}", path, ec.message()));
    StringReader body{std::string(text)};
    const std::string base = std::filesystem::path(path).filename().string();
    return localfs::writeDurably(path, body, static_cast<int64_t>(text.size()),
                                 {.tmpPrefix = "." + base + ".tmp-", .mode = 0644, .exactMode = true, .shownAs = path});
}

Status removeItem(const std::string& path) {
    std::error_code ec;
    // A dangling link (the enable link to a unit already gone) is removed as well.
    if (!std::filesystem::remove(path, ec) && ec && ec != std::errc::no_such_file_or_directory)
        return fail(errorf("{}: не удалён: {}", path, ec.message()));
    return {};
}

std::string said(const posix::Finished& f) {
    std::string_view t = trimSpace(f.err.empty() ? f.out : f.err);
    return t.empty() ? fmt::format("код {}", f.code) : std::string(t);
}

Status turnOn(const std::string& program, bool asItem) {
    const itemFiles files = itemPaths();
    if (userManager()) {
        if (Status st = writeItem(files.unit, posix::systemdUnit(program)); !st) return st;
        (void)systemctl({"daemon-reload"});
        auto enabled = systemctl({"enable", std::string(posix::systemdUnitName)});
        if (enabled && enabled->code == 0) {
            // Started now as well, as launchd does on a Mac; beside a window that serves already
            // it finds the port taken and ends.
            if (!asItem) (void)systemctl({"start", "--no-block", std::string(posix::systemdUnitName)});
            return removeItem(files.desktop);  // one way at a time
        }
        const std::string why = enabled ? said(*enabled) : enabled.error().message();
        (void)removeItem(files.unit);
        (void)systemctl({"daemon-reload"});
        return fail(errorf("systemd не включил автозапуск: {}", why));
    }
    if (Status st = writeItem(files.desktop, posix::desktopEntry(program)); !st) return st;
    // A unit left from a session that had a user manager would start a second copy of us.
    if (Status st = removeItem(files.wants); !st) return st;
    return removeItem(files.unit);
}

}  // namespace

bool autostartOn() {
    const itemFiles files = itemPaths();
    std::error_code ec;
    return std::filesystem::exists(files.unit, ec) || std::filesystem::exists(files.desktop, ec);
}

Status setAutostart(bool on, bool asItem) {
    if (on) {
        auto program = programPath();
        if (!program) return fail(program.error());
        if (Status st = posix::checkItemProgram(*program); !st) return st;
        return turnOn(*program, asItem);
    }
    const itemFiles files = itemPaths();
    const bool manager = userManager();
    std::error_code ec;
    if (manager && std::filesystem::exists(files.unit, ec)) {
        // From outside, the instance the item started ends too; from within, it serves on.
        std::vector<std::string> words = {"disable"};
        if (!asItem) words.push_back("--now");
        words.emplace_back(posix::systemdUnitName);
        (void)systemctl(words);
    }
    Status removed = removeItem(files.wants);
    for (const auto& path : {files.unit, files.desktop})
        if (Status st = removeItem(path); !st && removed) removed = st;
    if (manager) (void)systemctl({"daemon-reload"});
    return removed;
}

void renewAutostart(bool) {
    auto program = programPath();
    if (!program || !posix::checkItemProgram(*program)) return;
    const itemFiles files = itemPaths();
    auto renew = [](const std::string& path, const std::string& want) {
        std::ifstream in(path, std::ios::binary);
        if (!in) return false;
        std::string have((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return have != want && writeItem(path, want).has_value();
    };
    if (renew(files.unit, posix::systemdUnit(*program))) (void)systemctl({"daemon-reload"});
    (void)renew(files.desktop, posix::desktopEntry(*program));
}

Result<int64_t> freeSpace(const std::string& path) {
    struct statvfs st;
    if (localfs::sys::statvfs(path.c_str(), &st) != 0) return fail(lastOSError(path));
    return int64_t(st.f_bavail) * int64_t(st.f_frsize);
}

}  // namespace sw::app

#include "app/ui/run_ui.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>
#include <vector>

#include "app/platform.h"
#include "app/services.h"
#include "app/startup.h"
#include "app/ui/server.h"
#include "core/stream.h"
#include "core/text.h"
#include "localfs/durable.h"

namespace sw::app {

namespace {

std::string homeDir() {
    const char* home = std::getenv("HOME");
    return home != nullptr && *home != '\0' ? std::string(home) : std::string(".");
}

}  // namespace

namespace {

bool due(ui& u, const account& a, Time now) REQUIRES(u.mu) {
    const accountFields& f = u.of(a);
    // A sign-in Yandex refused waits for the user to sign in again: copying would only fail.
    return f.repeat && !u.runningJob(a) && !f.nextRun.isZero() && now > f.nextRun && f.signInRefused.empty();
}

}  // namespace

bool tick(ui& u) {
    // The battery is asked without the lock (it may run a tool), and only when a copy is due.
    bool anyDue = false;
    {
        MutexLock lock(u.mu);
        const Time now = u.clock->Now();
        for (const auto& [id, a] : u.accounts) anyDue = anyDue || due(u, *a, now);
    }
    // A scheduled copy on a low battery waits for the charger; one the user starts always runs.
    const bool low = anyDue && u.ops.lowBattery();

    std::vector<ui::notice> notices;
    bool goOn = false;
    {
        MutexLock lock(u.mu);
        const Time now = u.clock->Now();
        bool busy = false;
        for (auto& [id, a] : u.accounts) {
            bool running = u.runningJob(*a) != nullptr;
            if (due(u, *a, now) && !low) {
                // Cleared first: a start that fails is not tried again until a later copy
                // sets the next run.
                u.of(*a).nextRun = Time();
                if (u.start(a, false)) u.runningJob(*a)->scheduled = true;
                running = true;
            }
            if (running || u.of(*a).repeat) busy = true;
        }
        u.staleNotices(notices);
        goOn = busy || now - u.lastSeen < u.idleLimit;
    }
    (void)u.flushFiles();
    u.send(notices);
    return goOn;
}

std::string windowFilePath(const std::string& dir) {
    return (std::filesystem::path(dir) / ".stashwell-window").string();
}

Status writeWindowFile(const std::string& dir, std::string_view address) {
    const std::string path = windowFilePath(dir);
    StringReader body{std::string(address)};
    // Private whatever an older file allowed: the address carries the session key, also in
    // what a write cut off by a kill left.
    return localfs::writeDurably(path, body, static_cast<int64_t>(address.size()),
                                 {.tmpPrefix = ".stashwell-window.tmp-",
                                  .mode = 0600,
                                  .exactMode = true,
                                  .shownAs = path,
                                  .leftoversAfter = std::chrono::minutes(10)});
}

namespace {

// Started at login, the window waits for the user to open it.
bool browserOff(bool background) {
    if (background) return true;
    const char* v = std::getenv("STASHWELL_NO_BROWSER");
    return v != nullptr && *v != '\0';
}

int windowFailed(std::ostream& out, const Error& e) {
    out << "Не удалось открыть окно программы: " << e.message() << "\nРабота в терминале: stashwell -cli\n";
    out.flush();
    return 1;
}

// The port is taken: as a rule a window of the program already runs, and the browser is sent
// there.
int toRunningWindow(const std::string& dir, bool background, bool noBrowser, const Error& listening,
                    std::ostream& out) {
    std::ifstream in(windowFilePath(dir), std::ios::binary);
    std::string address((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Started at login while the user already has the window open: nothing to do.
    if (background) return 0;
    if (in.is_open()) {
        std::string_view a = trimSpace(address);
        if (a.starts_with("http://") && !noBrowser) {
            openBrowser(a);
            return 0;
        }
    }
    return windowFailed(out, listening);
}

void startSession(ui& u, bool background) {
    u.background = background;
    // A program moved since the login item was written would no longer start at login.
    renewAutostart(background);
    const bool on = u.ops.autostartOn();
    MutexLock lock(u.mu);
    u.autostart = on;
}

void announce(std::ostream& out, const std::string& address, bool background) {
    if (background) {
        // Whatever keeps this output (launchd, the journal) is not told the session key.
        out << "Хранилка работает в фоне: копии по расписанию идут. Окно откроется командой stashwell.\n";
    } else {
        out << "Окно программы открыто в браузере. Если нет — откройте сами:\n  " << address
            << "\nНе закрывайте это окно, пока идёт копия. Работа в терминале: stashwell -cli\n";
    }
    out.flush();
}

}  // namespace

int runUI(std::ostream& out, bool background) {
    const std::string dir = homeDir();
    const std::string& port = windowPort();
    const bool noBrowser = browserOff(background);

    auto made = newUI(dir);
    if (!made) return windowFailed(out, made.error());
    std::unique_ptr<ui> u = std::move(*made);
    u->idleLimit = idleLimitFrom(std::getenv("STASHWELL_TEST_IDLE_MS"), u->idleLimit);
    u->tickEvery = std::min(u->tickEvery, u->idleLimit);
    auto server = std::make_unique<windowServer>(*u, port);
    if (Status listening = server->listen(); !listening)
        return toRunningWindow(dir, background, noBrowser, listening.error(), out);

    startSession(*u, background);
    const std::string address = server->pageAddress();
    (void)writeWindowFile(dir, address);  // without it the window works; a second start cannot reach it
    server->serve();
    announce(out, address, background);
    if (!noBrowser) openBrowser(address);

    while (!u->quit.waitFor(u->tickEvery, *u->clock))
        if (!tick(*u)) break;

    std::error_code ec;
    std::filesystem::remove(windowFilePath(dir), ec);
    // The process ends right after: a copy that still runs is cut off with it, and neither an
    // open connection nor a copy's last steps hold up the end.
    (void)server.release();
    (void)u.release();
    return 0;
}

int runUI(bool background) { return runUI(std::cout, background); }

}  // namespace sw::app

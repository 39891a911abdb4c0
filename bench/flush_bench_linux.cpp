// The slow-flush drive (tests/peers/slow_drive_linux.h) for bench/flush.sh, which writes into it
// with the folder store's own benchmark (localfs_bench) and with cp.
//   flush_bench_linux serve FLUSH_MS
// Starts the drive, prints "folder PATH" and "control PATH" lines, and keeps it until SIGTERM
// or SIGINT; then everything is undone. The control file is the drive's (reset, counts).
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "peers/slow_drive_linux.h"

int main(int argc, char** argv) {
    if (argc != 3 || std::string(argv[1]) != "serve") {
        std::fputs("usage: flush_bench_linux serve FLUSH_MS\n", stderr);
        return 2;
    }
    if (auto why = sw::peers::SlowDrive::unavailable(); !why.empty()) {
        fmt::print(stderr, "the slow-flush drive cannot run here: {}\n", why);
        return 3;
    }
    // Blocked before the drive starts, so an early signal still lets it be undone.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    auto drive = sw::peers::SlowDrive::start({.flushMs = std::atoi(argv[2])});
    if (!drive) {
        fmt::print(stderr, "{}\n", drive.error());
        return 1;
    }
    fmt::print("folder {}\ncontrol {}\n", (*drive)->folder(), (*drive)->controlFile());
    std::fflush(stdout);
    int sig;
    sigwait(&set, &sig);
    return 0;
}

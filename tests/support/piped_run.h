// Runs the built program as a user who pipes it into a pager or a log: standard output into a
// pipe, standard error into a file of its own, nothing on standard input. A run that does not
// end is killed (a hang guard only, not a time budget).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/bytes.h"
#include "support/fd.h"

namespace sw::testing {

struct PipedRun {
    int code = -1;  // the exit code; 128 and more: ended by that signal
    std::string out, err;
};

// readerGone: the reading end of the pipe is closed at once, as when the pager was quit.
inline PipedRun runPiped(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& env, bool readerGone = false) {
    PipedRun r;
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargs, cenv;
    for (const auto& a : argv) cargs.push_back(const_cast<char*>(a.c_str()));
    cargs.push_back(nullptr);
    for (const auto& e : env) cenv.push_back(const_cast<char*>(e.c_str()));
    cenv.push_back(nullptr);

    std::string errFile = (std::filesystem::temp_directory_path() / "stashwell-stderr-XXXXXX").string();
    int errFd = ::mkstemp(errFile.data());
    if (errFd < 0) {
        ADD_FAILURE() << "no file for standard error";
        return r;
    }
    noInherit(errFd);
    int out[2];
    if (pipeNoInherit(out) != 0) {
        ::close(errFd);
        ::unlink(errFile.c_str());
        ADD_FAILURE() << "pipe failed";
        return r;
    }
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errFd, 2);
    pid_t pid = -1;
    int status = 0;
    int rc = ::posix_spawn(&pid, cargs[0], &fa, nullptr, cargs.data(), cenv.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(errFd);
    if (rc != 0) {
        ::close(out[0]);
        ::unlink(errFile.c_str());
        ADD_FAILURE() << "could not start the program";
        return r;
    }
    if (readerGone) ::close(out[0]);
    // Read until the program closes its output, then reap it; kill it when it does not end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    char buf[8192];
    bool open = !readerGone;
    for (;;) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ADD_FAILURE() << "the program did not end";
            break;
        }
        if (!open) {
            if (::waitpid(pid, &status, WNOHANG) == pid) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        pollfd p{out[0], POLLIN, 0};
        if (::poll(&p, 1, 200) <= 0) continue;
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n > 0) {
            r.out.append(buf, static_cast<size_t>(n));
        } else if (n == 0 || errno != EINTR) {
            ::close(out[0]);
            open = false;
        }
    }
    if (open) ::close(out[0]);
    if (::waitpid(pid, &status, WNOHANG) == 0) ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.code = 128 + WTERMSIG(status);
    r.err = slurp(errFile);
    ::unlink(errFile.c_str());
    // Into a pipe there is nothing to redraw: no escape sequence, no carriage return at all.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos) << r.out;
    return r;
}

}  // namespace sw::testing

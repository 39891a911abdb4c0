// Runs a program on a pseudo-terminal, as a user at a terminal runs it: its standard input,
// output and error are the terminal, so it sees isatty() true, redraws its progress line and
// can turn the echo off. The test types answers and reads everything the program printed.
#pragma once

#include <fcntl.h>
#include <poll.h>
#ifdef __APPLE__
#include <util.h>  // forkpty lives here on macOS
#else
#include <pty.h>
#endif
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace sw::testing {

class PtyProcess {
public:
    // argv[0] is the program's path; env replaces the whole environment; cwd may be empty.
    PtyProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& cwd = {}) {
        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 200;  // wide enough that a progress line never wraps
        pid_ = ::forkpty(&fd_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
            std::vector<char*> a, e;
            for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
            a.push_back(nullptr);
            for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
            e.push_back(nullptr);
            ::execve(a[0], a.data(), e.data());
            ::_exit(127);
        }
    }
    PtyProcess(const PtyProcess&) = delete;
    PtyProcess& operator=(const PtyProcess&) = delete;
    ~PtyProcess() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            int st = 0;
            ::waitpid(pid_, &st, 0);
        }
        if (fd_ >= 0) ::close(fd_);
    }

    bool started() const { return pid_ > 0; }

    // Types text (add "\n" for Enter).
    void type(std::string_view text) {
        while (!text.empty()) {
            ssize_t n = ::write(fd_, text.data(), text.size());
            if (n <= 0) return;
            text.remove_prefix(static_cast<size_t>(n));
        }
    }
    // Ends the input as Ctrl-D at the start of a line does.
    void endInput() {
        char eof = 4;
        termios t{};
        if (::tcgetattr(fd_, &t) == 0) eof = static_cast<char>(t.c_cc[VEOF]);
        type(std::string_view(&eof, 1));
    }

    // The terminal's current settings (echo and the like), as the program left them.
    termios terminal() const {
        termios t{};
        (void)::tcgetattr(fd_, &t);
        return t;
    }

    // Reads until the output since `from` contains needle; false when the time ran out or the
    // program ended first. The limit only guards against a hung test; nothing is measured.
    bool waitFor(std::string_view needle, std::chrono::seconds limit = std::chrono::seconds(60), size_t from = 0) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (out_.find(needle, std::min(from, out_.size())) == std::string::npos) {
            auto now = std::chrono::steady_clock::now();
            if (now >= end) return false;
            int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
            if (!pump(ms)) return out_.find(needle, std::min(from, out_.size())) != std::string::npos;
        }
        return true;
    }

    // Reads everything up to the program's end and returns its exit code (-1 when it was
    // killed by a signal or did not end in time; then it is killed).
    int wait(std::chrono::seconds limit = std::chrono::seconds(300)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (true) {
            auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
            if (!pump(std::min(ms, 200))) break;
        }
        // The terminal closes as the program's descriptors close, a moment before the program
        // can be reaped: give it until the same limit to finish ending.
        int st = 0;
        pid_t got = 0;
        while ((got = ::waitpid(pid_, &st, WNOHANG)) == 0 && std::chrono::steady_clock::now() < end) ::usleep(1000);
        if (got == 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &st, 0);
            exited_ = true;
            return -1;
        }
        exited_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }

    // Everything the program printed so far (the terminal turns "\n" into "\r\n").
    const std::string& output() const { return out_; }

private:
    // One poll round; false once the terminal is closed (the program ended).
    bool pump(int ms) {
        pollfd p{fd_, POLLIN, 0};
        int r = ::poll(&p, 1, ms);
        if (r < 0) return errno == EINTR;
        if (r == 0) return true;
        char buf[4096];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) {
            out_.append(buf, static_cast<size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) return true;
        return false;  // EIO: the other side is closed
    }

    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string out_;
};

}  // namespace sw::testing

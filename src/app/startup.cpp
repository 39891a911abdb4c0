/*
 * Holds the program's shared values as function-local statics, each computed on first use and then
 * returned by reference. initStartupValues touches them early, so later calls only read. Line
 * input goes through one locked reader that joins pieces from several reads into a line and keeps
 * surplus bytes for the next call.
 */
#include "app/startup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "core/os_error.h"

#ifndef STASHWELL_WINDOW_CLIENT_ID
#define STASHWELL_WINDOW_CLIENT_ID ""
#endif
#ifndef STASHWELL_TERMINAL_CLIENT_ID
#define STASHWELL_TERMINAL_CLIENT_ID ""
#endif

namespace sw::app {

std::string windowPortFrom(const char* env) {
    if (env == nullptr || *env == '\0') return "47817";
    return env;
}

const std::string& windowPort() {
    static const std::string port = windowPortFrom(std::getenv("STASHWELL_PORT"));
    return port;
}

bool isCharDevice(int fd) {
    struct stat st {};
    if (fstat(fd, &st) != 0) return false;
    return S_ISCHR(st.st_mode);
}

bool stdoutIsTerminal() {
    static const bool terminal = isCharDevice(STDOUT_FILENO);
    return terminal;
}

const Error& errStopped() {
    static const Error e = Error::fixed("остановлено");
    return e;
}

const std::regex& appIDPattern() {
    static const std::regex re("^[0-9a-f]{32}$");
    return re;
}

std::string_view windowClientID() { return STASHWELL_WINDOW_CLIENT_ID; }
std::string_view terminalClientID() { return STASHWELL_TERMINAL_CLIENT_ID; }

const Error& errEndOfInput() {
    static const Error e = Error::fixed("ввод закончился");
    return e;
}

// At least one byte: a read into an empty buffer would return 0, which readLine takes for the end
// of input.
LineReader::LineReader(int fd, size_t bufferSize) : fd_(fd), buf_(std::max<size_t>(bufferSize, 1)) {}

Result<std::string> LineReader::readLine() {
    MutexLock lock(mu_);
    for (;;) {
        auto begin = buf_.begin() + static_cast<ptrdiff_t>(start_);
        auto stop = buf_.begin() + static_cast<ptrdiff_t>(end_);
        auto nl = std::find(begin, stop, '\n');
        if (nl != stop) {
            // With "ab" left in partial_ from an earlier read and "c\nd" in the buffer, this
            // returns "abc" and leaves start_ on "d".
            partial_.append(begin, nl);
            start_ = static_cast<size_t>(nl - buf_.begin()) + 1;
            return std::exchange(partial_, {});
        }
        partial_.append(begin, stop);
        // Everything buffered is now in partial_, so the next read may overwrite the buffer from
        // its beginning.
        start_ = end_ = 0;
        if (eof_) {
            if (!partial_.empty()) return std::exchange(partial_, {});
            return fail(errEndOfInput());
        }
        ssize_t n = ::read(fd_, buf_.data(), buf_.size());
        if (n < 0) {
            // A signal interrupted the read before any data came; the loop simply reads again.
            if (errno == EINTR) continue;
            return fail(errorf("не удалось прочитать ввод: {}", errnoText(errno)));
        }
        // No return yet: the next pass hands out an unfinished last line or reports the end. The
        // flag stays set, so the descriptor is not read again.
        if (n == 0) eof_ = true;
        end_ = static_cast<size_t>(std::max<ssize_t>(n, 0));
    }
}

LineReader& stdinReader() {
    static LineReader reader(STDIN_FILENO, 4096);
    return reader;
}

void initStartupValues() {
    windowPort();
    stdoutIsTerminal();
    errStopped();
    appIDPattern();
    stdinReader();
}

}  // namespace sw::app

// Values the whole program shares, fixed once at start and never changed afterwards.
#pragma once

#include <cstddef>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "stashwell_version.h"

namespace sw::app {

inline constexpr std::string_view programVersion = STASHWELL_VERSION;

// The loopback port of the window: "47817", or STASHWELL_PORT when that is set and not empty.
// Taken as written, without checks: whoever sets it means it.
const std::string& windowPort();
// The port rule itself, on a given value of the variable (null when unset).
std::string windowPortFrom(const char* env);

// True when standard output is a character device (a terminal); false for files, pipes
// and when it cannot be examined.
bool stdoutIsTerminal();
bool isCharDevice(int fd);

// The error a copy gets once the user asked to stop; recognised by identity through wraps.
const Error& errStopped();

// A Yandex OAuth application identifier: exactly 32 lowercase hexadecimal digits.
const std::regex& appIDPattern();

// The built-in OAuth applications of the window and of the terminal setup (build settings;
// empty when the build names none).
std::string_view windowClientID();
std::string_view terminalClientID();

// The error readLine gives once the input has ended with nothing left to read.
const Error& errEndOfInput();

// Line reader over a file descriptor with its own buffer. Bytes read past the end of a line
// stay in the buffer for the next call, so answers typed ahead of a prompt are not lost:
// keep one reader per descriptor (stdinReader) and never read the descriptor around it.
class LineReader {
public:
    explicit LineReader(int fd, size_t bufferSize = 4096);
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its line feed. A last line without a line feed is still a line;
    // after it comes errEndOfInput. A failed read gives an error; the part of the line read so
    // far is kept for the next call.
    Result<std::string> readLine() EXCLUDES(mu_);

private:
    Mutex mu_;
    int fd_;
    std::vector<char> buf_ GUARDED_BY(mu_);
    size_t start_ GUARDED_BY(mu_) = 0;     // first unread byte
    size_t end_ GUARDED_BY(mu_) = 0;       // one past the last buffered byte
    std::string partial_ GUARDED_BY(mu_);  // start of a line whose end has not arrived yet
    bool eof_ GUARDED_BY(mu_) = false;
};

// The one shared reader on standard input, 4096-byte buffer.
LineReader& stdinReader();

// Fixes every start-up value now, before the command line is read.
void initStartupValues();

}  // namespace sw::app

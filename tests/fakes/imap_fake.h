// A scripted IMAP server for the faults a real server cannot be made to produce. Each dial
// gets a fresh socket pair whose far end a thread of the fake serves: the greeting, then every
// command line goes to the test's handler, which answers it.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "imapsrc/conn.h"

namespace sw::fakes {

// The fake's end of one connection.
class ImapFakeLink {
public:
    explicit ImapFakeLink(int fd) : fd_(fd) {}
    // One line without its CR LF; empty at the end of the connection.
    std::optional<std::string> readLine();
    void write(std::string_view s);

private:
    int fd_;
    std::string buf_;
};

class ImapFake {
public:
    // Answers one command (the text after the tag): the full response to write, tagged line
    // included, or nothing to drop the connection there.
    using Handler =
        std::function<std::optional<std::string>(const std::string& tag, const std::string& cmd, ImapFakeLink& link)>;

    explicit ImapFake(Handler h, std::string greeting = "* OK fake IMAP ready\r\n");
    ~ImapFake();
    ImapFake(const ImapFake&) = delete;
    ImapFake& operator=(const ImapFake&) = delete;

    imapsrc::DialFn dialFn();
    int connections();
    // Every command received so far, with its tag ("a1 LOGIN ...").
    std::vector<std::string> commands();

private:
    void serve(int fd);

    Handler handler_;
    std::string greeting_;
    std::mutex mu_;  // guards fds_, commands_, connections_, threads_
    std::vector<int> fds_;
    std::vector<std::string> commands_;
    int connections_ = 0;
    std::vector<sw::Thread> threads_;
};

}  // namespace sw::fakes

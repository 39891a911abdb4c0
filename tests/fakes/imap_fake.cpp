/*
 * Serves scripted IMAP conversations over local socket pairs. Each call of the function from
 * dialFn() makes a pair, returns one end as the client's connection and gives the other to a new
 * thread running serve(), which sends the greeting and then alternates between reading a command
 * and writing the handler's answer. Handlers of several connections can run at once, as mu_ is not
 * held around them. The fake must outlive the dial function, which keeps a pointer to it.
 */
#include "fakes/imap_fake.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/thread.h"
#include "support/fd.h"

namespace sw::fakes {

std::optional<std::string> ImapFakeLink::readLine() {
    // Bytes past the first newline stay in buf_ for the next call: "a1 NOOP\r\na2" gives "a1 NOOP"
    // and keeps "a2". An unfinished line is not returned when the connection ends.
    for (;;) {
        if (auto nl = buf_.find('\n'); nl != std::string::npos) {
            std::string line = buf_.substr(0, nl);
            buf_.erase(0, nl + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        char tmp[4096];
        ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        buf_.append(tmp, static_cast<size_t>(n));
    }
}

void ImapFakeLink::write(std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        s.remove_prefix(static_cast<size_t>(n));
    }
}

ImapFake::ImapFake(Handler h, std::string greeting) : handler_(std::move(h)), greeting_(std::move(greeting)) {}

ImapFake::~ImapFake() {
    std::vector<sw::Thread> threads;
    {
        std::lock_guard lock(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    // Joined after mu_ is released, since serve() takes it to record a command, and before the
    // close, so that no thread still uses a descriptor whose number could be reused.
    threads.clear();  // joins
    for (int fd : fds_) ::close(fd);
}

imapsrc::DialFn ImapFake::dialFn() {
    return [this]() -> Result<net::ConnPtr> {
        int sv[2];
        if (sw::testing::socketpairNoInherit(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return fail(Error("socketpair failed"));
        std::lock_guard lock(mu_);
        fds_.push_back(sv[1]);
        ++connections_;
        threads_.emplace_back([this, fd = sv[1]] { serve(fd); });
        return net::adoptSocket(sv[0]);
    };
}

int ImapFake::connections() {
    std::lock_guard lock(mu_);
    return connections_;
}

std::vector<std::string> ImapFake::commands() {
    std::lock_guard lock(mu_);
    return commands_;
}

void ImapFake::serve(int fd) {
    ImapFakeLink link(fd);
    link.write(greeting_);
    while (auto line = link.readLine()) {
        {
            std::lock_guard lock(mu_);
            commands_.push_back(*line);
        }
        auto sp = line->find(' ');
        std::string tag = line->substr(0, sp);
        std::string cmd = sp == std::string::npos ? "" : line->substr(sp + 1);
        // A handler may read further lines through link; those do not enter commands_.
        auto answer = handler_(tag, cmd, link);
        if (!answer) break;
        link.write(*answer);
    }
    ::shutdown(fd, SHUT_RDWR);
}

}  // namespace sw::fakes

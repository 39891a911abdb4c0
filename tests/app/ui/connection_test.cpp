// The window's connections over raw sockets: headers that stop, dribble or never end, and
// connections left open by clients that send nothing.
#include "app/ui/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "served.h"

namespace sw::app {
namespace {

using testing::Served;

// A raw client connection. Its waits end after 30 s as a hang guard, not a time budget.
class Raw {
public:
    explicit Raw(const std::string& port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        timeval guard{.tv_sec = 30, .tv_usec = 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &guard, sizeof guard);
        ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &guard, sizeof guard);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    ~Raw() { ::close(fd_); }
    Raw(const Raw&) = delete;
    Raw& operator=(const Raw&) = delete;

    bool connected() const { return connected_; }
    // The errno of a failed send, 0 when everything went.
    int send(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n < 0) return errno;
            bytes.remove_prefix(static_cast<size_t>(n));
        }
        return 0;
    }
    // True once the server has closed the connection; what it answered before is in got.
    bool closedByServer(std::string* got = nullptr) {
        char buf[4096];
        for (;;) {
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n == 0) return true;
            if (n < 0) return errno == ECONNRESET;
            if (got != nullptr) got->append(buf, static_cast<size_t>(n));
        }
    }
    // The server closed the connection within wait.
    bool closedWithin(std::chrono::milliseconds wait) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char c;
        const ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

    // Like closedWithin, but what the server answers first is read and dropped.
    bool readToCloseWithin(std::chrono::milliseconds wait) {
        pollfd p{.fd = fd_, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno == ECONNRESET);
    }

private:
    int fd_;
    bool connected_ = false;
};

long peakKiB() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return -1;
}

std::string start(const Served& s) { return "GET /api/state HTTP/1.1\r\nHost: " + s.host() + "\r\n"; }

TEST(WindowConnections, AHeaderThatStopsOrDribblesIsCut) {
    Served s;
    s.serve(std::chrono::milliseconds(200));

    Raw silent(s.port), stopped(s.port);
    ASSERT_TRUE(silent.connected());
    ASSERT_EQ(stopped.send(start(s) + "Cookie: stash"), 0);
    EXPECT_TRUE(silent.closedByServer());
    EXPECT_TRUE(stopped.closedByServer());

    // Each byte comes well within the limit, the header as a whole does not.
    Raw dribbled(s.port);
    const std::string header = start(s) + "X-Pad: " + std::string(400, 'a') + "\r\n\r\n";
    size_t sent = 0;
    while (sent < header.size() && !dribbled.closedWithin(std::chrono::milliseconds(50)))
        ASSERT_EQ(dribbled.send(header.substr(sent++, 1)), 0);
    EXPECT_LT(sent, header.size());

    // A header that comes whole is answered.
    EXPECT_EQ(s.send("GET", "/api/state", s.page()).status, 200);
}

TEST(WindowConnections, TheLimitsRunOnTheWindowsClock) {
    ManualClock clock;
    Served s;
    s.u.clock = &clock;
    s.serve(std::chrono::hours(1));  // never reached in real time
    Raw silent(s.port), stopped(s.port);
    ASSERT_TRUE(silent.connected());
    ASSERT_EQ(stopped.send(start(s) + "Cookie: stash"), 0);
    for (Raw* c : {&silent, &stopped}) {
        // The server may begin its wait after any of these steps; it ends within an hour of it.
        int steps = 0;
        while (!c->readToCloseWithin(std::chrono::milliseconds(5)) && steps < 10000) {
            clock.Advance(std::chrono::minutes(10));
            ++steps;
        }
        EXPECT_LT(steps, 10000);
        EXPECT_GE(clock.Steady(), std::chrono::hours(1)) << "cut before its limit";
    }
    EXPECT_EQ(s.send("GET", "/api/state", s.page()).status, 200);
}

TEST(WindowConnections, IdleConnectionsDoNotHoldUpTheState) {
    Served s;
    s.serve();  // the real limit: the idle connections stay open throughout
    std::vector<std::unique_ptr<Raw>> idle;
    for (int i = 0; i < 50; ++i) {
        idle.push_back(std::make_unique<Raw>(s.port));
        ASSERT_TRUE(idle.back()->connected());
        if (i % 2 == 1) {
            ASSERT_EQ(idle.back()->send(start(s)), 0);  // half a header
        }
    }
    for (int i = 0; i < 3; ++i) {
        auto r = s.send("GET", "/api/state", s.page());
        EXPECT_EQ(r.status, 200);
        EXPECT_TRUE(r.json().contains("accounts"));
    }
    for (auto& c : idle) EXPECT_FALSE(c->closedWithin(std::chrono::milliseconds(0)));
}

TEST(WindowConnections, AnOversizedHeaderIsRefusedWithoutGrowingMemory) {
    Served s;
    s.serve();
    const std::string base = start(s);
    struct Case {
        std::string name;
        std::string head;    // sent once
        std::string repeat;  // then sent over and over
    };
    const std::vector<Case> cases = {
        {"one endless header line", base + "X-Big: ", std::string(64 * 1024, 'a')},
        {"an endless request line", "GET /", std::string(64 * 1024, 'a')},
        {"endless short lines", base, "X-Line: " + std::string(100, 'a') + "\r\n"},
        {"endless lines without a carriage return", base, "X-Line: " + std::string(100, 'a') + "\n"},
    };
    constexpr size_t tooMuch = 64 * 1024 * 1024;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const long before = peakKiB();
        Raw raw(s.port);
        int err = raw.send(c.head);
        size_t sent = c.head.size();
        while (err == 0 && sent < tooMuch) {
            err = raw.send(c.repeat);
            sent += c.repeat.size();
        }
        // The server stopped reading and closed the connection long before the end: what went
        // through is what the two sockets' buffers hold.
        EXPECT_TRUE(err == EPIPE || err == ECONNRESET) << "errno " << err << " after " << sent << " bytes";
        EXPECT_LT(sent, tooMuch / 4);
        EXPECT_LT(peakKiB() - before, 8 * 1024);
    }

    // Right under the limit a request is answered; right over it, refused or cut.
    auto withPadding = [&](size_t bytes) {
        httplib::Headers h = s.page();
        for (size_t i = 0; bytes > 0; ++i) {
            const size_t n = std::min<size_t>(bytes, 7000);
            h.emplace("X-Pad-" + std::to_string(i), std::string(n, 'a'));
            bytes -= n;
        }
        return s.send("GET", "/api/state", h).status;
    };
    EXPECT_EQ(withPadding(maxHeader - 2048), 200);
    EXPECT_NE(withPadding(maxHeader + 2048), 200);
    EXPECT_EQ(s.send("GET", "/api/state", s.page()).status, 200);
}

}  // namespace
}  // namespace sw::app

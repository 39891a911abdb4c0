#include "app/ui/connection.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace sw::app {

namespace {

// How often a wait looks whether the server is stopping.
constexpr auto stopCheck = std::chrono::milliseconds(200);

void socketAddress(socket_t fd, bool peer, std::string& ip, int& port) {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    const int got = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                         : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    if (got != 0) return;
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                      NI_NUMERICHOST | NI_NUMERICSERV) != 0)
        return;
    ip = host;
    port = std::atoi(serv);
}

// One connection as the library's stream. While a header is being read, the stream hands out
// at most maxHeader bytes and waits no later than the header's deadline; past either it reads
// nothing more, the library answers what it has (or nothing) and the connection ends.
class boundedStream final : public httplib::Stream {
public:
    boundedStream(socket_t fd, Duration limit, Duration writeLimit, const std::atomic<socket_t>& listener, Clock& clock)
        : fd_(fd), limit_(limit), writeLimit_(writeLimit), listener_(listener), clock_(clock) {}

    // Waits for the first byte of the next request; false when none comes within the limit,
    // the client has gone or the server stops.
    bool nextRequest() {
        if (broken_) return false;
        if (begin_ < end_) return true;
        return wait(POLLIN, clock_.Steady() + limit_);
    }
    void startHeader() {
        inHeader_ = true;
        headerBytes_ = 0;
        deadline_ = clock_.Steady() + limit_;
    }
    void endHeader() { inHeader_ = false; }

    bool is_readable() const override { return !broken_ && (begin_ < end_ || wait(POLLIN, readDeadline())); }
    bool is_writable() const override { return wait(POLLOUT, clock_.Steady() + writeLimit_); }

    ssize_t read(char* ptr, size_t size) override {
        if (broken_) return -1;
        if (inHeader_) {
            if (headerBytes_ >= maxHeader) return breakOff();
            size = std::min(size, maxHeader - headerBytes_);
        }
        if (begin_ == end_) {
            if (!wait(POLLIN, readDeadline())) return breakOff();
            ssize_t n;
            do n = ::recv(fd_, buf_, sizeof buf_, 0);
            while (n < 0 && errno == EINTR);
            if (n <= 0) return n;
            begin_ = 0;
            end_ = static_cast<size_t>(n);
        }
        const size_t n = std::min(size, end_ - begin_);
        std::memcpy(ptr, buf_ + begin_, n);
        begin_ += n;
        if (inHeader_) headerBytes_ += n;
        return static_cast<ssize_t>(n);
    }

    // The library's server ignores SIGPIPE for the process, so a peer that has gone gives an
    // error here rather than a signal.
    ssize_t write(const char* ptr, size_t size) override {
        if (!is_writable()) return -1;
        ssize_t n;
        do n = ::send(fd_, ptr, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { socketAddress(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

private:
    // On clock_'s steady reading.
    Duration readDeadline() const { return inHeader_ ? deadline_ : clock_.Steady() + limit_; }

    ssize_t breakOff() {
        broken_ = true;
        return -1;
    }

    // Waits for the socket in short steps, so that a stopping server is noticed.
    bool wait(short events, Duration deadline) const {
        for (;;) {
            if (listener_.load() == INVALID_SOCKET) return false;
            const Duration left = deadline - clock_.Steady();
            if (left <= Duration::zero()) return false;
            const Duration step = std::min<Duration>(clock_.BlockFor(left), stopCheck);
            pollfd p{.fd = fd_, .events = events, .revents = 0};
            const int ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(step).count());
            const int r = ::poll(&p, 1, ms);
            if (r > 0) return true;
            if (r < 0 && errno != EINTR) return false;
        }
    }

    const socket_t fd_;
    const Duration limit_, writeLimit_;
    const std::atomic<socket_t>& listener_;
    Clock& clock_;
    char buf_[4096];
    size_t begin_ = 0, end_ = 0;  // what buf_ holds that the library has not taken yet
    bool inHeader_ = false;
    size_t headerBytes_ = 0;
    Duration deadline_{};
    bool broken_ = false;  // the header overran its bytes or its time: nothing more is read
};

}  // namespace

boundedServer::boundedServer(Duration headerLimit, Clock& clock) : headerLimit_(headerLimit), clock_(clock) {}

bool boundedServer::bindTo(const std::string& host, int port) {
    if (!bind_to_port(host, port)) return false;
    ::listen(svr_sock_, SOMAXCONN);
    return true;
}

bool boundedServer::process_and_close_socket(socket_t sock) {
    // A reply goes out in two writes, its header and its body: without this the second waits
    // for the page's delayed acknowledgement of the first, some 40 ms a request.
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    const Duration writeLimit =
        std::chrono::seconds(write_timeout_sec_) + std::chrono::microseconds(write_timeout_usec_);
    bool ok = false;
    {
        boundedStream stream(sock, headerLimit_, writeLimit, svr_sock_, clock_);
        for (size_t left = keep_alive_max_count_; left > 0 && stream.nextRequest(); --left) {
            bool closed = false;
            stream.startHeader();
            ok = process_request(stream, left == 1, closed, [&stream](httplib::Request&) { stream.endHeader(); });
            if (!ok || closed) break;
        }
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
}

}  // namespace sw::app

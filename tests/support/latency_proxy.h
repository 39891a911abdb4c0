// A loopback TCP proxy that makes a peer seem far away: every chunk read from one side reaches
// the other side a fixed delay later, in the order it was read, in each direction on its own.
// Tests and benchmarks put it between a client and a real server (TLS passes through
// unchanged). What one direction holds in transit is bounded, so a slow reader slows the
// sender as a real network would. On demand it breaks the network for a while instead: open
// connections cut, new ones reset or closed at once; or the server stalls in mid-reply.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/thread.h"
#include "support/fd.h"
#include "support/proxy_socket.h"

namespace sw::testing {

class LatencyProxy {
public:
    using Clock = std::chrono::steady_clock;

    // Listens on a free port of 127.0.0.1 and forwards each connection to 127.0.0.1:target,
    // each chunk delayed by oneWay (a round trip is twice that). Port 0 when it cannot listen.
    LatencyProxy(int target, Clock::duration oneWay) : target_(target), delay_(oneWay) {
        listen_ = listenLoopback(port_);
        if (listen_ < 0) return;
        acceptor_ = sw::Thread([this] { acceptLoop(); });
    }

    ~LatencyProxy() {
        {
            std::lock_guard lock(mu_);
            stopping_ = true;
            for (auto& l : links_) l->stop();
        }
        if (listen_ >= 0) ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        links_.clear();  // joins their tasks
        if (listen_ >= 0) ::close(listen_);
    }

    LatencyProxy(const LatencyProxy&) = delete;
    LatencyProxy& operator=(const LatencyProxy&) = delete;

    int port() const { return port_; }

    // What becomes of connections from now on. reset: each new one is refused with a TCP reset
    // and the open ones are cut; drop: each new one is accepted and closed before a byte
    // passes; stall: the server's replies on their way now (bytes from the server waiting to
    // be passed on) stop where they are and their connections stay open, held, not lost;
    // other connections pass; none: the network is whole again, and stalled bytes flow on.
    enum class Fault { none, reset, drop, stall };
    void setFault(Fault f) {
        std::lock_guard lock(mu_);
        fault_ = f;
        if (f == Fault::reset) {
            for (auto& l : links_) l->stop();
        }
        for (auto& l : links_) {
            if (f == Fault::stall) {
                stalled_ += l->down.freezeIfBusy() ? 1 : 0;
            } else {
                l->down.thaw();
            }
        }
        if (f != Fault::stall) stalled_ = 0;
    }
    // Connections whose reply a stall stopped.
    int stalled() {
        std::lock_guard lock(mu_);
        return stalled_;
    }
    int connections() {
        std::lock_guard lock(mu_);
        return static_cast<int>(links_.size());
    }

private:
    // One direction of one connection: bytes read from `from` wait in order until due.
    struct Direction {
        struct Piece {
            Clock::time_point due;
            std::string bytes;  // empty: the sender closed its side
        };
        int from = -1, to = -1;
        std::mutex mu;  // guards pieces, held, stopped
        std::condition_variable cv;
        std::deque<Piece> pieces;
        size_t held = 0;
        bool stopped = false;
        bool frozen = false;  // a stall: nothing passes
        sw::Thread reader, writer;

        // Freezes the direction when bytes are on their way through it. Only the sender's
        // close waiting to be passed on is no reply caught in the middle: the client already
        // has all of it, so that counts as nothing stalled.
        bool freezeIfBusy() {
            std::lock_guard lock(mu);
            if (frozen) return false;
            if (std::none_of(pieces.begin(), pieces.end(), [](const Piece& p) { return !p.bytes.empty(); }))
                return false;
            frozen = true;
            return true;
        }
        void thaw() {
            std::lock_guard lock(mu);
            frozen = false;
            cv.notify_all();
        }

        static constexpr size_t maxHeld = 8 << 20;

        void run(Clock::duration delay) {
            reader = sw::Thread([this, delay] {
                std::string buf(65536, '\0');
                for (;;) {
                    ssize_t n = ::recv(from, buf.data(), buf.size(), 0);
                    if (n < 0 && errno == EINTR) continue;
                    std::unique_lock lock(mu);
                    cv.wait(lock, [&] { return held < maxHeld || stopped; });
                    if (stopped) return;
                    pieces.push_back({Clock::now() + delay, n > 0 ? buf.substr(0, static_cast<size_t>(n)) : ""});
                    held += n > 0 ? static_cast<size_t>(n) : 0;
                    cv.notify_all();
                    if (n <= 0) return;
                }
            });
            writer = sw::Thread([this] {
                for (;;) {
                    Piece p;
                    {
                        std::unique_lock lock(mu);
                        cv.wait(lock, [&] { return (!pieces.empty() && !frozen) || stopped; });
                        if (stopped) return;
                        Clock::time_point due = pieces.front().due;
                        // Waits out the delay; a stop ends the wait early, and a stall holds
                        // this piece too.
                        if (cv.wait_until(lock, due, [&] { return stopped || frozen; })) {
                            if (stopped) return;
                            continue;
                        }
                        p = std::move(pieces.front());
                        pieces.pop_front();
                        held -= p.bytes.size();
                        cv.notify_all();
                    }
                    if (p.bytes.empty()) {
                        ::shutdown(to, SHUT_WR);
                        return;
                    }
                    std::string_view rest = p.bytes;
                    while (!rest.empty()) {
                        ssize_t n = ::send(to, rest.data(), rest.size(), MSG_NOSIGNAL);
                        if (n < 0 && errno == EINTR) continue;
                        if (n <= 0) {
                            ::shutdown(from, SHUT_RDWR);
                            return;
                        }
                        rest.remove_prefix(static_cast<size_t>(n));
                    }
                }
            });
        }

        void stop() {
            std::lock_guard lock(mu);
            stopped = true;
            cv.notify_all();
        }
    };

    struct Link {
        int client = -1, server = -1;
        Direction up, down;
        void stop() {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
            up.stop();
            down.stop();
        }
        ~Link() {
            stop();
            up.reader = {};
            up.writer = {};
            down.reader = {};
            down.writer = {};
            ::close(client);
            ::close(server);
        }
    };

    void acceptLoop() {
        for (;;) {
            int c = acceptNoInherit(listen_);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            Fault fault;
            {
                std::lock_guard lock(mu_);
                fault = fault_;
            }
            if (fault == Fault::reset || fault == Fault::drop) {
                // A zero linger turns the close into a reset.
                linger now{1, 0};
                if (fault == Fault::reset) ::setsockopt(c, SOL_SOCKET, SO_LINGER, &now, sizeof now);
                ::close(c);
                continue;
            }
            int s = connectForward(c, target_);
            if (s < 0) continue;
            auto l = std::make_unique<Link>();
            l->client = c;
            l->server = s;
            l->up.from = c;
            l->up.to = s;
            l->down.from = s;
            l->down.to = c;
            std::lock_guard lock(mu_);
            if (stopping_) return;  // the link's destructor closes both
            l->up.run(delay_);
            l->down.run(delay_);
            links_.push_back(std::move(l));
        }
    }

    int target_;
    Clock::duration delay_;
    int listen_ = -1;
    int port_ = 0;
    std::mutex mu_;  // guards links_, stopping_, fault_ and stalled_
    std::vector<std::unique_ptr<Link>> links_;
    bool stopping_ = false;
    Fault fault_ = Fault::none;
    int stalled_ = 0;
    sw::Thread acceptor_;
};

}  // namespace sw::testing

// A loopback TCP proxy in front of a real server that cuts downloads short: the first
// connections carrying a reply are closed once the server has sent a set number of bytes
// through them, the later ones pass whole. It counts every byte the server sent through it, so
// a test or a benchmark sees how much of a file was read, headers included.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/thread.h"
#include "support/fd.h"
#include "support/proxy_socket.h"

namespace sw::fakes {

class CutProxy {
public:
    // Forwards each connection to 127.0.0.1:target. cuts[k] is how many bytes the k-th
    // connection passes from the server before it is closed; connections past the list pass
    // whole. Port 0 when it cannot listen.
    CutProxy(int target, std::vector<int64_t> cuts) : target_(target), cuts_(std::move(cuts)) {
        listen_ = sw::testing::listenLoopback(port_);
        if (listen_ < 0) return;
        acceptor_ = sw::Thread([this] { acceptLoop(); });
    }

    ~CutProxy() {
        ::shutdown(listen_, SHUT_RDWR);
        if (acceptor_.joinable()) acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& l : links_) l->cut();
        links_.clear();  // joins their threads
        if (listen_ >= 0) ::close(listen_);
    }
    CutProxy(const CutProxy&) = delete;
    CutProxy& operator=(const CutProxy&) = delete;

    int port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Bytes the server sent through the proxy so far, over every connection.
    int64_t fromServer() const { return fromServer_.load(); }
    int connections() const { return accepted_.load(); }

private:
    struct Link {
        int client = -1, server = -1;
        sw::Thread up, down;
        void cut() {
            ::shutdown(client, SHUT_RDWR);
            ::shutdown(server, SHUT_RDWR);
        }
        ~Link() {
            cut();
            up = {};
            down = {};
            ::close(client);
            ::close(server);
        }
    };

    // Copies from -> to until either side ends, or limit bytes (negative: no limit) have passed.
    static void pump(int from, int to, int64_t limit, std::atomic<int64_t>* counted, Link* link) {
        std::string buf(65536, '\0');
        int64_t passed = 0;
        for (;;) {
            size_t want = buf.size();
            if (limit >= 0) want = size_t(std::min<int64_t>(int64_t(want), limit - passed));
            if (want == 0) break;
            ssize_t n = ::recv(from, buf.data(), want, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            for (ssize_t off = 0; off < n;) {
                ssize_t w = ::send(to, buf.data() + off, size_t(n - off), MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) {
                    link->cut();
                    return;
                }
                off += w;
            }
            passed += n;
            if (counted) *counted += n;
        }
        link->cut();
    }

    void acceptLoop() {
        for (;;) {
            int c = sw::testing::acceptNoInherit(listen_);
            if (c < 0) {
                if (errno == EINTR) continue;
                return;
            }
            int s = sw::testing::connectForward(c, target_);
            if (s < 0) continue;
            const size_t k = size_t(accepted_++);
            const int64_t limit = k < cuts_.size() ? cuts_[k] : -1;
            auto l = std::make_unique<Link>();
            l->client = c;
            l->server = s;
            Link* raw = l.get();
            raw->up = sw::Thread([raw] { pump(raw->client, raw->server, -1, nullptr, raw); });
            raw->down = sw::Thread([this, raw, limit] { pump(raw->server, raw->client, limit, &fromServer_, raw); });
            std::lock_guard lock(mu_);
            links_.push_back(std::move(l));
        }
    }

    int target_;
    std::vector<int64_t> cuts_;
    int listen_ = -1;
    int port_ = 0;
    std::atomic<int64_t> fromServer_{0};
    std::atomic<int> accepted_{0};
    std::mutex mu_;  // guards links_
    std::vector<std::unique_ptr<Link>> links_;
    sw::Thread acceptor_;
};

}  // namespace sw::fakes

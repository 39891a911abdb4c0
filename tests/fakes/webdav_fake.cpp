/*
 * Runs a small HTTP/1.1 server whose answers come from a handler, and builds the WebDAV XML that
 * such answers carry. One thread accepts connections and starts a thread for each, which reads one
 * request, records it, calls the handler, and sends what the reply asks for. The request log, the
 * open sockets and the thread list are shared under one mutex. Teardown stops the acceptor first,
 * then wakes and joins the connection threads, so a handler must return for the destructor to
 * finish.
 */
#include "fakes/webdav_fake.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/thread.h"
#include "support/fd.h"

namespace sw::fakes {

namespace {

// The four-iterator std::equal makes names of different length unequal. The casts matter because
// tolower is undefined for negative char values.
bool equalFold(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](char x, char y) { return std::tolower((unsigned char)x) == std::tolower((unsigned char)y); });
}

std::string_view reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 207:
            return "Multi-Status";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return "Whatever";
    }
}

// send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would end the test process; the rest is then
// dropped silently.
void writeAll(int fd, std::string_view s) {
    while (!s.empty()) {
        ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        s.remove_prefix(size_t(n));
    }
}

}  // namespace

std::string WebdavRequest::header(std::string_view name) const {
    for (auto& [k, v] : headers)
        if (equalFold(k, name)) return v;
    return "";
}

WebdavFake::WebdavFake(Handler h) : handler_(std::move(h)) {
    listen_ = sw::testing::socketNoInherit(AF_INET, SOCK_STREAM);
    // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname
    // reads it back.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        throw std::runtime_error("webdav fake: cannot listen");
    port_ = ntohs(a.sin_port);
    acceptor_ = sw::Thread([this] { accept(); });
}

WebdavFake::~WebdavFake() {
    ::shutdown(listen_, SHUT_RDWR);
    // Once the acceptor has ended, nothing more can be added to fds_ or threads_.
    acceptor_.join();
    ::close(listen_);
    std::vector<sw::Thread> threads;
    {
        std::lock_guard lk(mu_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        // The threads are moved out so that they are joined without the lock: serve takes mu_
        // before it ends, and joining under it would deadlock.
        threads = std::move(threads_);
    }
    threads.clear();  // joins
}

std::string WebdavFake::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::vector<WebdavRequest> WebdavFake::requests() {
    std::lock_guard lk(mu_);
    return requests_;
}

void WebdavFake::accept() {
    for (;;) {
        int fd = sw::testing::acceptNoInherit(listen_);
        if (fd < 0) return;
        // Held until both lists are updated, so the new thread cannot remove its socket before
        // this step is complete.
        std::lock_guard lk(mu_);
        fds_.push_back(fd);
        threads_.emplace_back([this, fd] { serve(fd); });
    }
}

void WebdavFake::serve(int fd) {
    std::string buf;
    char chunk[16384];
    size_t headEnd;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buf.append(chunk, size_t(n));
    }
    WebdavRequest req;
    std::string_view head(buf.data(), headEnd);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the target is the 2 characters from 4,
    // "/a".
    req.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (eol != std::string_view::npos) {
        size_t next = head.find("\r\n", eol + 2);
        // eol is the line end before this header. On the last header next is npos, which as a
        // count takes the rest of the head and then ends the loop.
        std::string_view h = head.substr(eol + 2, next == std::string_view::npos ? next : next - eol - 2);
        size_t colon = h.find(':');
        if (colon != std::string_view::npos) {
            std::string_view v = h.substr(colon + 1);
            while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
            req.headers.emplace_back(std::string(h.substr(0, colon)), std::string(v));
        }
        eol = next;
    }
    size_t want = size_t(std::atoll(req.header("Content-Length").c_str()));
    // The reads above may have gone past the blank line, so the body starts with what is already
    // buffered.
    req.body = buf.substr(headEnd + 4);
    while (req.body.size() < want) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        req.body.append(chunk, size_t(n));
    }
    {
        std::lock_guard lk(mu_);
        // Recorded before the handler runs, so a dropped request is logged too. The lock is
        // released first, letting handlers overlap and call requests().
        requests_.push_back(req);
    }
    WebdavReply rep = handler_(req);
    if (!rep.drop) {
        std::string out = fmt::format("HTTP/1.1 {} {}\r\n", rep.status, reason(rep.status));
        for (auto& [k, v] : rep.headers) out += fmt::format("{}: {}\r\n", k, v);
        // A body of 3 bytes with length 10 declares 10 and sends 3, which the client sees as a cut
        // transfer. HEAD declares the length but sends no body.
        out += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n",
                           rep.length >= 0 ? size_t(rep.length) : rep.body.size());
        if (req.method != "HEAD") out += rep.body;
        writeAll(fd, out);
    }
    // A stalled answer keeps the connection open; the destructor's shutdown ends the wait.
    if (!rep.stall) ::shutdown(fd, SHUT_WR);
    // Waits for the client to close; closing with unread input could reset the connection and lose
    // the answer.
    while (::recv(fd, chunk, sizeof chunk, 0) > 0) {
    }
    // Erasing and closing under one lock keeps the destructor from shutting down a descriptor
    // number that has been reused.
    std::lock_guard lk(mu_);
    std::erase(fds_, fd);
    ::close(fd);
}

std::string multistatus(const std::vector<std::string>& responses) {
    std::string out = R"(<?xml version="1.0" encoding="utf-8"?><D:multistatus xmlns:D="DAV:">)";
    for (auto& r : responses) out += r;
    return out + "</D:multistatus>";
}

// The values go in unescaped, so href and etag must already be valid XML text.
std::string davFile(std::string_view href, long long size, std::string_view modified, std::string_view etag) {
    return fmt::format(
        "<D:response><D:href>{}</D:href><D:propstat><D:prop>"
        "<D:getcontentlength>{}</D:getcontentlength><D:getlastmodified>{}</D:getlastmodified>"
        "<D:getetag>{}</D:getetag><D:resourcetype/></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>",
        href, size, modified, etag);
}

// The second propstat reports length and ETag as 404, the way a server answers for requested
// properties a folder does not have.
std::string davDir(std::string_view href) {
    return fmt::format(
        "<D:response><D:href>{}</D:href><D:propstat><D:prop>"
        "<D:getlastmodified>Mon, 14 Dec 2026 10:00:00 GMT</D:getlastmodified>"
        "<D:resourcetype><D:collection/></D:resourcetype></D:prop>"
        "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
        "<D:propstat><D:prop><D:getcontentlength/><D:getetag/></D:prop>"
        "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat></D:response>",
        href);
}

}  // namespace sw::fakes

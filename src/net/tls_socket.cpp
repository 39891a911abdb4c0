/*
 * Opens TCP connections, plain or under TLS, and gives them blocking reads and writes with time
 * limits measured on a Clock. The sockets underneath are non-blocking: reading, writing and the
 * handshake try the operation first and, when it would block, sleep in waitFor until the
 * descriptor is ready or the deadline has passed, then try again. Dialling uses one fixed deadline
 * for the connect and the TLS handshake and lifts it before the connection is handed out; from
 * then on setTimeout sets it. close() only marks the connection and shuts the socket down, and the
 * descriptor lives until the object is destroyed.
 */
#include "net/tls_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/os_error.h"
#include "net/http.h"

namespace sw::net {
namespace {

// A failure of the connection with the transport's kind, so that callers tell a network that
// may come back from a server's refusal the same way for IMAP as for HTTP.
template <class... Args>
Error kind(const Error& k, fmt::format_string<Args...> f, Args&&... args) {
    return Error::wrap(fmt::format(f, std::forward<Args>(args)...), k);
}

// A deadline on a clock's steady reading; never passes.
constexpr Duration never = Duration::max();

// Compares with never - now because now + d could overflow for a huge d. Zero does not mean "no
// limit" here: it gives a deadline of now, so the first wait reports a timeout.
Duration deadlineIn(Clock& clock, Duration d) {
    const Duration now = clock.Steady();
    return d >= never - now ? never : now + d;
}

// Milliseconds poll() may wait before d is looked at again: -1 waits without end, 0 means the
// time is up.
int pollTimeout(Clock& clock, Duration d) {
    if (d == never) return -1;
    const Duration left = d - clock.Steady();
    if (left <= Duration::zero()) return 0;
    // Rounded up, since 0 is reserved for "time is up": a wait of 0.4 ms becomes 1, not 0.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(clock.BlockFor(left)).count();
    // Capped at about 11.5 days so that the count fits poll's int; waitFor looks at the deadline
    // again after a capped wait.
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

// Waits until fd is ready for events; false when the deadline passed first.
Result<bool> waitFor(int fd, short events, Clock& clock, Duration d) {
    for (;;) {
        pollfd p{fd, events, 0};
        int t = pollTimeout(clock, d);
        // Once the deadline has passed, fd is not looked at any more. Data that already arrived is
        // still delivered because read() tries the socket before it waits.
        if (t == 0) return false;
        int n = ::poll(&p, 1, t);
        // Errors and hang-ups end the wait too, as poll reports them unasked; the caller's next
        // operation on the socket finds out which it was.
        if (n > 0) return true;
        if (n == 0) {
            // poll ending does not prove that the deadline passed: the wait may have been capped,
            // or the clock may not run with real time.
            if (pollTimeout(clock, d) == 0) return false;
            continue;
        }
        // After a signal the loop computes the remaining time afresh, so interruptions do not
        // lengthen the wait.
        if (errno != EINTR) return fail(errorf("ошибка ожидания сети: {}", errnoText(errno)));
    }
}

// Made non-blocking and kept from child processes with fcntl after socket(): the flags that
// socket() itself takes for this are Linux's alone.
bool nonBlockingNoInherit(int fd) {
    int fl = ::fcntl(fd, F_GETFL);
    int fd_fl = ::fcntl(fd, F_GETFD);
    // The new flags are added to those just read, because F_SETFL and F_SETFD replace the whole
    // set.
    return fl >= 0 && fd_fl >= 0 && ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) == 0 &&
           ::fcntl(fd, F_SETFD, fd_fl | FD_CLOEXEC) == 0;
}

// A write to a socket whose peer has gone must give EPIPE, not kill the process.
void noSigpipe(int fd) {
#ifdef SO_NOSIGPIPE
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#else
    (void)fd;
    // Without a per-socket option the signal is ignored for the whole process, once. MSG_NOSIGNAL
    // in write() does not cover what OpenSSL sends by itself. A handler the program installed is
    // left in place.
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction old {};
        if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) ::signal(SIGPIPE, SIG_IGN);
    });
#endif
}

std::string sslErrorText() {
    // Reports the oldest error of this thread's OpenSSL queue and drops the rest, so that they do
    // not colour a later SSL_get_error.
    unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return "неизвестная ошибка TLS";
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return fmt::format("ошибка TLS ({})", buf);
}

struct ctxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct sslFree {
    void operator()(SSL* s) const { SSL_free(s); }
};

// Owns the descriptor. Without ssl_ the bytes go straight through recv and send; with it they pass
// through OpenSSL on the same descriptor, and both paths share the wait at the end of the loop.
class socketConn final : public Conn {
public:
    socketConn(int fd, Clock& clock) : fd_(fd), clock_(clock) {}
    ~socketConn() override {
        // The TLS state goes first, while its descriptor is still open. SSL_set_fd does not pass
        // on ownership, so the close below is still needed.
        ssl_.reset();
        if (fd_ >= 0) ::close(fd_);
    }
    socketConn(const socketConn&) = delete;
    socketConn& operator=(const socketConn&) = delete;

    void setSSL(std::unique_ptr<SSL, sslFree> s) { ssl_ = std::move(s); }
    int fd() const { return fd_; }

    Result<size_t> read(std::span<char> buf) override {
        // For a non-empty buf a result of 0 means the end of the stream.
        if (buf.empty()) return size_t{0};
        for (;;) {
            // Checked again on each round: close() from another thread wakes the wait below, and
            // this turns the wake-up into an error.
            if (closed_) return fail(Error("соединение закрыто"));
            short want = POLLIN;
            if (ssl_) {
                size_t n = 0;
                // SSL_get_error also looks at the thread's error queue; a leftover entry would
                // make a harmless "try again" look like a protocol failure.
                ERR_clear_error();
                if (SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n) == 1) return n;
                int err = SSL_get_error(ssl_.get(), 0);
                if (err == SSL_ERROR_ZERO_RETURN) return size_t{0};
                // TLS may have to send before it can deliver data, for instance during a key
                // update, so a read can end up waiting for POLLOUT.
                if (err == SSL_ERROR_WANT_WRITE)
                    want = POLLOUT;
                else if (err == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    return fail(kind(errBroken(), "ошибка чтения из сети: {}", errnoText(errno)));
                else if (err == SSL_ERROR_SYSCALL)
                    return size_t{0};
                else if (err != SSL_ERROR_WANT_READ) {
                    if (closed_) return fail(Error("соединение закрыто"));
                    return fail(kind(errBroken(), "ошибка чтения из сети: {}", sslErrorText()));
                }
            } else {
                ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
                if (n >= 0) {
                    // The shutdown in close() makes recv return 0 just as the peer's own end does;
                    // the flag tells the two apart.
                    if (closed_) return fail(Error("соединение закрыто"));
                    return static_cast<size_t>(n);
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    if (closed_) return fail(Error("соединение закрыто"));
                    return fail(kind(errBroken(), "ошибка чтения из сети: {}", errnoText(errno)));
                }
            }
            // The deadline matters only when there is nothing to read: bytes at hand are returned
            // even after it has passed.
            auto ready = waitFor(fd_, want, clock_, deadline_);
            if (!ready) return fail(ready.error());
            if (!*ready) return fail(kind(errTimeout(), "время ожидания ответа сервера истекло"));
        }
    }

    Status write(std::string_view data) override {
        // Returns success only once the whole of data was taken. After an error part of it may
        // already be sent, and the caller is not told how much.
        while (!data.empty()) {
            if (closed_) return fail(Error("соединение закрыто"));
            short want = POLLOUT;
            if (ssl_) {
                size_t n = 0;
                ERR_clear_error();
                if (SSL_write_ex(ssl_.get(), data.data(), data.size(), &n) == 1) {
                    data.remove_prefix(n);
                    continue;
                }
                // OpenSSL wants an unfinished write repeated with the same arguments. data is
                // shortened only after a success, so the next round passes the same pointer and
                // length.
                int err = SSL_get_error(ssl_.get(), 0);
                if (err == SSL_ERROR_WANT_READ)
                    want = POLLIN;
                else if (err == SSL_ERROR_SYSCALL && errno != 0 && errno != EAGAIN && errno != EWOULDBLOCK)
                    return fail(kind(errBroken(), "ошибка отправки в сеть: {}", errnoText(errno)));
                else if (err != SSL_ERROR_WANT_WRITE)
                    return fail(kind(errBroken(), "ошибка отправки в сеть: {}", sslErrorText()));
            } else {
                ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
                if (n >= 0) {
                    // send may take only a part: with 10 bytes given and 4 accepted, the next
                    // round sends the other 6.
                    data.remove_prefix(static_cast<size_t>(n));
                    continue;
                }
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK)
                    return fail(kind(errBroken(), "ошибка отправки в сеть: {}", errnoText(errno)));
            }
            auto ready = waitFor(fd_, want, clock_, deadline_);
            if (!ready) return fail(ready.error());
            if (!*ready) return fail(kind(errTimeout(), "время ожидания отправки истекло"));
        }
        return {};
    }

    // Sets a fixed point in time, not a limit per call: 30 s set at a reading of 100 s bounds the
    // waits of later reads and writes at 130 s together, until it is set again.
    void setTimeout(Duration d) override { deadline_ = deadlineIn(clock_, d); }
    // The connect's and the handshake's limit, set before either begins.
    void setDeadline(Duration d) { deadline_ = d; }

    // shutdown() rather than close(): the descriptor stays valid for a task still blocked in
    // poll on it, which wakes up; the descriptor itself is released by the destructor.
    void close() override {
        // The exchange lets just the first call shut the socket down; repeated calls do nothing.
        if (closed_.exchange(true)) return;
        ::shutdown(fd_, SHUT_RDWR);
    }

    // The TLS handshake, under the same deadline as the connect before it.
    Status handshake(std::string_view addr) {
        for (;;) {
            ERR_clear_error();
            // SSL_connect continues where it stopped, so it is simply called again after each
            // wait.
            int rc = SSL_connect(ssl_.get());
            if (rc == 1) return {};
            int err = SSL_get_error(ssl_.get(), rc);
            short want;
            if (err == SSL_ERROR_WANT_READ)
                want = POLLIN;
            else if (err == SSL_ERROR_WANT_WRITE)
                want = POLLOUT;
            else {
                // Asked first, because a refused certificate otherwise surfaces as a general TLS
                // error that hides the reason from the user.
                long v = SSL_get_verify_result(ssl_.get());
                if (v != X509_V_OK)
                    return fail(errorf("TLS-соединение с {} не установлено: сертификат сервера не принят ({})", addr,
                                       X509_verify_cert_error_string(v)));
                if (err == SSL_ERROR_SYSCALL && errno != 0)
                    return fail(errorf("TLS-соединение с {} не установлено: {}", addr, errnoText(errno)));
                return fail(errorf("TLS-соединение с {} не установлено: {}", addr, sslErrorText()));
            }
            auto ready = waitFor(fd_, want, clock_, deadline_);
            if (!ready) return fail(ready.error());
            if (!*ready)
                return fail(kind(errTimeout(), "TLS-соединение с {} не установлено: время ожидания истекло", addr));
        }
    }

private:
    int fd_;
    Clock& clock_;
    // Null on a plain connection.
    std::unique_ptr<SSL, sslFree> ssl_;
    Duration deadline_ = never;  // on clock_.Steady()
    // Atomic because close() may run while another thread is inside read() or write().
    std::atomic<bool> closed_{false};
};

// Tries the resolved addresses in order and returns the first that connects. d is a point in time
// shared by them, so a wait that runs out ends the call instead of moving on to the next address.
Result<std::unique_ptr<socketConn>> connectTCP(std::string_view addr, Clock& clock, Duration d) {
    auto hp = splitHostPort(addr);
    if (!hp) return fail(hp.error());
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &list);
    if (rc != 0) return fail(kind(errResolve(), "не удалось подключиться к {}: сервер не найден", addr));
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(list, &::freeaddrinfo);

    std::string lastErr = "адрес не найден";
    for (addrinfo* a = list; a; a = a->ai_next) {
        int fd = ::socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd >= 0 && !nonBlockingNoInherit(fd)) {
            // close() may overwrite errno, which still has to name the fcntl failure below.
            int e = errno;
            ::close(fd);
            fd = -1;
            errno = e;
        }
        if (fd < 0) {
            lastErr = errnoText(errno);
            continue;
        }
        // From here on s owns fd, so moving to the next address or returning an error closes it.
        auto s = std::make_unique<socketConn>(fd, clock);
        noSigpipe(fd);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            s->setDeadline(d);
            return s;
        }
        // EINPROGRESS is the normal answer of a non-blocking connect; anything else means this
        // address failed at once.
        if (errno != EINPROGRESS) {
            lastErr = errnoText(errno);
            continue;
        }
        auto ready = waitFor(fd, POLLOUT, clock, d);
        if (!ready) return fail(ready.error());
        if (!*ready) return fail(kind(errTimeout(), "не удалось подключиться к {}: время ожидания истекло", addr));
        // Becoming writable only says that the attempt has ended. SO_ERROR says how: 0 when
        // connected, otherwise the reason, such as a refusal.
        int soErr = 0;
        socklen_t len = sizeof soErr;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
        if (soErr == 0) {
            s->setDeadline(d);
            return s;
        }
        lastErr = errnoText(soErr);
    }
    return fail(kind(errConnect(), "не удалось подключиться к {}: {}", addr, lastErr));
}

// The trusted roots: the system's, with SSL_CERT_FILE / SSL_CERT_DIR in place of the built-in
// bundle file / folder when they are set.
Status loadRoots(SSL_CTX* ctx) {
    const char* file = std::getenv("SSL_CERT_FILE");
    const char* dir = std::getenv("SSL_CERT_DIR");
    // An empty variable counts as unset. A file named explicitly must load, or dialling fails.
    if (file && *file) {
        if (SSL_CTX_load_verify_file(ctx, file) != 1) {
            ERR_clear_error();
            return fail(errorf("не удалось прочитать доверенные сертификаты из {}", file));
        }
    } else {
        SSL_CTX_load_verify_file(ctx, X509_get_default_cert_file());
    }
    if (dir && *dir) {
        std::string_view all(dir);
        // Folders are separated by colons and empty entries skipped: "/a::/b" loads /a and /b.
        while (!all.empty()) {
            auto cut = all.find(':');
            std::string one(all.substr(0, cut));
            if (!one.empty()) SSL_CTX_load_verify_dir(ctx, one.c_str());
            all = cut == std::string_view::npos ? std::string_view{} : all.substr(cut + 1);
        }
    } else {
        SSL_CTX_load_verify_dir(ctx, X509_get_default_cert_dir());
    }
    ERR_clear_error();  // a missing default file or folder is not an error by itself
    return {};
}

// Expects IPv6 without brackets, as splitHostPort leaves it: inet_pton accepts ::1 but not [::1].
bool isIPLiteral(const std::string& host) {
    in6_addr buf6;
    in_addr buf4;
    return ::inet_pton(AF_INET, host.c_str(), &buf4) == 1 || ::inet_pton(AF_INET6, host.c_str(), &buf6) == 1;
}

}  // namespace

Result<HostPort> splitHostPort(std::string_view addr) {
    auto bad = [&] { return fail(errorf("неверный адрес сервера: {}", addr)); };
    // The last colon separates the port, and an IPv6 host must stand in brackets: [::1]:993 gives
    // ::1 and 993, while ::1:993 is refused as ambiguous.
    auto colon = addr.rfind(':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == addr.size()) return bad();
    std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return bad();
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return bad();
    }
    for (char c : port)
        if (c < '0' || c > '9') return bad();
    return HostPort{std::string(host), std::string(port)};
}

Result<ConnPtr> dialTCP(std::string_view addr, Duration timeout, Clock& clock) {
    auto s = connectTCP(addr, clock, deadlineIn(clock, timeout));
    if (!s) return fail(s.error());
    (*s)->setDeadline(never);
    return ConnPtr(std::move(*s));
}

Result<ConnPtr> dialTLS(std::string_view addr, Duration timeout, Clock& clock) {
    auto hp = splitHostPort(addr);
    if (!hp) return fail(hp.error());

    // The context is built anew for each call, so the roots and their environment variables are
    // read at every dial.
    std::unique_ptr<SSL_CTX, ctxFree> ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) return fail(errorf("TLS-соединение с {} не установлено: {}", addr, sslErrorText()));
    SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
    // IMAP marks the end of every answer itself, so a missing close_notify loses nothing.
    SSL_CTX_set_options(ctx.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (auto st = loadRoots(ctx.get()); !st) return fail(st.error());

    // The SSL object keeps its own reference to the context, so ctx may be released when this
    // function returns.
    std::unique_ptr<SSL, sslFree> ssl(SSL_new(ctx.get()));
    if (!ssl) return fail(errorf("TLS-соединение с {} не установлено: {}", addr, sslErrorText()));
    // An address literal is matched against the certificate's IP entries and sent without a server
    // name, since that TLS extension carries only DNS names.
    if (isIPLiteral(hp->host)) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), hp->host.c_str());
    } else {
        SSL_set_tlsext_host_name(ssl.get(), hp->host.c_str());
        // The chain check alone would accept a trusted certificate issued for some other host;
        // this ties it to the name dialled.
        SSL_set1_host(ssl.get(), hp->host.c_str());
    }

    // The time limit covers the network: connecting and the handshake, not loading the roots.
    auto s = connectTCP(addr, clock, deadlineIn(clock, timeout));
    if (!s) return fail(s.error());
    SSL_set_fd(ssl.get(), (*s)->fd());
    SSL_set_connect_state(ssl.get());
    (*s)->setSSL(std::move(ssl));
    // On failure s goes out of scope, which frees the TLS state and closes the socket.
    if (auto st = (*s)->handshake(addr); !st) return fail(st.error());
    (*s)->setDeadline(never);
    return ConnPtr(std::move(*s));
}

// Takes over fd, which the returned connection closes when destroyed. It starts as plain TCP
// without a deadline.
ConnPtr adoptSocket(int fd, Clock& clock) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    noSigpipe(fd);
    return std::make_unique<socketConn>(fd, clock);
}

}  // namespace sw::net

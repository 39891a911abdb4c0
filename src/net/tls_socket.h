// A client byte connection with deadlines: plain TCP or TLS over OpenSSL. Used by the IMAP
// connection, which needs a raw socket rather than HTTP.
//
// TLS checks the server's certificate chain against the system's trusted roots and the
// certificate's name against the host being dialled. SSL_CERT_FILE and SSL_CERT_DIR, when set,
// replace the built-in bundle file and folder (tests point them at their own CA).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"

namespace sw::net {

// One connected byte stream. Used by one task at a time, except close(), which any task may
// call at any moment to cut the connection and wake a read or write blocked on it.
class Conn {
public:
    virtual ~Conn() = default;
    // Up to buf.size() bytes: more than 0, 0 when the peer closed the connection, or an error
    // (also when the deadline passed).
    virtual Result<size_t> read(std::span<char> buf) = 0;
    // Writes all of data or fails.
    virtual Status write(std::string_view data) = 0;
    // Reads and writes fail once d has passed from now on the connection's clock;
    // Duration::max() means never.
    virtual void setTimeout(Duration d) = 0;
    // Cuts the connection; later and blocked calls fail. Safe to call more than once.
    virtual void close() = 0;
};

using ConnPtr = std::unique_ptr<Conn>;

// Splits "host:port" or "[v6]:port" into its host and port.
struct HostPort {
    std::string host;
    std::string port;
};
Result<HostPort> splitHostPort(std::string_view addr);

// Opens a TCP connection to addr ("host:port") within timeout. Its time limits are measured on
// clock.
Result<ConnPtr> dialTCP(std::string_view addr, Duration timeout, Clock& clock = realClock());

// Opens a TCP connection to addr and completes a verified TLS handshake with the host part as
// the server name; connecting and the handshake together take at most timeout.
Result<ConnPtr> dialTLS(std::string_view addr, Duration timeout, Clock& clock = realClock());

// Wraps an already connected socket (takes ownership of fd); for tests and socket pairs.
ConnPtr adoptSocket(int fd, Clock& clock = realClock());

}  // namespace sw::net

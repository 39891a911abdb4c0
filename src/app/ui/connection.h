// The window's HTTP server with its own connection loop: a request's header must arrive whole
// within a time limit and fit in a byte limit, so that neither a client that stops mid-header
// nor an endless header line holds a task or grows memory.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <string>

#include "core/clock.h"
#include "core/time.h"

namespace sw::app {

// The most a request line and its header lines may take together. The library itself refuses
// a single line over 8 KiB, but only after it has read the whole line, however long.
inline constexpr size_t maxHeader = 64 * 1024;

class boundedServer final : public httplib::Server {
public:
    // headerLimit: from a request's first byte to its blank line, and the longest wait for a
    // connection's next request or for the next bytes of a body; measured on clock.
    explicit boundedServer(Duration headerLimit, Clock& clock = realClock());

    // Binds and listens on host:port, with room for a burst of connections: the library's
    // queue of 5 drops the next ones, and their clients wait a second before trying again.
    bool bindTo(const std::string& host, int port);

private:
    // Runs the connection's requests one after another and closes it. The library calls this
    // for each accepted connection, on a task of its queue.
    bool process_and_close_socket(socket_t sock) override;

    const Duration headerLimit_;
    Clock& clock_;
};

}  // namespace sw::app

// Inside net only: what a Transport holds. DNS answers and TLS sessions are shared by every
// request of the transport through one curl share object.
#pragma once

#include <curl/curl.h>

#include <array>
#include <string>

#include "core/mutex.h"
#include "net/connection_pool.h"
#include "net/curl_handles.h"
#include "net/http.h"
#include "net/pace.h"

namespace sw::net {

struct Transport::Impl {
    explicit Impl(const TransportOptions& o)
        : opts(o), pool(o.maxIdlePerHost, o.idleConnTimeout, *o.clock), limiter(o.pace, *o.clock) {}

    TransportOptions opts;
    std::string caFile, caDir;  // from SSL_CERT_FILE / SSL_CERT_DIR, empty when unset

    // Destroyed bottom up: the pool's handles refer to the share, whose own cleanup still takes
    // these locks. They guard curl's caches, none of our fields.
    std::array<sw::Mutex, CURL_LOCK_DATA_LAST> shareLocks;
    SharePtr share;
    ConnectionPool pool;
    HostLimiter limiter;
};

}  // namespace sw::net

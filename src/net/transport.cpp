// A transport: connection settings, the CA overrides read when it is made, curl's shared
// caches and the pool every Client made on it uses.
#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "core/mutex.h"
#include "net/http.h"
#include "net/target.h"
#include "net/transport_impl.h"

namespace sw::net {

namespace {

void globalInit() {
    // Transports may be made from several threads at once, and curl_global_init is not guaranteed
    // to be thread-safe in every build of curl.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl takes a lock in one callback and lets it go in the other, a pairing the analysis cannot
// follow across two functions.
void lockShare(CURL*, curl_lock_data d, curl_lock_access, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Transport::Impl*>(p)->shareLocks[size_t(d) % CURL_LOCK_DATA_LAST].lock();
}
void unlockShare(CURL*, curl_lock_data d, void* p) NO_THREAD_SAFETY_ANALYSIS {
    static_cast<Transport::Impl*>(p)->shareLocks[size_t(d) % CURL_LOCK_DATA_LAST].unlock();
}

}  // namespace

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::make(TransportOptions opts) {
    globalInit();
    auto impl = std::make_unique<Impl>(opts);
    // A variable set to an empty string counts as unset.
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) impl->caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) impl->caDir = d;
    impl->share.reset(curl_share_init());
    // When curl gives no share object, the transport is still made, just without shared caches.
    if (impl->share) {
        CURLSH* s = impl->share.get();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &lockShare);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &unlockShare);
        // curl keeps this raw address. It stays good after the move below, which hands over the
        // pointer and leaves the Impl where it is.
        curl_share_setopt(s, CURLSHOPT_USERDATA, impl.get());
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

const TransportOptions& Transport::options() const { return impl_->opts; }

size_t Transport::idleConnections() const { return impl_->pool.idleCount(); }

void Transport::closeIdle() { impl_->pool.closeIdle(); }

int Transport::hostLimit(const std::string& url) const {
    auto t = targetOf(url);
    return t ? impl_->limiter.limit(t->key()) : 0;
}

}  // namespace sw::net

// Cancellation: a token other threads use to abort the requests that carry it.
#include <memory>
#include <vector>

#include "net/cancel_waker.h"
#include "net/http.h"

namespace sw::net {

std::shared_ptr<CancelToken> CancelToken::make() { return std::make_shared<CancelToken>(); }

void CancelToken::cancel() {
    MutexLock lock(mu_);
    cancelled_ = true;
    for (CancelWaker* w : wakers_) w->wake();
}

bool CancelWaker::attach(CancelToken& token) {
    MutexLock lock(token.mu_);
    if (token.cancelled_) return false;
    token.wakers_.push_back(this);
    return true;
}

void CancelWaker::detach(CancelToken& token) {
    MutexLock lock(token.mu_);
    std::erase(token.wakers_, this);
}

}  // namespace sw::net

// Cancellation: a token other threads use to abort the requests that carry it.
#include <memory>
#include <mutex>
#include <vector>

#include "net/cancel_waker.h"
#include "net/http.h"

namespace sw::net {

std::shared_ptr<CancelToken> CancelToken::make() { return std::make_shared<CancelToken>(); }

void CancelToken::cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    for (CancelWaker* w : wakers_) w->wake();
}

bool CancelWaker::attach(CancelToken& token) {
    std::lock_guard lock(token.mu_);
    if (token.cancelled_) return false;
    token.wakers_.push_back(this);
    return true;
}

void CancelWaker::detach(CancelToken& token) {
    std::lock_guard lock(token.mu_);
    std::erase(token.wakers_, this);
}

}  // namespace sw::net

// Inside net only: how cancel() reaches a request that is running. A transfer attaches itself
// to its token for the time it runs; cancel() calls wake() on every attached waker, under the
// token's lock and from the cancelling thread, so wake() must be quick and must not block.
#pragma once

#include "net/http.h"

namespace sw::net {

class CancelWaker {
public:
    virtual void wake() = 0;

protected:
    ~CancelWaker() = default;
    bool attach(CancelToken& token);  // false when already cancelled
    void detach(CancelToken& token);
};

}  // namespace sw::net

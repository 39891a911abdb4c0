#include "core/wake.h"

namespace sw {

// The standard library's atomic wait: on macOS it ends in the kernel's wait on an address.
void Wake::wait() {
    while (signalled_.load(std::memory_order_acquire) == 0) signalled_.wait(0, std::memory_order_acquire);
}

void Wake::signal() {
    signalled_.store(1, std::memory_order_release);
    signalled_.notify_one();
}

}  // namespace sw

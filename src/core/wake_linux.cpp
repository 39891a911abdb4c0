#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/wake.h"

namespace sw {

namespace {
long futex(std::atomic<uint32_t>* word, int op, uint32_t value) {
    return ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(word), op, value, nullptr, nullptr, 0);
}
}  // namespace

void Wake::wait() {
    // A wake-up for another waiter that once used this address, or none at all, only loops.
    while (signalled_.load(std::memory_order_acquire) == 0) futex(&signalled_, FUTEX_WAIT_PRIVATE, 0);
}

void Wake::signal() {
    signalled_.store(1, std::memory_order_release);
    // The word may be gone by now (its waiter saw it set and returned): a wake-up of an address
    // nobody waits on does nothing.
    futex(&signalled_, FUTEX_WAKE_PRIVATE, 1);
}

}  // namespace sw

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "core/wake.h"

namespace sw {

namespace {

// The words waiters sleep on live here, never in a Wake: once signal() has set the flag, the
// waiter may return and destroy its Wake, and notifying through an atomic that no longer exists
// is undefined, whatever the library does with it. Waiters sharing a word only look again.
std::atomic<uint32_t> rounds[64];

std::atomic<uint32_t>& roundOf(const Wake* w) {
    return rounds[(reinterpret_cast<uintptr_t>(w) / alignof(std::max_align_t)) % std::size(rounds)];
}

}  // namespace

// The standard library's atomic wait: on macOS it ends in the kernel's wait on an address. The
// round is read before the flag, and signal() moves it after setting the flag, so a flag not yet
// seen set means a round that is still to change.
void Wake::wait() {
    std::atomic<uint32_t>& round = roundOf(this);
    for (;;) {
        const uint32_t seen = round.load(std::memory_order_seq_cst);
        if (signalled_.load(std::memory_order_seq_cst) != 0) return;
        round.wait(seen, std::memory_order_seq_cst);
    }
}

void Wake::signal() {
    std::atomic<uint32_t>& round = roundOf(this);
    signalled_.store(1, std::memory_order_seq_cst);
    // Nothing of this Wake is touched from here on.
    round.fetch_add(1, std::memory_order_seq_cst);
    round.notify_all();
}

}  // namespace sw

// One thread's wait for another's word, that sleeps in the kernel at once: the standard
// semaphores spin and yield the processor a few times first, which for the writers of a folder
// store, each waiting a whole device flush, is only CPU spent. The waiting side may destroy it as
// soon as wait() returns, while the other side is still inside signal().
#pragma once

#include <atomic>
#include <cstdint>

namespace sw {

class Wake {
public:
    Wake() = default;
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // Returns once signal() was called; at most one thread waits.
    void wait();
    // Called at most once.
    void signal();

private:
    std::atomic<uint32_t> signalled_{0};
};

}  // namespace sw

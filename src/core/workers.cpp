/*
 * Runs one function on several threads at once and waits for them, going on with fewer, or on the
 * caller, when the system refuses some.
 */
#include "core/workers.h"

#include <system_error>
#include <vector>

namespace sw {

Thread spawnThread(std::function<void()> fn) { return Thread(std::move(fn)); }

void runWorkers(size_t count, const std::function<void()>& work, const SpawnThread& spawn) {
    if (count == 0) return;
    std::vector<Thread> threads;
    // Room for all now, so push_back never has to reallocate.
    threads.reserve(count);
    for (size_t w = 0; w < count; w++) {
        try {
            threads.push_back(spawn(work));
        } catch (const std::system_error&) {
            break;  // the threads that did start take the rest
        }
    }
    if (threads.empty()) work();
    threads.clear();  // joins
}

}  // namespace sw

#include "localfs/flush_group.h"

#include "localfs/os_file.h"

namespace sw::localfs {

namespace {
// Failed flushes remembered for their waiters; a waiter is woken right after its flush, so a
// few are plenty.
constexpr size_t keptFailures = 64;
}  // namespace

FlushGroup::FlushGroup(std::function<int(int)> flushCall)
    : flushCall_(flushCall ? std::move(flushCall) : std::function<int(int)>(flushWholeFileSystem)) {}

int FlushGroup::flush(int fd) {
    MutexLock lock(mu_);
    const uint64_t mine = ++asked_;
    while (done_ < mine) {
        if (running_) {
            // The flush under way may have begun before this writer's data: wait for the next.
            ended_.wait(mu_);
            continue;
        }
        running_ = true;
        const uint64_t from = done_ + 1, to = asked_;  // everyone who asked before it begins
        lock.unlock();
        const int err = flushCall_(fd);
        lock.lock();
        running_ = false;
        flushes_++;
        done_ = to;
        if (err != 0) {
            if (failed_.size() == keptFailures) failed_.erase(failed_.begin());
            failed_.push_back({from, to, err});
        }
        ended_.notify_all();
    }
    for (const Failed& f : failed_) {
        if (f.from <= mine && mine <= f.to) return f.err;
    }
    return 0;
}

uint64_t FlushGroup::waiting() {
    MutexLock lock(mu_);
    return asked_ - done_;
}

int64_t FlushGroup::flushes() {
    MutexLock lock(mu_);
    return flushes_;
}

}  // namespace sw::localfs

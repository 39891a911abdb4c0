#include "localfs/flush_group.h"

#include <sys/stat.h>

#include "localfs/os_file.h"
#include "localfs/sys.h"

namespace sw::localfs {

namespace {
// Failed flushes remembered for their waiters; a waiter is woken right after its flush, so a
// few are plenty.
constexpr size_t keptFailures = 64;
}  // namespace

FlushGroup::FlushGroup(std::function<int(int)> flushCall)
    : flushCall_(flushCall ? std::move(flushCall) : std::function<int(int)>(flushWholeFileSystem)) {}

bool FlushGroup::joins(int fd) {
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return false;
    MutexLock lock(mu_);
    if (!devKnown_) {
        devKnown_ = true;
        dev_ = st.st_dev;
        wholeFlush_ = canFlushWholeFileSystem(fd);
    }
    return wholeFlush_ && st.st_dev == dev_;
}

FlushGroup::Arrival FlushGroup::arriving() {
    MutexLock lock(mu_);
    arriving_++;
    return Arrival(this);
}

void FlushGroup::leave() {
    MutexLock lock(mu_);
    leaveLocked();
}

void FlushGroup::leaveLocked() {
    if (--arriving_ == 0) ended_.notify_all();
}

int FlushGroup::flush(int fd, Arrival arrival) {
    MutexLock lock(mu_);
    const uint64_t mine = ++asked_;
    if (arrival.g_ == this) {
        arrival.g_ = nullptr;
        leaveLocked();
    }
    while (done_ < mine) {
        if (running_ || arriving_ > 0) {
            // The flush under way may have begun before this writer's data: wait for the next.
            // Writes about to ask are waited for, so that the next flush covers them too.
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

int FlushGroup::flush(int fd) { return flush(fd, Arrival()); }

uint64_t FlushGroup::waiting() {
    MutexLock lock(mu_);
    return asked_ - done_;
}

int64_t FlushGroup::flushes() {
    MutexLock lock(mu_);
    return flushes_;
}

}  // namespace sw::localfs

#include "localfs/flush_group.h"

#include <sys/stat.h>

#include "core/wake.h"
#include "localfs/os_file.h"
#include "localfs/sys.h"

namespace sw::localfs {

// A writer asleep until the flush that covers it has ended, or until it is chosen to make the
// next one. Each is woken on its own: a flush that ends wakes exactly the writers it covered and
// the one that makes the next, and none of them has to take the queue's lock again to return.
struct FlushGroup::waiter {
    uint64_t mine = 0;
    waiter* next = nullptr;      // among the waiting writers
    waiter* nextStep = nullptr;  // among the steps still to make
    const std::function<int()>* step = nullptr;
    bool stepPending = false;  // guarded by the queue's lock
    // Set before woken is signalled (or by the writer itself), read after.
    int stepResult = 0;
    int err = 0;
    bool lead = false;
    Wake woken;

    // Makes the steps of batch, without the queue's lock, in the order they came (the list is
    // newest first); returns them in that order.
    static waiter* makeSteps(waiter* batch) {
        waiter* ordered = nullptr;
        while (batch != nullptr) {
            waiter* w = batch;
            batch = w->nextStep;
            w->nextStep = ordered;
            ordered = w;
        }
        for (waiter* w = ordered; w != nullptr; w = w->nextStep) w->stepResult = (*w->step)();
        return ordered;
    }
    // Tells the writers a flush covered its result.
    static void wakeCovered(waiter* covered, int err) {
        while (covered != nullptr) {
            waiter* w = covered;
            covered = w->next;  // read first: once woken, the waiter is gone
            w->err = err;
            w->woken.signal();
        }
    }
};

struct FlushGroup::flushQueue {
    FolderID id{};
    Mutex mu;
    uint64_t asked GUARDED_BY(mu) = 0;      // calls so far, numbered from 1
    uint64_t uncovered GUARDED_BY(mu) = 0;  // calls not yet covered by a finished flush
    // A flush is under way, or a waiting writer was chosen to make it.
    bool running GUARDED_BY(mu) = false;
    int arriving GUARDED_BY(mu) = 0;
    // A writer is making the queued steps; no flush begins before they are made.
    bool combining GUARDED_BY(mu) = false;
    int64_t flushes GUARDED_BY(mu) = 0;
    // Waiting writers in the order they asked, and the steps still to make.
    waiter* first GUARDED_BY(mu) = nullptr;
    waiter* last GUARDED_BY(mu) = nullptr;
    waiter* steps GUARDED_BY(mu) = nullptr;

    void push(waiter* w) REQUIRES(mu) {
        if (last != nullptr)
            last->next = w;
        else
            first = w;
        last = w;
    }
    void remove(waiter* w) REQUIRES(mu) {
        waiter* before = nullptr;
        for (waiter* p = first; p != nullptr; before = p, p = p->next) {
            if (p != w) continue;
            (before != nullptr ? before->next : first) = p->next;
            if (last == p) last = before;
            p->next = nullptr;
            return;
        }
    }
    // The waiting writers whose steps are made, taken out for the flush about to begin.
    waiter* takeReady() REQUIRES(mu) {
        waiter* ready = nullptr;
        waiter* readyLast = nullptr;
        waiter* kept = nullptr;
        waiter* keptLast = nullptr;
        for (waiter* p = first; p != nullptr;) {
            waiter* n = p->next;
            p->next = nullptr;
            waiter*& head = p->stepPending ? kept : ready;
            waiter*& tail = p->stepPending ? keptLast : readyLast;
            (tail != nullptr ? tail->next : head) = p;
            tail = p;
            p = n;
        }
        first = kept;
        last = keptLast;
        return ready;
    }
    // The first waiting writer, now to make the next flush; nullptr when nobody waits or a
    // flush, a step or a write on its way is still to wait for.
    waiter* handOver() REQUIRES(mu) {
        if (first == nullptr || running || arriving > 0 || combining) return nullptr;
        running = true;
        waiter* w = first;
        remove(w);
        w->lead = true;
        return w;
    }
    // Queues me's step; true when no writer is making the steps, and me is now to make them.
    bool queueStep(waiter& me) REQUIRES(mu) {
        me.stepPending = true;
        me.nextStep = steps;
        steps = &me;
        if (combining) return false;
        combining = true;
        return true;
    }
    // Marks the steps in ordered made and lets a writer whose step failed go (me, who made
    // them, is not woken: it reads its own result). Me's own stays pending until it has made
    // the last: a flush that took it meanwhile would wake it after it may have returned by
    // another way, and walk on to the writers after it through a waiter that is gone.
    void settleSteps(waiter* ordered, const waiter& me) REQUIRES(mu) {
        for (waiter* w = ordered; w != nullptr;) {
            waiter* n = w->nextStep;  // read first: once woken, the waiter is gone
            if (w != &me) w->stepPending = false;
            if (w->stepResult != 0) {
                // Nothing to flush for it; it learns at once.
                remove(w);
                uncovered--;
                if (w != &me) w->woken.signal();
            }
            w = n;
        }
    }
    // A flush has ended that covered its maker and the writers covered; folderCount, when
    // given, counts it. Returns the writer to make the next one, if any.
    waiter* flushed(waiter* covered, std::atomic<int64_t>* folderCount) REQUIRES(mu) {
        running = false;
        uncovered--;  // the maker's
        for (waiter* w = covered; w != nullptr; w = w->next) uncovered--;
        flushes++;
        if (folderCount != nullptr) (*folderCount)++;
        return handOver();
    }
};

FlushGroup::FlushGroup(std::function<int(int)> flushCall, std::function<int(int)> folderFlushCall)
    : flushCall_(flushCall ? std::move(flushCall) : std::function<int(int)>(flushWholeFileSystem)),
      folderFlushCall_(folderFlushCall ? std::move(folderFlushCall) : std::function<int(int)>(flushToDevice)),
      whole_(std::make_unique<flushQueue>()) {}

FlushGroup::~FlushGroup() = default;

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
    MutexLock lock(whole_->mu);
    whole_->arriving++;
    return Arrival(this, whole_.get());
}

FlushGroup::Arrival FlushGroup::arrivingIn(int dirFd) {
    struct stat st;
    if (sys::fstat(dirFd, &st) != 0) return {};
    flushQueue* q;
    {
        MutexLock lock(mu_);
        Folder& f = folders_[{st.st_dev, st.st_ino}];
        if (!f.queue) {
            f.queue = std::make_unique<flushQueue>();
            f.queue->id = {st.st_dev, st.st_ino};
        }
        f.users++;
        q = f.queue.get();
    }
    MutexLock lock(q->mu);
    q->arriving++;
    return Arrival(this, q);
}

void FlushGroup::leave(flushQueue& q) {
    waiter* next;
    {
        MutexLock lock(q.mu);
        q.arriving--;
        next = q.handOver();
    }
    if (next != nullptr) next->woken.signal();
    if (&q != whole_.get()) release(q);
}

void FlushGroup::release(flushQueue& q) {
    MutexLock lock(mu_);
    auto it = folders_.find(q.id);
    if (it != folders_.end() && --it->second.users == 0) folders_.erase(it);
}

bool FlushGroup::endsIn(Arrival& arrival, const flushQueue& q) {
    if (arrival.q_ != &q) return false;
    arrival.g_ = nullptr;
    arrival.q_ = nullptr;
    return true;
}

int FlushGroup::flushOn(flushQueue& q, int fd, const std::function<int(int)>& call, Arrival arrival,
                        const std::function<int()>* step, int& stepResult) {
    MutexLock lock(q.mu);
    waiter me;
    me.mine = ++q.asked;
    q.uncovered++;
    me.step = step;
    // Its arrival ends here, without choosing another writer: this one asks now.
    if (endsIn(arrival, q)) q.arriving--;
    q.push(&me);
    // Steps are made by one writer at a time, the first to find none being made, while a flush
    // may be under way; the others' are made for them in the same go.
    if (step != nullptr && q.queueStep(me)) {
        while (q.steps != nullptr) {
            waiter* batch = std::exchange(q.steps, nullptr);
            lock.unlock();
            waiter* ordered = waiter::makeSteps(batch);
            lock.lock();
            q.settleSteps(ordered, me);
        }
        q.combining = false;
        me.stepPending = false;
    }
    // Its step's result is read only once the step is known made (under the lock).
    if (step != nullptr && !me.stepPending && me.stepResult != 0) {
        stepResult = me.stepResult;
        waiter* lead = q.handOver();
        lock.unlock();
        if (lead != nullptr) lead->woken.signal();
        return 0;
    }
    if (q.running || q.arriving > 0 || q.combining || me.stepPending) {
        // The flush under way may have begun before this writer's rename: it waits for the
        // next. Writes about to ask are waited for, so that the next flush covers them too.
        lock.unlock();
        me.woken.wait();
        stepResult = me.stepResult;
        if (!me.lead) return stepResult == 0 ? me.err : 0;
        lock.lock();
    } else {
        q.running = true;
        q.remove(&me);
    }
    // Every waiting writer whose step is made asked before this flush begins: it covers them.
    waiter* covered = q.takeReady();
    lock.unlock();

    const int err = call(fd);

    lock.lock();
    waiter* lead = q.flushed(covered, &q != whole_.get() ? &folderFlushes_ : nullptr);
    lock.unlock();
    // The next flush first: waking the covered writers takes a while, one call each.
    if (lead != nullptr) lead->woken.signal();
    waiter::wakeCovered(covered, err);
    stepResult = me.stepResult;
    return err;
}

int FlushGroup::flush(int fd, Arrival arrival) {
    int stepResult = 0;
    return flushOn(*whole_, fd, flushCall_, std::move(arrival), nullptr, stepResult);
}

int FlushGroup::flush(int fd) { return flush(fd, Arrival()); }

int FlushGroup::flush(int fd, Arrival arrival, const std::function<int()>& step, int& stepResult) {
    return flushOn(*whole_, fd, flushCall_, std::move(arrival), &step, stepResult);
}

int FlushGroup::flushFolder(int dirFd, Arrival arrival) {
    int stepResult = 0;
    return folderFlushOn(dirFd, std::move(arrival), nullptr, stepResult);
}

int FlushGroup::flushFolder(int dirFd, Arrival arrival, const std::function<int()>& step, int& stepResult) {
    return folderFlushOn(dirFd, std::move(arrival), &step, stepResult);
}

int FlushGroup::folderFlushOn(int dirFd, Arrival arrival, const std::function<int()>* step, int& stepResult) {
    flushQueue* q = arrival.q_;
    if (q == nullptr || q == whole_.get()) {
        // A folder that could not be told: its own flush.
        stepResult = step != nullptr ? (*step)() : 0;
        return stepResult == 0 ? folderFlushCall_(dirFd) : 0;
    }
    const int err = flushOn(*q, dirFd, folderFlushCall_, std::move(arrival), step, stepResult);
    release(*q);
    return err;
}

uint64_t FlushGroup::waiting() {
    MutexLock lock(whole_->mu);
    return whole_->uncovered;
}

int64_t FlushGroup::flushes() {
    MutexLock lock(whole_->mu);
    return whole_->flushes;
}

int64_t FlushGroup::folderFlushes() { return folderFlushes_.load(); }

}  // namespace sw::localfs

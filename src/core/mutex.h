// A mutex, its scoped lock and a condition variable that clang's thread-safety analysis can
// follow: a field says which lock guards it (GUARDED_BY) and a function which lock it expects
// held (REQUIRES), and a clang build (-Wthread-safety) refuses code that breaks either. Other
// compilers see the plain types and the macros expand to nothing.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define SW_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define SW_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) SW_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY SW_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) SW_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) SW_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_AFTER(...) SW_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) SW_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define REQUIRES(...) SW_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) SW_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) SW_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) SW_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) SW_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) SW_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) SW_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS SW_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace sw {

class CondVar;

class CAPABILITY("mutex") Mutex {
public:
    Mutex() = default;
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    void lock() ACQUIRE() { mu_.lock(); }
    void unlock() RELEASE() { mu_.unlock(); }
    bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
    // Tells the analysis the lock is held where it cannot see so itself (a callback that is only
    // ever run under it); checks nothing at run time.
    void assertHeld() const ASSERT_CAPABILITY(this) {}

private:
    friend class CondVar;
    std::mutex mu_;
};

// Holds mu from construction to destruction; unlock() and lock() let go of it for a while (a
// network call is never made under a lock) and take it back.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~MutexLock() RELEASE() {
        if (held_) mu_.unlock();
    }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void unlock() RELEASE() {
        mu_.unlock();
        held_ = false;
    }
    void lock() ACQUIRE() {
        mu_.lock();
        held_ = true;
    }

private:
    Mutex& mu_;
    bool held_ = true;
};

// A condition variable over a Mutex the caller holds. The waits keep the lock held as far as the
// caller can tell (it is let go and taken back inside), so callers loop on their condition in
// their own body, where the analysis sees that the guarded fields are read under the lock:
//     while (!ready_) cv_.wait(mu_);
class CondVar {
public:
    void notify_one() noexcept { cv_.notify_one(); }
    void notify_all() noexcept { cv_.notify_all(); }

    void wait(Mutex& mu) REQUIRES(mu) {
        std::unique_lock lock(mu.mu_, std::adopt_lock);
        cv_.wait(lock);
        lock.release();  // the caller still holds it
    }

    // False when the time ran out.
    template <class Clock, class Dur>
    bool waitUntil(Mutex& mu, const std::chrono::time_point<Clock, Dur>& t) REQUIRES(mu) {
        std::unique_lock lock(mu.mu_, std::adopt_lock);
        bool woken = cv_.wait_until(lock, t) == std::cv_status::no_timeout;
        lock.release();
        return woken;
    }

    template <class Rep, class Period>
    bool waitFor(Mutex& mu, const std::chrono::duration<Rep, Period>& d) REQUIRES(mu) {
        return waitUntil(mu, std::chrono::steady_clock::now() + d);
    }

private:
    std::condition_variable cv_;
};

}  // namespace sw

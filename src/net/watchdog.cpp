#include "net/watchdog.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace sw::net {

namespace {

using Steady = std::chrono::steady_clock;

int64_t ticks(Steady::time_point t) { return t.time_since_epoch().count(); }

}  // namespace

// The thread behind every watchdog. It lives while some watchdog holds it, so a process that
// downloads nothing has no such thread, and one that downloads with several workers keeps one.
class Watchdogs {
public:
    static std::shared_ptr<Watchdogs> get() {
        static Mutex mu;
        static std::weak_ptr<Watchdogs> live GUARDED_BY(mu);
        MutexLock lock(mu);
        auto all = live.lock();
        if (!all) {
            all = std::make_shared<Watchdogs>();
            live = all;
        }
        return all;
    }

    Watchdogs() : thread_([this] { run(); }) {}
    ~Watchdogs() {
        {
            MutexLock lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    Watchdogs(const Watchdogs&) = delete;
    Watchdogs& operator=(const Watchdogs&) = delete;

    void add(Watchdog* d) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        dogs_.push_back(d);
        wakeIfSooner(d->end_.load());
    }

    void remove(Watchdog* d) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        std::erase(dogs_, d);
    }

    void sooner(int64_t end) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        wakeIfSooner(end);
    }

private:
    void wakeIfSooner(int64_t end) REQUIRES(mu_) {
        if (end < wakeAt_) cv_.notify_all();
    }

    void run() EXCLUDES(mu_) {
        std::vector<std::shared_ptr<CancelToken>> due;
        MutexLock lock(mu_);
        while (!quit_) {
            const int64_t now = ticks(Steady::now());
            int64_t next = std::numeric_limits<int64_t>::max();
            std::erase_if(dogs_, [&](Watchdog* d) {
                const int64_t end = d->end_.load();
                if (end <= now) {
                    due.push_back(d->token_);
                    return true;  // fired: stays fired, a later reset finds it gone
                }
                next = std::min(next, end);
                return false;
            });
            wakeAt_ = next;
            if (!due.empty()) {
                // Cancelling wakes transfers; never while holding what the watchdogs lock.
                lock.unlock();
                for (auto& t : due) t->cancel();
                due.clear();
                lock.lock();
                continue;
            }
            if (next == std::numeric_limits<int64_t>::max())
                cv_.wait(mu_);
            else
                cv_.waitUntil(mu_, Steady::time_point(Steady::duration(next)));
        }
    }

    Mutex mu_;
    CondVar cv_;
    std::vector<Watchdog*> dogs_ GUARDED_BY(mu_);
    int64_t wakeAt_ GUARDED_BY(mu_) = 0;  // when the thread wakes next by itself
    bool quit_ GUARDED_BY(mu_) = false;
    std::thread thread_;  // last: starts once everything above is ready
};

Watchdog::Watchdog(std::shared_ptr<CancelToken> token, Duration limit)
    : all_(Watchdogs::get()), token_(std::move(token)), end_(ticks(Steady::now() + limit)) {
    all_->add(this);
}

void Watchdog::reset(Duration limit) {
    const int64_t end = ticks(Steady::now() + limit);
    // A later end needs no wake-up: the thread finds it when it wakes.
    if (end_.exchange(end) > end) all_->sooner(end);
}

void Watchdog::stop() { all_->remove(this); }

WatchedBody::WatchedBody(std::unique_ptr<Body> body, std::unique_ptr<Watchdog> timer, Duration idle,
                         std::shared_ptr<CancelToken> ctx, std::function<Error()> stalled)
    : body_(std::move(body)),
      timer_(std::move(timer)),
      idle_(idle),
      ctx_(std::move(ctx)),
      stalled_(std::move(stalled)) {}

Result<size_t> WatchedBody::read(std::span<char> buf) {
    if (closed_) return body_->read(buf);  // the closed body's own error, not a stall
    auto n = body_->read(buf);
    if (n && *n > 0) timer_->reset(idle_);
    if (!n && ctx_->cancelled()) {
        if (!stall_) stall_ = stalled_();
        return fail(*stall_);
    }
    return n;
}

Status WatchedBody::close() {
    if (closed_) return {};
    closed_ = true;
    timer_->stop();
    ctx_->cancel();
    return body_->close();
}

}  // namespace sw::net

#include "net/watchdog.h"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "core/mutex.h"

namespace sw::net {

namespace {

int64_t endAfter(Clock& clock, Duration limit) {
    const Duration now = clock.Steady();
    return limit >= Duration::max() - now ? std::numeric_limits<int64_t>::max() : (now + limit).count();
}

}  // namespace

// The thread behind every watchdog of one clock. It lives while some watchdog holds it, so a
// process that downloads nothing has no such thread, and one that downloads with several
// workers keeps one.
class watchdogs {
public:
    static std::shared_ptr<watchdogs> get(Clock& clock) {
        static Mutex mu;
        // A test's clocks come and go; the real one stays.
        static std::vector<std::pair<Clock*, std::weak_ptr<watchdogs>>> live GUARDED_BY(mu);
        MutexLock lock(mu);
        std::erase_if(live, [](const auto& e) { return e.second.expired(); });
        for (auto& [c, w] : live)
            if (c == &clock)
                if (auto all = w.lock()) return all;
        auto all = std::make_shared<watchdogs>(clock);
        live.emplace_back(&clock, all);
        return all;
    }

    explicit watchdogs(Clock& clock) : clock_(clock), thread_([this] { run(); }) {}
    ~watchdogs() {
        {
            MutexLock lock(mu_);
            quit_ = true;
        }
        cv_.notify_all();
        thread_.join();
    }
    watchdogs(const watchdogs&) = delete;
    watchdogs& operator=(const watchdogs&) = delete;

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
            const int64_t now = clock_.Steady().count();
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
                clock_.WaitUntil(mu_, cv_, Duration(next));
        }
    }

    Clock& clock_;
    Mutex mu_;
    CondVar cv_;
    std::vector<Watchdog*> dogs_ GUARDED_BY(mu_);
    int64_t wakeAt_ GUARDED_BY(mu_) = 0;  // when the thread wakes next by itself
    bool quit_ GUARDED_BY(mu_) = false;
    std::thread thread_;  // last: starts once everything above is ready
};

Watchdog::Watchdog(std::shared_ptr<CancelToken> token, Duration limit, Clock& clock)
    : clock_(clock), all_(watchdogs::get(clock)), token_(std::move(token)), end_(endAfter(clock, limit)) {
    all_->add(this);
}

void Watchdog::reset(Duration limit) {
    const int64_t end = endAfter(clock_, limit);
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

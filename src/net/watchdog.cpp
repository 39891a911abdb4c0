#include "net/watchdog.h"

namespace sw::net {

Watchdog::Watchdog(std::shared_ptr<CancelToken> token, Duration limit)
    : token_(std::move(token)), end_(Steady::now() + limit), thread_([this](std::stop_token) { run(); }) {}

void Watchdog::reset(Duration limit) {
    auto end = Steady::now() + limit;
    std::lock_guard lock(mu_);
    bool sooner = end < end_;
    end_ = end;
    // A later end needs no wake-up: the thread finds the new end when it wakes.
    if (sooner) cv_.notify_all();
}

void Watchdog::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void Watchdog::run() {
    std::unique_lock lock(mu_);
    while (!stopped_) {
        if (Steady::now() >= end_) {
            token_->cancel();
            return;
        }
        cv_.wait_until(lock, end_);
    }
}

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

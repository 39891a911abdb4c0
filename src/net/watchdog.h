// Bounds on how long a download may go without data: a timer on a thread of its own that
// cancels a request's token when it runs out, and a body read under such a timer, every read
// that brings data moving its end. Downloads have no overall time limit (a big file takes as
// long as it needs); these end the ones whose server has gone silent.
//
// Shape:
//   auto ctx = net::CancelToken::make();
//   auto resp = client.send({.method = "GET", .url = u, .cancel = ctx});
//   auto body = std::make_unique<net::WatchedBody>(std::move(resp->body),
//       std::make_unique<net::Watchdog>(ctx, idle), idle, ctx, [] { return Error("молчит"); });
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "core/error.h"
#include "core/stream.h"
#include "core/time.h"
#include "net/http.h"

namespace sw::net {

// Cancels token once limit has passed without a reset. Reset moves its end; after it fired it
// stays fired. Real time: it bounds real waits on sockets.
class Watchdog {
public:
    Watchdog(std::shared_ptr<CancelToken> token, Duration limit);
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void reset(Duration limit);
    // Ends the timer without firing; also from its own callback's thread.
    void stop();

private:
    using Steady = std::chrono::steady_clock;
    void run();

    std::shared_ptr<CancelToken> token_;
    std::mutex mu_;  // guards end_ and stopped_
    std::condition_variable cv_;
    Steady::time_point end_;
    bool stopped_ = false;
    std::jthread thread_;  // last: starts once everything above is ready
};

// body, read under timer: a read that brings data gives the timer idle again. Once the timer
// has cancelled ctx (the token body's request carries), reads fail with the error stalled
// makes, which is asked for once. Closing stops the timer and cancels ctx.
class WatchedBody final : public ReadCloser {
public:
    WatchedBody(std::unique_ptr<Body> body, std::unique_ptr<Watchdog> timer, Duration idle,
                std::shared_ptr<CancelToken> ctx, std::function<Error()> stalled);
    ~WatchedBody() override { (void)close(); }

    Result<size_t> read(std::span<char> buf) override;
    Status close() override;

private:
    std::unique_ptr<Body> body_;
    std::unique_ptr<Watchdog> timer_;
    Duration idle_;
    std::shared_ptr<CancelToken> ctx_;  // cancels every request of this download
    std::function<Error()> stalled_;
    std::optional<Error> stall_;  // once made
    bool closed_ = false;
};

}  // namespace sw::net

// Bounds on how long a download may go without data: a timer that cancels a request's token
// when it runs out, and a body read under such a timer, every read that brings data moving its
// end. One thread times every live watchdog of a clock (in the program, the real one): a thread
// per download would cost a thread start for every file. Downloads have no overall time limit (a big file takes as
// long as it needs); these end the ones whose server has gone silent.
//
// Shape:
//   auto ctx = net::CancelToken::make();
//   auto resp = client.send({.method = "GET", .url = u, .cancel = ctx});
//   auto body = std::make_unique<net::WatchedBody>(std::move(resp->body),
//       std::make_unique<net::Watchdog>(ctx, idle), idle, ctx, [] { return Error("молчит"); });
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/error.h"
#include "core/stream.h"
#include "core/time.h"
#include "net/http.h"

namespace sw::net {

class watchdogs;  // the shared timer thread

// Cancels token once limit has passed on clock's steady reading without a reset. Reset moves
// its end; after it fired it stays fired. Reset may come from any thread and takes no lock
// unless it brings the end closer.
class Watchdog {
public:
    Watchdog(std::shared_ptr<CancelToken> token, Duration limit, Clock& clock = realClock());
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void reset(Duration limit);
    // Ends the timer without firing.
    void stop();

private:
    friend class watchdogs;
    Clock& clock_;
    std::shared_ptr<watchdogs> all_;  // kept alive while any watchdog is
    std::shared_ptr<CancelToken> token_;
    std::atomic<int64_t> end_;  // clock_.Steady() ticks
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

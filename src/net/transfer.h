// Inside net only: one exchange, from sending the request to the end of the response's body.
#pragma once

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/mutex.h"
#include "core/stream.h"
#include "core/time.h"
#include "net/cancel_waker.h"
#include "net/connection_pool.h"
#include "net/curl_handles.h"
#include "net/http.h"
#include "net/pace.h"
#include "net/target.h"
#include "net/transport_impl.h"

namespace sw::net {

// The wait for one request's answer and the reading of its body, on one pooled handle. The
// body is handed out at the reader's pace: curl stays paused while a chunk waits unread. Used
// from the thread that sends and reads; wake() may come from any thread.
class Transfer final : public CancelWaker {
public:
    Transfer(std::shared_ptr<Transport::Impl> transport, std::shared_ptr<CancelToken> token, std::string what,
             Duration deadline, Duration timeout)
        : transport_(std::move(transport)),
          token_(std::move(token)),
          what_(std::move(what)),
          deadline_(deadline),
          timeout_(timeout) {}

    ~Transfer() {
        abort();
        if (attached_) detach(*token_);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the request and waits for the final response's headers.
    Status start(const Request& req, const Target& target);

    Result<size_t> read(std::span<char> buf);
    Status close();
    void cancelNow() { wake(); }

    void wake() override EXCLUDES(wakeMu_) {
        MutexLock lock(wakeMu_);
        cancelled_ = true;
        if (wakeMulti_) curl_multi_wakeup(wakeMulti_);
    }

    int status() const { return status_; }
    Headers& headers() { return headers_; }

private:
    Transport::Impl& tr() const { return *transport_; }
    // Every time below is on the transport's clock's steady reading.
    Duration steadyNow() { return tr().opts.clock->Steady(); }

    // The steps of start().
    Status attachToken();
    Status checkMethod(std::string_view method) const;
    static bool sendsBody(const Request& req);
    Status takeBody(const Request& req);
    Status makeHeaderFields(const Request& req);
    Status takeHandle(const Target& target);
    void setConnectionOptions(PooledHandle& h, const Target& target);
    void setRequestOptions(const Request& req);
    void setMethodAndBody(const Request& req);
    void setAuth(const Request& req);
    Status addToMulti();
    Status awaitHeaders();
    Error cannotStart() const;

    // The steps of drive().
    template <class Pred>
    Status drive(Pred ready);
    enum class phase { connect, handshake, header };
    struct limit {
        Duration at;
        phase what;
    };
    Result<Duration> checkLimits();
    std::array<std::optional<limit>, 2> phaseLimits() const;
    Error limitError(phase p) const;
    Status perform();
    void waitForCurl(Duration wakeAt);
    Error stop(Error e);

    void collectDone();
    void finish(CURLcode code);
    void abort();
    Error errorOf(CURLcode code);
    bool isCancelled() EXCLUDES(wakeMu_) {
        MutexLock lock(wakeMu_);
        return cancelled_ || (token_ && token_->cancelled());
    }

    static size_t onHeader(char* p, size_t size, size_t n, void* self);
    static size_t onWrite(char* p, size_t size, size_t n, void* self);
    static size_t onRead(char* p, size_t size, size_t n, void* self);
    static int onPrereq(void* self, char*, char*, int, int);
    static CURLcode onSslCtx(CURL*, void*, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);

    std::shared_ptr<Transport::Impl> transport_;
    std::shared_ptr<CancelToken> token_;
    bool attached_ = false;
    std::string what_;
    Target target_;
    Duration deadline_;  // the whole request; max() when unbounded
    Duration timeout_;   // what deadline_ was made from, for the message

    PooledHandlePtr handle_;
    EasyPtr easy_;
    SlistPtr slist_;
    bool added_ = false;

    Mutex wakeMu_;
    CURLM* wakeMulti_ GUARDED_BY(wakeMu_) = nullptr;  // the pooled handle's multi handle while the transfer runs on it
    bool cancelled_ GUARDED_BY(wakeMu_) = false;

    // Progress, all in the driving thread.
    Duration started_{};
    std::optional<Duration> sentAt_;  // request fully sent; the header wait runs from here
    std::optional<Duration> tcpAt_;   // TCP connected, TLS handshake begins
    bool tcpMarkable_ = true;         // tcpAt_ will be learnt
    bool prereqSeen_ = false;
    bool finished_ = false;
    std::optional<Error> err_;  // sticky failure

    // Response.
    int status_ = 0;
    Headers headers_;
    bool headersDone_ = false;

    // Body: while read() waits, curl's chunks go straight into its buffer (into_, intoFilled_
    // bytes so far), as many as arrive in one round; what does not fit waits in pending_, at most
    // one chunk, and curl is paused while it is unread.
    std::span<char> into_;
    size_t intoFilled_ = 0;
    std::string pending_;
    size_t pendingPos_ = 0;
    bool paused_ = false;
    bool discard_ = false;  // closing: drop what still arrives
    size_t discarded_ = 0;
    bool closed_ = false;

    // Request body.
    bool hasSmallBody_ = false;
    std::string smallBody_;  // a copy: curl may ask for it again after a stale connection
    size_t smallPos_ = 0;
    Reader* reader_ = nullptr;
    int64_t remaining_ = 0;
    int64_t declared_ = 0;
    std::optional<Error> uploadErr_;
};

// The body of a response: the rest of its transfer.
// The body of a response: the rest of its transfer, which keeps the request's turn at its host
// until it is closed.
class TransferBody final : public Body {
public:
    TransferBody(std::unique_ptr<Transfer> t, HostLimiter::Slot turn) : t_(std::move(t)), turn_(std::move(turn)) {}
    ~TransferBody() override { (void)close(); }
    Result<size_t> read(std::span<char> buf) override { return t_->read(buf); }
    Status close() override {
        auto st = t_->close();
        turn_.release();
        return st;
    }
    void cancel() override { t_->cancelNow(); }

private:
    std::unique_ptr<Transfer> t_;
    HostLimiter::Slot turn_;
};

}  // namespace sw::net

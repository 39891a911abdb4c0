// The client and its redirect policy. Redirects are followed here rather than by curl, so that
// every hop is an ordinary request with its own rules for the body and for credentials.
#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "net/http.h"
#include "net/target.h"
#include "net/transfer.h"
#include "net/transport_impl.h"

namespace sw::net {

namespace {

int64_t declaredLength(const Headers& h) {
    if (h.has("Transfer-Encoding")) return -1;
    auto v = h.values("Content-Length");
    if (v.empty()) return -1;
    const std::string& s = v.front();
    if (s.empty() || s.size() > 18) return -1;
    int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

bool isRedirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Waits for the request's turn at its host.
Result<HostLimiter::Slot> takeTurn(Transport::Impl& tr, const std::string& host, const Request& req,
                                   const std::string& what, Duration deadline) {
    auto turn = tr.limiter.acquire(host, req.cancel.get(), deadline, tr.opts.waits);
    if (!turn) {
        if (turn.error() == HostLimiter::Refused::cancelled)
            return std::unexpected(Error::wrap(fmt::format("{}: запрос отменён", what), errCancelled()));
        return std::unexpected(Error::wrap(
            fmt::format("{}: истекло время ожидания очереди к {}", what, authorityOf(req.url)), errTimeout()));
    }
    if (req.onTurn) req.onTurn();
    return std::move(*turn);
}

}  // namespace

Client::Client(std::shared_ptr<Transport> transport, ClientOptions opts)
    : transport_(std::move(transport)), opts_(opts) {}

Result<Response> Client::send(Request req) const {
    const Duration deadline =
        opts_.timeout > Duration::zero() ? transport_->options().clock->Steady() + opts_.timeout : Duration::max();
    const std::string firstWhat = describe(req.method, req.url);
    std::optional<Target> origin = targetOf(req.url);
    if (!origin) return std::unexpected(Error::wrap(fmt::format("{}: неверный адрес", firstWhat), errRequest()));

    // Each hop's address is parsed once: the first here, the next ones where they are followed.
    std::optional<Target> target = origin;
    for (int hop = 0;; ++hop) {
        std::string what = hop == 0 ? firstWhat : describe(req.method, req.url);
        // Shares ownership of the transport; points at its state.
        std::shared_ptr<Transport::Impl> state(transport_, transport_->impl_.get());
        const std::string host = target->key();
        auto turn = takeTurn(*state, host, req, what, deadline);
        if (!turn) return std::unexpected(turn.error());
        auto t = std::make_unique<Transfer>(state, req.cancel, what, deadline, opts_.timeout);
        if (auto st = t->start(req, *target); !st) return std::unexpected(st.error());

        Response resp;
        resp.status = t->status();
        resp.headers = std::move(t->headers());
        resp.contentLength = declaredLength(resp.headers);
        resp.url = req.url;
        state->limiter.answered(host, resp.status,
                                slowDown(resp.status) ? retryAfter(resp.headers, Time::now()) : std::nullopt);
        resp.body = std::make_unique<TransferBody>(std::move(t), std::move(*turn));

        std::string location = resp.headers.get("Location");
        if (opts_.redirects == Redirects::handBack || !isRedirect(resp.status) || location.empty()) return resp;
        bool keepsBody = resp.status == 307 || resp.status == 308;
        if (keepsBody && req.bodyReader) return resp;  // the streamed body cannot be sent again
        if (hop >= 10)
            return std::unexpected(
                Error::wrap(fmt::format("{}: слишком много перенаправлений", firstWhat), errRequest()));
        auto next = resolveRef(req.url, location);
        auto nextTarget = next ? targetOf(*next) : std::nullopt;
        if (!nextTarget) return resp;  // nothing usable to follow: the caller sees the 3xx
        (void)resp.body->close();

        if (!keepsBody) {
            // 301, 302 and 303 never carry the body on; 303 (and 301/302 after a POST) ask for a GET.
            if ((resp.status == 303 && req.method != "HEAD") || req.method == "POST") req.method = "GET";
            req.body.clear();
            req.bodyReader = nullptr;
            req.bodyLength = 0;
            req.headers.del("Content-Type");
        }
        target = std::move(nextTarget);
        if (target->key() != origin->key()) {
            // Credentials stay with the server they were meant for.
            req.headers.del("Authorization");
            req.headers.del("Cookie");
            req.basicAuth.reset();
        }
        req.url = *next;
    }
}

}  // namespace sw::net

// The download side of the Disk REST source: the hop loop through the storage nodes' redirects,
// the watchdog that bounds every wait, and the bookkeeping of nodes that stalled.
#include <fmt/format.h>

#include <algorithm>

#include "core/retry.h"
#include "net/pace.h"
#include "net/url.h"
#include "net/watchdog.h"
#include "yadisk/rest.h"
#include "yadisk/resume.h"

namespace sw::yadisk {

using namespace std::chrono_literals;

Duration REST::idleLimit() const { return Idle > Duration::zero() ? Idle : Duration(20s); }

net::Client REST::noFollow() {
    MutexLock lock(mu);
    // Built on first use from the transport HTTP has at that moment, then kept; a later change of
    // HTTP does not reach it. Redirects are handed back so that Open sees the host of each hop.
    if (!plain)
        plain.emplace(HTTP.transport(),
                      net::ClientOptions{.timeout = Duration::zero(), .redirects = net::Redirects::handBack});
    return *plain;
}

bool REST::nodeDown(const std::string& node) {
    MutexLock lock(mu);
    if (!down) return false;
    auto it = down->find(node);
    // An ended pause stays in the map and simply no longer counts. The failure count stays too, so
    // the next stall brings a longer pause.
    return it != down->end() && clock->Now() < it->second;
}

void REST::markNode(const std::string& node, bool ok) {
    MutexLock lock(mu);
    if (!down) down = std::make_unique<std::map<std::string, Time>>();
    // A success clears the count as well as the pause, so the next failure starts again from one.
    if (ok) {
        down->erase(node);
        fails.erase(node);
        return;
    }
    // The pause grows with each failure in a row and stops growing at twelve: with NodePause at 5
    // minutes it is 5, then 10, and at most 60.
    int64_t n = ++fails[node];
    (*down)[node] = clock->Now() + NodePause * std::min<int64_t>(n, 12);
}

std::optional<Time> REST::pauseEnd(const std::string& node) {
    MutexLock lock(mu);
    if (!down) return std::nullopt;
    auto it = down->find(node);
    if (it == down->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> REST::DownNodes() {
    std::vector<std::string> out;
    MutexLock lock(mu);
    if (!down) return out;
    // Read once, so that all nodes are measured against the same instant.
    auto now = clock->Now();
    for (const auto& [node, until] : *down)
        if (until > now) out.push_back(node);
    std::sort(out.begin(), out.end());
    return out;
}

namespace {

// A node that says when to come back is asked again as often as the API would be.
constexpr int nodeAttempts = 5;

}  // namespace

bool REST::waitAsked(RetryWaits& paced, Duration asked, net::Watchdog& timer) {
    auto wait = paced.next(asked);
    if (!wait) return false;
    timer.reset(net::whileQueued);  // the node is not silent: it asked for the pause
    WaitGauge::Scope waiting(&yandexWaits());
    return clock->Sleep(*wait, Stop);
}

// Where a download's requests got to: the storage node's answer, the node and the hops taken.
struct REST::reached {
    net::Response resp;
    std::string node;
    int hops = 0;
};

Result<REST::reached> REST::reach(const std::string& key, const std::string& address, const net::Headers& headers,
                                  const std::shared_ptr<net::CancelToken>& ctx, net::Watchdog& timer,
                                  const std::string& ownNode) {
    const Duration idle = idleLimit();
    const Duration firstByte = FirstByte > Duration::zero() && FirstByte < idle ? FirstByte : idle;
    const bool resuming = headers.has("Range");
    net::Client client = noFollow();

    int hops = 0;
    bool retried = false;
    RetryWaits paced(nodeAttempts, RetryDelay);
    std::string node;
    std::string current = address;
    while (hops < 4) {
        auto u = net::parseURL(current);
        if (!u) return fail(errorf("Яндекс Диск: чтение {}: неверный адрес", key));
        node = u->host;
        // A download that broke may go back to the node it was reading from: that node's
        // pause keeps the other files away from it, and this one has already paid its wait.
        if (hops > 0 && node != ownNode && nodeDown(node))
            return fail(notHandedOut(fmt::format(
                "{}: узел хранения Яндекса {} не отдаёт данные — файл отложен до следующего запуска", key, node)));
        // The first-byte watch starts once the request has its turn at the node.
        timer.reset(net::whileQueued);
        auto resp = client.send({.method = "GET", .url = current, .headers = headers, .cancel = ctx, .onTurn = [&] {
                                     timer.reset(firstByte);
                                 }});
        if (!resp) {
            // A relative address has no node to blame.
            if (hops > 0 && !node.empty()) markNode(node, false);
            if (ctx->cancelled())
                return fail(notHandedOut(
                    fmt::format("{}: узел хранения Яндекса {} молчит дольше {} — файл отложен до следующего запуска",
                                key, node, formatDuration(firstByte))));
            // The transport's failure stays reachable; the file is still one Yandex did not hand out.
            return fail(Error::wrap(fmt::format("{}: узел хранения Яндекса {} не ответил: {}", key, node, resp.error()),
                                    resp.error(), errNotHandedOut()));
        }
        int st = resp->status;
        if (st >= 300 && st <= 399) {
            std::string location = resp->headers.get("Location");
            (void)resp->body->close();
            if (location.empty()) return fail(errorf("Яндекс Диск: чтение {}: перенаправление без адреса", key));
            current = location;  // exactly as sent, never resolved
            ++hops;
            continue;
        }
        if (st == 200 || (st == 206 && resuming)) return reached{std::move(*resp), node, hops};
        auto asked = askedWait(*resp, *clock);
        (void)resp->body->close();
        if (asked && waitAsked(paced, *asked, timer)) continue;
        if (st < 500 && st != 429) return fail(errorf("Яндекс Диск: чтение {}: код {}", key, st));
        if (retried)
            return fail(notHandedOut(
                fmt::format("{}: узел хранения Яндекса {} ответил ошибкой {} — файл отложен до следующего запуска", key,
                            node, st)));
        retried = true;  // one second chance per request of a download, on whichever hop
    }
    return fail(errorf("Яндекс Диск: чтение {}: слишком много перенаправлений", key));
}

ReadCloserPtr REST::watchedPiece(const std::string& key, reached& got, std::unique_ptr<net::Watchdog> timer,
                                 std::shared_ptr<net::CancelToken> ctx, std::shared_ptr<bool> marked) {
    const Duration idle = idleLimit();
    timer->reset(idle);
    // A stall sets the node aside, once a download however often it resumes; the API's own
    // address, or a relative one, has no node to blame.
    auto stalled = [this, key, marked, node = got.hops > 0 ? got.node : std::string()] {
        if (!node.empty() && !*marked) {
            *marked = true;
            markNode(node, false);
        }
        return notHandedOut(
            fmt::format("{}: хранилище Яндекса перестало отдавать данные — файл возьмём при следующем запуске", key));
    };
    return std::make_unique<net::WatchedBody>(std::move(got.resp.body), std::move(timer), idle, std::move(ctx),
                                              std::move(stalled));
}

Result<mirror::Opened> REST::Open(std::string_view keyIn) {
    std::string key(keyIn);
    auto link = href(key);
    if (!link) return fail(link.error());

    auto ctx = net::CancelToken::make();
    auto timer = std::make_unique<net::Watchdog>(ctx, idleLimit());
    auto got = reach(key, *link, {}, ctx, *timer, {});
    if (!got) {
        timer->stop();
        ctx->cancel();
        return fail(got.error());
    }
    markNode(got->node, true);
    mirror::Opened out;
    out.Size = got->resp.contentLength;
    out.ContentType = got->resp.headers.get("Content-Type");
    out.ETagIsMD5 = true;  // the listing's ETag is the file's md5
    const fileIdentity id = identityOf(got->resp);
    auto node = std::make_shared<std::string>(got->node);  // the node of the piece being read
    auto marked = std::make_shared<bool>(false);           // a stall of this download set its node aside
    ReadCloserPtr first = watchedPiece(key, *got, std::move(timer), ctx, marked);
    if (!id.known()) {
        out.Body = std::move(first);  // nothing to recognise the file by in a later answer
        return out;
    }
    out.Body = std::make_unique<resumingBody>(
        std::move(first), [this, key, id, node, marked](int64_t offset, const Error& broke) -> Result<ReadCloserPtr> {
            return resume(key, offset, id, *node, marked, broke);
        });
    return out;
}

Result<ReadCloserPtr> REST::resume(const std::string& key, int64_t offset, const fileIdentity& id, std::string& node,
                                   const std::shared_ptr<bool>& marked, const Error& broke) {
    if (Stop && Stop()) return fail(broke);
    // A fresh address: the first one may have expired in the meantime.
    auto link = href(key);
    if (!link) return fail(link.error());
    auto ctx = net::CancelToken::make();
    auto timer = std::make_unique<net::Watchdog>(ctx, idleLimit());
    auto got = reach(key, *link, rangeHeaders(offset), ctx, *timer, node);
    if (!got) {
        timer->stop();
        ctx->cancel();
        return fail(got.error());
    }
    switch (checkRange(got->resp, offset, id)) {
        case rangeAnswer::rest:
            node = got->node;
            return watchedPiece(key, *got, std::move(timer), ctx, marked);
        case rangeAnswer::ignored:
            // The whole file again: what was handed on cannot be taken back, so the break stands.
            (void)got->resp.body->close();
            timer->stop();
            return fail(broke);
        case rangeAnswer::other:
            break;
    }
    (void)got->resp.body->close();
    timer->stop();
    return fail(changedWhileRead(key));
}

}  // namespace sw::yadisk

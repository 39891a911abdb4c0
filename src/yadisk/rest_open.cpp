// The download side of the Disk REST source: the hop loop through the storage nodes' redirects,
// the watchdog that bounds every wait, and the bookkeeping of nodes that stalled.
#include <fmt/format.h>

#include <algorithm>

#include "core/retry.h"
#include "mirror/object.h"
#include "net/pace.h"
#include "net/url.h"
#include "net/watchdog.h"
#include "yadisk/rest.h"

namespace sw::yadisk {

using namespace std::chrono_literals;

Duration REST::idleLimit() const { return Idle > Duration::zero() ? Idle : Duration(20s); }

net::Client REST::noFollow() {
    MutexLock lock(mu);
    if (!plain)
        plain.emplace(HTTP.transport(),
                      net::ClientOptions{.timeout = Duration::zero(), .redirects = net::Redirects::handBack});
    return *plain;
}

bool REST::nodeDown(const std::string& node) {
    MutexLock lock(mu);
    if (!down) return false;
    auto it = down->find(node);
    return it != down->end() && clock->Now() < it->second;
}

void REST::markNode(const std::string& node, bool ok) {
    MutexLock lock(mu);
    if (!down) down = std::make_unique<std::map<std::string, Time>>();
    if (ok) {
        down->erase(node);
        fails.erase(node);
        return;
    }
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

Result<mirror::Opened> REST::Open(std::string_view keyIn) {
    std::string key(keyIn);
    auto link = href(key);
    if (!link) return fail(link.error());

    auto ctx = net::CancelToken::make();
    const Duration idle = idleLimit();
    auto timer = std::make_unique<net::Watchdog>(ctx, idle);
    auto failed = [&](Error e) -> Result<mirror::Opened> {
        timer->stop();
        ctx->cancel();
        return fail(std::move(e));
    };
    const Duration firstByte = FirstByte > Duration::zero() && FirstByte < idle ? FirstByte : idle;
    net::Client client = noFollow();

    int hops = 0;
    bool retried = false;
    RetryWaits paced(nodeAttempts, RetryDelay);
    std::string node;
    std::string current = *link;
    while (hops < 4) {
        auto u = net::parseURL(current);
        if (!u) return failed(errorf("Яндекс Диск: чтение {}: неверный адрес", key));
        node = u->host;
        if (hops > 0 && nodeDown(node))
            return failed(notHandedOut(fmt::format(
                "{}: узел хранения Яндекса {} не отдаёт данные — файл отложен до следующего запуска", key, node)));
        // The first-byte watch starts once the request has its turn at the node.
        timer->reset(net::whileQueued);
        auto resp =
            client.send({.method = "GET", .url = current, .cancel = ctx, .onTurn = [&] { timer->reset(firstByte); }});
        if (!resp) {
            // A relative address has no node to blame.
            if (hops > 0 && !node.empty()) markNode(node, false);
            if (ctx->cancelled())
                return failed(notHandedOut(
                    fmt::format("{}: узел хранения Яндекса {} молчит дольше {} — файл отложен до следующего запуска",
                                key, node, formatDuration(firstByte))));
            // The transport's failure stays reachable; the file is still one Yandex did not hand out.
            return failed(
                Error::wrap(fmt::format("{}: узел хранения Яндекса {} не ответил: {}", key, node, resp.error()),
                            resp.error(), errNotHandedOut()));
        }
        int st = resp->status;
        if (st >= 300 && st <= 399) {
            std::string location = resp->headers.get("Location");
            (void)resp->body->close();
            if (location.empty()) return failed(errorf("Яндекс Диск: чтение {}: перенаправление без адреса", key));
            current = location;  // exactly as sent, never resolved
            ++hops;
            continue;
        }
        if (st == 200) {
            markNode(node, true);
            timer->reset(idle);
            // A stall sets the node aside; a relative address has no node to blame.
            auto stalled = [this, key, node = hops > 0 ? node : std::string()] {
                if (!node.empty()) markNode(node, false);
                return notHandedOut(fmt::format(
                    "{}: хранилище Яндекса перестало отдавать данные — файл возьмём при следующем запуске", key));
            };
            mirror::Opened out;
            out.Size = resp->contentLength;
            out.ContentType = resp->headers.get("Content-Type");
            out.ETagIsMD5 = true;  // the listing's ETag is the file's md5
            out.Body = std::make_unique<net::WatchedBody>(std::move(resp->body), std::move(timer), idle, ctx,
                                                          std::move(stalled));
            return out;
        }
        auto asked = askedWait(*resp, *clock);
        (void)resp->body->close();
        if (asked && waitAsked(paced, *asked, *timer)) continue;
        if (st < 500 && st != 429) return failed(errorf("Яндекс Диск: чтение {}: код {}", key, st));
        if (retried)
            return failed(notHandedOut(
                fmt::format("{}: узел хранения Яндекса {} ответил ошибкой {} — файл отложен до следующего запуска", key,
                            node, st)));
        retried = true;  // one second chance per download, on whichever hop
    }
    return failed(errorf("Яндекс Диск: чтение {}: слишком много перенаправлений", key));
}

}  // namespace sw::yadisk

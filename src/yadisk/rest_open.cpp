// The download side of the Disk REST source: the hop loop through the storage nodes' redirects,
// the watchdog that bounds every wait, and the bookkeeping of nodes that stalled.
#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "net/url.h"
#include "yadisk/rest.h"

namespace sw::yadisk {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

namespace {

// A timer on a thread of its own that cancels a download's requests when it runs out. Reset
// moves its end; after it fired it stays fired.
class Watchdog {
public:
    Watchdog(std::shared_ptr<net::CancelToken> token, Duration limit)
        : token_(std::move(token)), end_(Steady::now() + limit), thread_([this](std::stop_token) { run(); }) {}
    ~Watchdog() { stop(); }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void reset(Duration limit) {
        auto end = Steady::now() + limit;
        std::lock_guard lock(mu_);
        bool sooner = end < end_;
        end_ = end;
        // A later end needs no wake-up: the thread finds the new end when it wakes.
        if (sooner) cv_.notify_all();
    }

    void stop() {
        {
            std::lock_guard lock(mu_);
            stopped_ = true;
        }
        cv_.notify_all();
        if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
    }

private:
    void run() {
        std::unique_lock lock(mu_);
        while (!stopped_) {
            if (Steady::now() >= end_) {
                token_->cancel();
                return;
            }
            cv_.wait_until(lock, end_);
        }
    }

    std::shared_ptr<net::CancelToken> token_;
    std::mutex mu_;  // guards end_ and stopped_
    std::condition_variable cv_;
    Steady::time_point end_;
    bool stopped_ = false;
    std::jthread thread_;  // last: starts once everything above is ready
};

// The stream Open hands out: the storage node's body under the watchdog.
class idleBody final : public ReadCloser {
public:
    idleBody(std::unique_ptr<net::Body> body, std::unique_ptr<Watchdog> timer, Duration idle,
             std::shared_ptr<net::CancelToken> ctx, std::string key, std::function<void()> onStall)
        : body_(std::move(body)),
          timer_(std::move(timer)),
          idle_(idle),
          ctx_(std::move(ctx)),
          key_(std::move(key)),
          onStall_(std::move(onStall)) {}
    ~idleBody() override { (void)close(); }

    Result<size_t> read(std::span<char> buf) override {
        if (closed_) return body_->read(buf);  // the closed body's own error, not a stall
        auto n = body_->read(buf);
        if (n && *n > 0) timer_->reset(idle_);
        if (!n && ctx_->cancelled()) {
            if (onStall_) {
                auto f = std::move(onStall_);
                onStall_ = nullptr;
                f();
            }
            return fail(
                errorf("{}: хранилище Яндекса перестало отдавать данные — файл возьмём при следующем запуске", key_));
        }
        return n;
    }

    Status close() override {
        if (closed_) return {};
        closed_ = true;
        timer_->stop();
        ctx_->cancel();
        return body_->close();
    }

private:
    std::unique_ptr<net::Body> body_;
    std::unique_ptr<Watchdog> timer_;
    Duration idle_;
    std::shared_ptr<net::CancelToken> ctx_;  // cancels every request of this download
    std::string key_;
    std::function<void()> onStall_;  // run at most once
    bool closed_ = false;
};

}  // namespace

Duration REST::idleLimit() const { return Idle > Duration::zero() ? Idle : Duration(20s); }

net::Client REST::noFollow() {
    std::lock_guard lock(mu);
    if (!plain)
        plain.emplace(HTTP.transport(),
                      net::ClientOptions{.timeout = Duration::zero(), .redirects = net::Redirects::handBack});
    return *plain;
}

bool REST::nodeDown(const std::string& node) {
    std::lock_guard lock(mu);
    if (!down) return false;
    auto it = down->find(node);
    return it != down->end() && clock->Now() < it->second;
}

void REST::markNode(const std::string& node, bool ok) {
    std::lock_guard lock(mu);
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
    std::lock_guard lock(mu);
    if (!down) return std::nullopt;
    auto it = down->find(node);
    if (it == down->end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> REST::DownNodes() {
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    if (!down) return out;
    auto now = clock->Now();
    for (const auto& [node, until] : *down)
        if (until > now) out.push_back(node);
    std::sort(out.begin(), out.end());
    return out;
}

Result<mirror::Opened> REST::Open(std::string_view keyIn) {
    std::string key(keyIn);
    auto link = href(key);
    if (!link) return fail(link.error());

    auto ctx = net::CancelToken::make();
    const Duration idle = idleLimit();
    auto timer = std::make_unique<Watchdog>(ctx, idle);
    auto failed = [&](Error e) -> Result<mirror::Opened> {
        timer->stop();
        ctx->cancel();
        return fail(std::move(e));
    };
    const Duration firstByte = FirstByte > Duration::zero() && FirstByte < idle ? FirstByte : idle;
    net::Client client = noFollow();

    int hops = 0;
    bool retried = false;
    std::string node;
    std::string current = *link;
    while (hops < 4) {
        auto u = net::parseURL(current);
        if (!u) return failed(errorf("Яндекс Диск: чтение {}: неверный адрес", key));
        node = u->host;
        if (hops > 0 && nodeDown(node))
            return failed(errorf("{}: узел хранения Яндекса {} не отдаёт данные — файл отложен до следующего запуска",
                                 key, node));
        timer->reset(firstByte);
        auto resp = client.send({.method = "GET", .url = current, .cancel = ctx});
        if (!resp) {
            // A relative address has no node to blame.
            if (hops > 0 && !node.empty()) markNode(node, false);
            if (ctx->cancelled())
                return failed(
                    errorf("{}: узел хранения Яндекса {} молчит дольше {} — файл отложен до следующего запуска", key,
                           node, formatDuration(firstByte)));
            return failed(wrapf(resp.error(), "{}: узел хранения Яндекса {} не ответил: {}", key, node, resp.error()));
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
            std::function<void()> onStall;
            if (hops > 0 && !node.empty()) onStall = [this, node] { markNode(node, false); };
            mirror::Opened out;
            out.Size = resp->contentLength;
            out.ContentType = resp->headers.get("Content-Type");
            out.Body =
                std::make_unique<idleBody>(std::move(resp->body), std::move(timer), idle, ctx, key, std::move(onStall));
            return out;
        }
        (void)resp->body->close();
        if (st < 500) return failed(errorf("Яндекс Диск: чтение {}: код {}", key, st));
        if (retried)
            return failed(errorf("{}: узел хранения Яндекса {} ответил ошибкой {} — файл отложен до следующего запуска",
                                 key, node, st));
        retried = true;  // one second chance per download, on whichever hop
    }
    return failed(errorf("Яндекс Диск: чтение {}: слишком много перенаправлений", key));
}

}  // namespace sw::yadisk

// The WebDAV source: requests with retries, directory listings and the parallel walk.
#include "yadisk/webdav.h"

#include <fmt/format.h>

#include <deque>
#include <optional>
#include <set>
#include <string>

#include "core/mutex.h"
#include "core/retry.h"
#include "core/text.h"
#include "core/workers.h"
#include "net/pace.h"
#include "net/url.h"
#include "net/watchdog.h"
#include "yadisk/rest.h"
#include "yadisk/resume.h"

namespace sw::yadisk {

namespace {

// "content-type" -> "Content-Type"; names with characters outside a header token stay as given.
std::string canonicalHeader(std::string_view name) {
    std::string out(name);
    // True at the start and after each '-': "x-oc-MTIME" becomes "X-Oc-Mtime", and "ETAG" becomes
    // "Etag".
    bool upper = true;
    for (char& c : out) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
        // One such character returns the name as it came, dropping the letters already changed in
        // out.
        if (!token) return std::string(name);
        if (upper && c >= 'a' && c <= 'z')
            c = char(c - 'a' + 'A');
        else if (!upper && c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        upper = c == '-';
    }
    return out;
}

// The largest listing reply we hold in memory: about two million entries.
constexpr size_t maxListingReply = size_t(1) << 30;

// A refused application password (401) is told apart: asking again does not help, signing in does.
Error statusError(std::string message, int status) {
    if (status == 401) return Error::wrap(std::move(message), errSignInRefused());
    return Error(std::move(message));
}

}  // namespace

// An Idle of zero or less means 60 s.
Duration WebDAV::idleLimit() const { return Idle > Duration::zero() ? Idle : Duration(std::chrono::seconds(60)); }

// Moves the body out of resp, so status and headers can still be read afterwards but the body only
// through the result. The watchdog made here starts with the body and does not cover the request
// before it.
std::unique_ptr<ReadCloser> WebDAV::watched(net::Response& resp, std::shared_ptr<net::CancelToken> cancel,
                                            std::function<Error()> stalled) const {
    const Duration idle = idleLimit();
    return std::make_unique<net::WatchedBody>(std::move(resp.body), std::make_unique<net::Watchdog>(cancel, idle), idle,
                                              cancel, std::move(stalled));
}

Result<net::Response> WebDAV::doRequest(std::string_view method, std::string_view path, const net::Headers& headers,
                                        std::string_view body, std::shared_ptr<net::CancelToken> cancel,
                                        net::Watchdog* watch) const {
    std::string url = Base + webdav::encodePath(path);
    auto parsed = net::parseURL(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return fail(errorf("Яндекс Диск: неверный адрес сервера {}", Base));

    std::optional<Duration> asked;
    auto once = [&]() -> Result<net::Response> {
        // The watch starts once the request has its turn at the server, not while it queues.
        if (watch) watch->reset(net::whileQueued);
        net::Request req;
        req.onTurn = [&] {
            if (watch) watch->reset(idleLimit());
        };
        req.method = std::string(method);
        req.url = url;
        req.body = std::string(body);
        req.basicAuth = net::BasicAuth{User, Pass};
        req.cancel = cancel;
        for (const auto& [name, value] : headers.fields()) req.headers.set(canonicalHeader(name), value);

        auto resp = HTTP.send(std::move(req));
        asked = resp ? askedWait(*resp, *clock) : std::nullopt;
        if (resp && (resp->status == 429 || resp->status >= 500)) {
            std::string ignored;  // read so that the connection can serve the next try
            (void)readUpTo(*resp->body, 4096, ignored);
            (void)resp->body->close();
            return fail(
                answerError(resp->status, fmt::format("Яндекс Диск: {} {}: код {}", method, path, resp->status)));
        }
        return resp;
    };
    // A request given up as stalled is not tried again: the server has shown it is not answering.
    return retry(
        {.attempts = 5, .delay = RetryDelay, .clock = clock, .stop = Stop, .asked = &asked, .gauge = &yandexWaits()},
        once, [&](const Error&) { return !(cancel && cancel->cancelled()); });
}

Result<webdav::Listing> WebDAV::listDir(std::string_view dir) const {
    auto ctx = net::CancelToken::make();
    auto resp =
        doRequest("PROPFIND", dir, {{"Depth", "1"}, {"Content-Type", "application/xml"}}, webdav::propfindBody, ctx);
    if (!resp) return fail(resp.error());
    if (resp->status != 207) {
        (void)resp->body->close();
        return fail(statusError(fmt::format("Яндекс Диск: список {}: код {}", dir, resp->status), resp->status));
    }
    auto body = watched(*resp, ctx, [] { return Error("сервер перестал отдавать данные"); });
    auto reply = readAll(*body, maxListingReply);
    (void)body->close();
    if (!reply) return fail(wrapf(reply.error(), "Яндекс Диск: список {}: {}", dir, reply.error()));
    auto entries = webdav::parseMultistatus(*reply);
    if (!entries) return fail(wrapf(entries.error(), "Яндекс Диск: список {}: {}", dir, entries.error()));
    return webdav::interpret(dir, *entries);
}

namespace {

// What the walk's tasks share: the directories still to list, those already queued (a directory
// is walked once even if a reply repeats it) and what the listed ones gave.
class walkState {
public:
    explicit walkState(std::string start) {
        seen_.insert(start);
        pending_.push_back(std::move(start));
    }

    // The next directory to list; nothing once none is left and no task is listing one, which
    // could still find more.
    std::optional<std::string> take() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        while (pending_.empty() && running_ > 0) changed_.wait(mu_);
        if (pending_.empty()) return std::nullopt;
        std::string dir = std::move(pending_.front());
        pending_.pop_front();
        ++running_;
        return dir;
    }

    // A directory taken is listed: its files join the listing and its directories the queue.
    void listed(Result<webdav::Listing> got, const std::function<void(int dirs, int files)>& progress) EXCLUDES(mu_) {
        MutexLock lock(mu_);
        --running_;
        if (!got && !first_) first_ = got.error();
        if (got)
            for (const mirror::Object& o : got->files) files_.add(o);
        ++done_;
        if (progress) progress(done_, int(files_.size()));
        if (got)
            for (auto& d : got->dirs)
                if (seen_.insert(d).second) pending_.push_back(std::move(d));
        changed_.notify_all();
    }

    // Once every task has ended.
    Result<mirror::Listing> finish() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (first_) return fail(*first_);
        return std::move(files_);
    }

private:
    Mutex mu_;
    CondVar changed_;  // a directory was queued, or a listing ended
    std::deque<std::string> pending_ GUARDED_BY(mu_);
    std::set<std::string> seen_ GUARDED_BY(mu_);
    int running_ GUARDED_BY(mu_) = 0;
    int done_ GUARDED_BY(mu_) = 0;
    mirror::Listing files_ GUARDED_BY(mu_);
    std::optional<Error> first_ GUARDED_BY(mu_);
};

}  // namespace

Result<mirror::Listing> WebDAV::List(std::string_view prefix) {
    std::string_view p = trimChar(prefix, '/');
    std::string start = "/";
    start += p;
    if (start != "/") start += "/";

    // maxListings tasks stand in for one task per directory behind a gate of as many places: a
    // directory is queued the moment its parent is listed and taken by the next free task.
    walkState walk(std::move(start));
    runWorkers(maxListings, [&] {
        while (auto dir = walk.take()) walk.listed(listDir(*dir), Progress);
    });
    return walk.finish();
}

namespace {

// Of the kind that leaves the file for the next run, as the REST source's stall.
Error stalledRead(std::string_view key) {
    return notHandedOut(
        fmt::format("{}: Яндекс Диск перестал отдавать данные — файл возьмём при следующем запуске", key));
}

}  // namespace

Result<ReadCloserPtr> WebDAV::piece(const std::string& key, const net::Headers& headers, net::Response* first) const {
    std::string path = "/" + key;
    auto ctx = net::CancelToken::make();
    auto timer = std::make_unique<net::Watchdog>(ctx, idleLimit());
    auto resp = doRequest("GET", path, headers, "", ctx, timer.get());
    if (!resp) {
        const bool gaveUp = ctx->cancelled();
        timer->stop();
        return fail(gaveUp ? stalledRead(key) : resp.error());
    }
    const bool ranged = headers.has("Range");
    if (resp->status != 200 && !(ranged && resp->status == 206)) {
        timer->stop();
        (void)resp->body->close();
        return fail(statusError(fmt::format("Яндекс Диск: чтение {}: код {}", key, resp->status), resp->status));
    }
    timer->reset(idleLimit());
    *first = std::move(*resp);
    return std::make_unique<net::WatchedBody>(std::move(first->body), std::move(timer), idleLimit(), ctx,
                                              [key] { return stalledRead(key); });
}

Result<mirror::Opened> WebDAV::Open(std::string_view keyIn) {
    std::string key(keyIn);
    net::Response resp;
    auto body = piece(key, {}, &resp);
    if (!body) return fail(body.error());
    mirror::Opened out;
    out.Size = resp.contentLength;
    out.ContentType = resp.headers.get("Content-Type");
    out.ETagIsMD5 = true;  // Yandex lists every file's MD5 as its ETag
    const fileIdentity id = identityOf(resp);
    if (!id.known()) {
        out.Body = std::move(*body);  // nothing to recognise the file by in a later answer
        return out;
    }
    out.Body = std::make_unique<resumingBody>(
        std::move(*body), [this, key, id](int64_t offset, const Error& broke) -> Result<ReadCloserPtr> {
            if (Stop && Stop()) return fail(broke);
            net::Response rest;
            auto next = piece(key, rangeHeaders(offset), &rest);
            if (!next) return next;
            switch (checkRange(rest, offset, id)) {
                case rangeAnswer::rest:
                    return next;
                case rangeAnswer::ignored:
                    // The whole file again: what was handed on cannot be taken back.
                    (void)(*next)->close();
                    return fail(broke);
                case rangeAnswer::other:
                    break;
            }
            (void)(*next)->close();
            return fail(changedWhileRead(key));
        });
    return out;
}

}  // namespace sw::yadisk

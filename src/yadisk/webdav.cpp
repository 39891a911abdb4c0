// The WebDAV source: requests with retries, directory listings and the parallel walk.
#include "yadisk/webdav.h"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "core/retry.h"
#include "core/text.h"
#include "core/thread.h"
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
    bool upper = true;
    for (char& c : out) {
        bool token = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                     std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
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

Duration WebDAV::idleLimit() const { return Idle > Duration::zero() ? Idle : Duration(std::chrono::seconds(60)); }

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

Result<mirror::Listing> WebDAV::List(std::string_view prefix) {
    std::string_view p = trimChar(prefix, '/');
    std::string start = "/";
    start += p;
    if (start != "/") start += "/";

    // A pool of listing tasks stands in for one task per directory behind a gate of
    // maxListings places: a directory is queued the moment its parent is listed and taken by
    // the next free task.
    std::mutex mu;  // guards everything below
    std::condition_variable changed;
    std::deque<std::string> pending{start};
    std::set<std::string> seen{start};  // a directory is walked once even if a reply repeats it
    int running = 0;
    int done = 0;
    mirror::Listing files;
    std::optional<Error> first;

    auto walker = [&] {
        std::unique_lock lk(mu);
        for (;;) {
            changed.wait(lk, [&] { return !pending.empty() || running == 0; });
            if (pending.empty()) return;
            std::string dir = std::move(pending.front());
            pending.pop_front();
            ++running;
            lk.unlock();
            auto got = listDir(dir);
            lk.lock();
            --running;
            if (!got && !first) first = got.error();
            if (got)
                for (const mirror::Object& o : got->files) files.add(o);
            ++done;
            if (Progress) Progress(done, int(files.size()));
            if (got)
                for (auto& d : got->dirs)
                    if (seen.insert(d).second) pending.push_back(std::move(d));
            changed.notify_all();
        }
    };
    {
        std::vector<sw::Thread> tasks;
        for (int i = 0; i < maxListings; ++i) tasks.emplace_back(walker);
    }
    if (first) return fail(*first);
    return files;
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

// One exchange on libcurl, driven by the caller's own thread: the request's options and
// header fields, curl's callbacks, the time limits and the mapping of curl's failures.
#include "net/transfer.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "core/text.h"
#include "net/ascii.h"

namespace sw::net {

using namespace std::chrono_literals;

namespace {

std::string formatDur(Duration d) { return formatDuration(d); }

// An error of one of the failure kinds, with its own message.
Error kinded(const Error& kind, std::string message) { return Error::wrap(std::move(message), kind); }

// What curl receives of a body at a time: four times its default, so that a large body costs
// fewer system calls, callbacks and hand-offs to the destinations per megabyte, and still small
// enough for the allocator's heap (a larger buffer is a fresh memory mapping for every request).
constexpr long receiveBufferSize = 64 * 1024;
// What curl sends of a streamed body at a time: as much as the engine's chunk, or the whole body
// when it is smaller (curl takes no less than 16 KiB).
constexpr int64_t sendBufferSize = 256 * 1024;
// curl's own upload buffer, for bodies that are not streamed: a kept request handle keeps what
// the last streamed body set.
constexpr long curlUploadBuffer = 64 * 1024;

long toMillis(Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 1 : long(std::min<int64_t>(ms, INT32_MAX));
}

}  // namespace

Error Transfer::errorOf(CURLcode code) {
    const std::string& h = target_.host;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY:
            return kinded(errResolve(), fmt::format("{}: не удалось найти адрес {}", what_, h));
        case CURLE_COULDNT_CONNECT:
            return kinded(errConnect(), fmt::format("{}: не удалось подключиться к {}", what_, target_.hostPort()));
        case CURLE_OPERATION_TIMEDOUT:
            return kinded(errTimeout(), fmt::format("{}: истекло время ожидания ответа {}", what_, h));
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
            return kinded(errTLS(), fmt::format("{}: сертификат {} не прошёл проверку", what_, h));
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_USE_SSL_FAILED:
            return kinded(errTLS(), fmt::format("{}: не удалось установить защищённое соединение с {}", what_, h));
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_PARTIAL_FILE:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_SEND_FAIL_REWIND:
            return kinded(errBroken(), fmt::format("{}: соединение с {} оборвалось", what_, h));
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_BAD_CONTENT_ENCODING:
        case CURLE_WRITE_ERROR:  // only a status line we could not read leads here
            return kinded(errBroken(), fmt::format("{}: {} прислал непонятный ответ", what_, h));
        case CURLE_URL_MALFORMAT:
        case CURLE_UNSUPPORTED_PROTOCOL:
            return kinded(errRequest(), fmt::format("{}: неверный адрес", what_));
        default:
            return Error(fmt::format("{}: ошибка HTTP-клиента (код curl {})", what_, int(code)));
    }
}

size_t Transfer::onHeader(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->headersDone_) return len;  // trailers of a chunked body
    std::string_view line(p, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new response begins (after a 1xx interim one, for instance).
        t->headers_ = Headers();
        t->status_ = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos && line.size() >= sp + 4) {
            int code = 0;
            for (size_t i = sp + 1; i < sp + 4; ++i) {
                char c = line[i];
                if (c < '0' || c > '9') return 0;
                code = code * 10 + (c - '0');
            }
            t->status_ = code;
        }
        return len;
    }
    if (line.empty()) {
        if (t->status_ >= 200) t->headersDone_ = true;
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->headers_.fields().empty()) {
        // An obsolete folded continuation: part of the previous value.
        auto fields = t->headers_.fields();
        fields.back().second += " " + std::string(trimSpace(line));
        Headers h;
        for (auto& f : fields) h.add(std::move(f.first), std::move(f.second));
        t->headers_ = std::move(h);
        return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    t->headers_.add(std::string(trimSpace(line.substr(0, colon))), std::string(trimSpace(line.substr(colon + 1))));
    return len;
}

size_t Transfer::onWrite(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t len = size * n;
    if (t->discard_) {
        // Closing early: a short rest is drained so the connection stays usable, a long one is not.
        t->discarded_ += len;
        return t->discarded_ > 64 * 1024 ? 0 : len;
    }
    if (t->pendingPos_ < t->pending_.size()) {
        t->paused_ = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    // Straight into the waiting reader's buffer: no copy of our own in between.
    const size_t k = std::min(len, t->into_.size() - t->intoFilled_);
    if (k > 0) std::memcpy(t->into_.data() + t->intoFilled_, p, k);
    t->intoFilled_ += k;
    if (k < len) {
        t->pending_.assign(p + k, len - k);
        t->pendingPos_ = 0;
    }
    return len;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t cap = size * n;
    if (t->hasSmallBody_) {
        size_t k = std::min(cap, t->smallBody_.size() - t->smallPos_);
        std::memcpy(p, t->smallBody_.data() + t->smallPos_, k);
        t->smallPos_ += k;
        if (t->smallPos_ == t->smallBody_.size()) t->sentAt_ = t->steadyNow();
        return k;
    }
    if (t->headersDone_ && t->reader_) {
        // The answer came before the whole body was sent; the caller's reader is no longer ours.
        t->uploadErr_ =
            kinded(errBroken(), fmt::format("{}: сервер ответил, не дождавшись конца тела запроса", t->what_));
        return CURL_READFUNC_ABORT;
    }
    if (!t->reader_ || t->remaining_ <= 0) {
        t->sentAt_ = t->steadyNow();
        return 0;
    }
    size_t want = size_t(std::min<int64_t>(int64_t(cap), t->remaining_));
    auto got = t->reader_->read(std::span<char>(p, want));
    if (!got) {
        t->uploadErr_ = Error::wrap(fmt::format("{}: чтение тела запроса: {}", t->what_, got.error()), got.error());
        return CURL_READFUNC_ABORT;
    }
    if (*got == 0) {
        t->uploadErr_ = kinded(errRequest(), fmt::format("{}: тело запроса короче заявленного: {} из {} байт", t->what_,
                                                         t->declared_ - t->remaining_, t->declared_));
        return CURL_READFUNC_ABORT;
    }
    t->remaining_ -= int64_t(*got);
    if (t->remaining_ == 0) {
        // The declared length is reached; the reader must be at its end now.
        char extra;
        auto more = t->reader_->read(std::span<char>(&extra, 1));
        if (!more) {
            t->uploadErr_ =
                Error::wrap(fmt::format("{}: чтение тела запроса: {}", t->what_, more.error()), more.error());
            return CURL_READFUNC_ABORT;
        }
        if (*more > 0) {
            t->uploadErr_ = kinded(errRequest(),
                                   fmt::format("{}: тело запроса длиннее заявленных {} байт", t->what_, t->declared_));
            return CURL_READFUNC_ABORT;
        }
        t->sentAt_ = t->steadyNow();
    }
    return *got;
}

// OpenSSL's context is made once the TCP connection stands, right before the handshake.
CURLcode Transfer::onSslCtx(CURL*, void*, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->tcpAt_) t->tcpAt_ = t->steadyNow();
    return CURLE_OK;
}

// curl rewinds the body when a kept connection turned out dead and the request goes out anew.
int Transfer::onSeek(void* self, curl_off_t offset, int origin) {
    auto* t = static_cast<Transfer*>(self);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    if (t->hasSmallBody_) {
        t->smallPos_ = 0;
        return CURL_SEEKFUNC_OK;
    }
    // A streamed body can start over only when nothing of it was read yet.
    return t->remaining_ == t->declared_ ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
}

int Transfer::onPrereq(void* self, char*, char*, int, int) {
    auto* t = static_cast<Transfer*>(self);
    t->prereqSeen_ = true;
    bool hasBody = (t->hasSmallBody_ && !t->smallBody_.empty()) || (t->reader_ && t->declared_ > 0);
    if (!hasBody) t->sentAt_ = t->steadyNow();
    return CURL_PREREQFUNC_OK;
}

// The steps of one request. What may refuse it comes first, so that a request refused costs no
// kept connection. The pooled handle brings its request handle, set up for its connection when
// it was made; this request sets only what is its own.
Status Transfer::start(const Request& req, const Target& target) {
    target_ = target;
    started_ = steadyNow();
    if (auto st = attachToken(); !st) return st;
    if (auto st = checkMethod(req.method); !st) return st;
    if (auto st = takeBody(req); !st) return st;
    if (auto st = makeHeaderFields(req); !st) return st;
    if (auto st = takeHandle(target); !st) return st;
    setRequestOptions(req);
    if (auto st = addToMulti(); !st) return st;
    return awaitHeaders();
}

Error Transfer::cannotStart() const { return Error(fmt::format("{}: не удалось начать запрос", what_)); }

Status Transfer::attachToken() {
    if (!token_) return {};
    if (!attach(*token_)) return std::unexpected(kinded(errCancelled(), fmt::format("{}: запрос отменён", what_)));
    attached_ = true;
    return {};
}

Status Transfer::checkMethod(std::string_view method) const {
    bool token = !method.empty();
    for (char c : method)
        token = token && (std::isalnum(static_cast<unsigned char>(c)) ||
                          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
    if (!token) return std::unexpected(kinded(errRequest(), fmt::format("{}: недопустимый метод", what_)));
    return {};
}

// Where and how the connection goes: TLS checks, no proxy, the connect limit and the age of
// kept connections; and curl's callbacks. The same for every request on the handle.
void Transfer::setConnectionOptions(PooledHandle& h, const Target& target) {
    CURL* e = h.easy.get();
    const auto& o = tr().opts;
    // The path goes out as built: squashing "." and ".." parts would send an object's request to
    // another key (or to the bucket itself) and break the signature made over the exact path.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // direct connections only, whatever the environment says
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!tr().caFile.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, tr().caFile.c_str());
    if (!tr().caDir.empty()) curl_easy_setopt(e, CURLOPT_CAPATH, tr().caDir.c_str());
    if (tr().share) curl_easy_setopt(e, CURLOPT_SHARE, tr().share.get());
    if (o.connectTimeout > Duration::zero() && o.tlsHandshakeTimeout > Duration::zero())
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, toMillis(o.connectTimeout + o.tlsHandshakeTimeout));
    else if (o.connectTimeout > Duration::zero() || o.tlsHandshakeTimeout > Duration::zero())
        curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, toMillis(std::max(o.connectTimeout, o.tlsHandshakeTimeout)));
    if (auto age = std::chrono::duration_cast<std::chrono::seconds>(o.idleConnTimeout).count(); age > 0)
        curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, long(age));
    // Probes notice a peer that vanished without closing, e.g. behind a dropped NAT mapping.
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 15L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 15L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Transfer::onHeader);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receiveBufferSize);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
    curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
    // Where the TLS library offers no context hook, the connect limit covers the handshake too.
    h.tcpMarkable =
        target.scheme != "https" || curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx) == CURLE_OK;
    h.prepared = true;
}

// What is this request's own; everything an earlier request on the handle may have set is set
// anew.
void Transfer::setRequestOptions(const Request& req) {
    CURL* e = easy_.get();
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    for (CURLoption o : {CURLOPT_HEADERDATA, CURLOPT_WRITEDATA, CURLOPT_PREREQDATA, CURLOPT_READDATA, CURLOPT_SEEKDATA})
        curl_easy_setopt(e, o, this);
    if (target_.scheme == "https") curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    setMethodAndBody(req);
    setAuth(req);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_.get());
}

// Whether the request has a body decides the method's options.
bool Transfer::sendsBody(const Request& req) {
    bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    return req.method != "HEAD" && (req.bodyReader || !req.body.empty() || bodyMethod);
}

void Transfer::setMethodAndBody(const Request& req) {
    CURL* e = easy_.get();
    const bool head = req.method == "HEAD";
    const bool body = sendsBody(req);
    // Upload first: turning it off makes the method GET again, which HEAD then overrides.
    curl_easy_setopt(e, CURLOPT_UPLOAD, body ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(body ? declared_ : -1));
    curl_easy_setopt(e, CURLOPT_UPLOAD_BUFFERSIZE,
                     reader_ ? long(std::min(declared_, sendBufferSize)) : curlUploadBuffer);
    if (head)
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    else if (body)
        curl_easy_setopt(e, CURLOPT_NOBODY, 0L);
    else
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    const bool plain = head || req.method == (body ? "PUT" : "GET");
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, plain ? nullptr : req.method.c_str());
}

// The request's body: the caller's reader, checked at once when it promises nothing, or a copy
// of the bytes given.
Status Transfer::takeBody(const Request& req) {
    if (!sendsBody(req)) return {};
    if (!req.bodyReader) {
        hasSmallBody_ = true;
        smallBody_ = req.body;
        declared_ = int64_t(req.body.size());
        return {};
    }
    if (req.bodyLength < 0)
        return std::unexpected(kinded(errRequest(), fmt::format("{}: отрицательная длина тела запроса", what_)));
    reader_ = req.bodyReader;
    declared_ = remaining_ = req.bodyLength;
    if (declared_ != 0) return {};
    char extra;
    auto more = reader_->read(std::span<char>(&extra, 1));
    if (!more)
        return std::unexpected(
            Error::wrap(fmt::format("{}: чтение тела запроса: {}", what_, more.error()), more.error()));
    if (*more > 0)
        return std::unexpected(kinded(errRequest(), fmt::format("{}: тело запроса длиннее заявленных 0 байт", what_)));
    return {};
}

void Transfer::setAuth(const Request& req) {
    CURL* e = easy_.get();
    const auto& a = req.basicAuth;
    curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
    curl_easy_setopt(e, CURLOPT_USERNAME, a ? a->user.c_str() : nullptr);
    curl_easy_setopt(e, CURLOPT_PASSWORD, a ? a->pass.c_str() : nullptr);
}

// Header fields. curl's own Accept and Expect are suppressed: the peers see only what the
// caller set (an "Expect: 100-continue" would stall uploads to servers that ignore it).
Status Transfer::makeHeaderFields(const Request& req) {
    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next) list = next;
        return next != nullptr;
    };
    bool ok = true;
    for (const auto& [name, value] : req.headers.fields()) {
        if (equalFold(name, "Content-Length")) continue;
        if (name.find_first_of("\r\n:") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) {
            curl_slist_free_all(list);
            return std::unexpected(
                kinded(errRequest(), fmt::format("{}: недопустимое поле заголовка {}", what_, name)));
        }
        ok = ok && append(value.empty() ? name + ";" : name + ": " + value);
    }
    // Host exactly as the address writes it (a port included even when it is the default one),
    // which is what a request signature covers.
    if (!req.headers.has("Host")) ok = ok && append("Host: " + authorityOf(req.url));
    if (!req.headers.has("Accept")) ok = ok && append("Accept:");
    if (!req.headers.has("Expect")) ok = ok && append("Expect:");
    if (!req.headers.has("User-Agent")) ok = ok && append("User-Agent: stashwell");
    slist_.reset(list);
    if (!ok) return std::unexpected(cannotStart());
    return {};
}

// A kept connection to the target when one is idle, else a new handle set up for it.
Status Transfer::takeHandle(const Target& target) {
    handle_ = tr().pool.acquire(target.key());
    if (!handle_) return std::unexpected(cannotStart());
    if (!handle_->prepared) setConnectionOptions(*handle_, target);
    tcpMarkable_ = handle_->tcpMarkable;
    easy_ = std::move(handle_->easy);
    return {};
}

// From here on curl runs the request and wake() reaches it.
Status Transfer::addToMulti() {
    if (curl_multi_add_handle(handle_->multi.get(), easy_.get()) != CURLM_OK) return std::unexpected(cannotStart());
    added_ = true;
    MutexLock lock(wakeMu_);
    wakeMulti_ = handle_->multi.get();
    return {};
}

Status Transfer::awaitHeaders() {
    auto st = drive([&] { return headersDone_; });
    if (!st) return st;
    if (headersDone_) return {};
    // The exchange ended without a complete answer.
    if (err_) return std::unexpected(*err_);
    return std::unexpected(kinded(errBroken(), fmt::format("{}: {} не прислал ответ", what_, target_.host)));
}

// Runs curl until ready() holds, the transfer ends or fails, checking time limits and
// cancellation between rounds.
template <class Pred>
Status Transfer::drive(Pred ready) {
    for (;;) {
        if (err_) return std::unexpected(*err_);
        if (ready() || finished_) return {};
        auto wakeAt = checkLimits();
        if (!wakeAt) return std::unexpected(wakeAt.error());
        if (auto st = perform(); !st) return st;
        if (ready() || finished_) return {};
        waitForCurl(*wakeAt);
    }
}

// Ends the transfer with e, which stays its outcome.
Error Transfer::stop(Error e) {
    err_ = std::move(e);
    abort();
    return *err_;
}

// Cancellation and every time limit of the current phase: the first that has passed ends the
// transfer; otherwise the earliest still to come is when drive must look again.
Result<Duration> Transfer::checkLimits() {
    if (isCancelled()) return std::unexpected(stop(kinded(errCancelled(), fmt::format("{}: запрос отменён", what_))));
    const Duration now = steadyNow();
    if (now >= deadline_)
        return std::unexpected(
            stop(kinded(errTimeout(), fmt::format("{}: запрос не завершился за {}", what_, formatDur(timeout_)))));
    Duration wakeAt = deadline_;
    if (headersDone_) return wakeAt;
    for (const auto& l : phaseLimits()) {
        if (!l) continue;
        if (now >= l->at) return std::unexpected(stop(limitError(l->what)));
        wakeAt = std::min(wakeAt, l->at);
    }
    return wakeAt;
}

// The limits before the answer's headers: TCP connect, then the TLS handshake; and the header
// wait from the moment the request went out.
std::array<std::optional<Transfer::limit>, 2> Transfer::phaseLimits() const {
    const auto& o = tr().opts;
    std::array<std::optional<limit>, 2> out;
    if (!prereqSeen_) {
        if (!tcpAt_ && o.connectTimeout > Duration::zero())
            out[0] = limit{started_ + o.connectTimeout + (tcpMarkable_ ? Duration::zero() : o.tlsHandshakeTimeout),
                           phase::connect};
        else if (tcpAt_ && o.tlsHandshakeTimeout > Duration::zero())
            out[0] = limit{*tcpAt_ + o.tlsHandshakeTimeout, phase::handshake};
    }
    if (sentAt_ && o.responseHeaderTimeout > Duration::zero())
        out[1] = limit{*sentAt_ + o.responseHeaderTimeout, phase::header};
    return out;
}

Error Transfer::limitError(phase p) const {
    const auto& o = tr().opts;
    switch (p) {
        case phase::connect:
            return kinded(errTimeout(), fmt::format("{}: не удалось подключиться к {} за {}", what_, target_.hostPort(),
                                                    formatDur(o.connectTimeout)));
        case phase::handshake:
            return kinded(errTimeout(), fmt::format("{}: защищённое соединение с {} не установилось за {}", what_,
                                                    target_.host, formatDur(o.tlsHandshakeTimeout)));
        case phase::header:
            break;
    }
    return kinded(errTimeout(),
                  fmt::format("{}: {} не ответил за {}", what_, target_.host, formatDur(o.responseHeaderTimeout)));
}

// One round of curl's work, and the outcome of a transfer it ended.
Status Transfer::perform() {
    int running = 0;
    if (curl_multi_perform(handle_->multi.get(), &running) != CURLM_OK)
        return std::unexpected(stop(Error(fmt::format("{}: сбой HTTP-клиента", what_))));
    collectDone();
    if (err_) return std::unexpected(*err_);
    return {};
}

// Sleeps until curl has work, a limit is due (checked at least once a second), or wake().
void Transfer::waitForCurl(Duration wakeAt) {
    auto waitFor = std::min<Duration>(tr().opts.clock->BlockFor(wakeAt - steadyNow()), 1s);
    int ms = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waitFor).count() + 1));
    curl_multi_poll(handle_->multi.get(), nullptr, 0, ms, nullptr);
}

void Transfer::collectDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(handle_->multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_.get()) {
            finish(m->data.result);  // the handle may belong to another request from here on
            return;
        }
    }
}

// The transfer ended in curl: keep the outcome, hand a healthy handle back to the pool.
void Transfer::finish(CURLcode code) {
    finished_ = true;
    if (code != CURLE_OK) {
        if (code == CURLE_ABORTED_BY_CALLBACK && uploadErr_)
            err_ = *uploadErr_;
        else if (code == CURLE_WRITE_ERROR && discard_)
            err_.reset();  // our own refusal to drain a long rest while closing
        else
            err_ = errorOf(code);
    }
    {
        MutexLock lock(wakeMu_);
        wakeMulti_ = nullptr;
    }
    curl_multi_remove_handle(handle_->multi.get(), easy_.get());
    added_ = false;
    if (code == CURLE_OK) {
        handle_->easy = std::move(easy_);
        tr().pool.release(std::move(handle_));
    } else {
        easy_.reset();
        handle_.reset();
    }
}

// Stops an unfinished transfer; its connection is closed, never reused.
void Transfer::abort() {
    {
        MutexLock lock(wakeMu_);
        wakeMulti_ = nullptr;
    }
    if (added_ && handle_) curl_multi_remove_handle(handle_->multi.get(), easy_.get());
    added_ = false;
    easy_.reset();
    handle_.reset();
    finished_ = true;
}

Result<size_t> Transfer::read(std::span<char> buf) {
    if (closed_) return std::unexpected(Error(fmt::format("{}: чтение закрытого ответа", what_)));
    if (buf.empty()) return size_t{0};
    for (;;) {
        if (pendingPos_ < pending_.size()) {
            size_t k = std::min(buf.size(), pending_.size() - pendingPos_);
            std::memcpy(buf.data(), pending_.data() + pendingPos_, k);
            pendingPos_ += k;
            return k;
        }
        if (err_) return std::unexpected(*err_);
        if (finished_) return size_t{0};
        // curl fills buf itself from here on, with every chunk one round brings.
        into_ = buf;
        intoFilled_ = 0;
        struct intoReset {
            Transfer& t;
            // Both, so that a chunk curl delivers outside read() can never count into a gone buffer.
            ~intoReset() {
                t.into_ = {};
                t.intoFilled_ = 0;
            }
        } done{*this};
        if (paused_) {
            // The chunk curl held back may be delivered right here, inside the call.
            paused_ = false;
            curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        }
        auto st = drive([&] { return intoFilled_ > 0 || pendingPos_ < pending_.size(); });
        // Bytes that came before a failure are handed out first; the failure stays for the next read.
        if (intoFilled_ > 0) return intoFilled_;
        if (!st) return std::unexpected(st.error());
    }
}

Status Transfer::close() {
    if (closed_) return {};
    closed_ = true;
    if (!finished_ && !err_ && added_) {
        // A body that is already (nearly) complete is drained without waiting, so the connection
        // can serve the next request; anything longer or slower closes the connection.
        discard_ = true;
        pending_.clear();
        pendingPos_ = 0;
        if (paused_) {
            paused_ = false;
            curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
        }
        for (int i = 0; i < 4 && !finished_; ++i) {
            int running = 0;
            if (curl_multi_perform(handle_->multi.get(), &running) != CURLM_OK) break;
            collectDone();
            if (!finished_) curl_multi_poll(handle_->multi.get(), nullptr, 0, 0, nullptr);
        }
    }
    if (!finished_) abort();
    pending_.clear();
    pendingPos_ = 0;
    if (attached_) {
        detach(*token_);
        attached_ = false;
    }
    return {};
}

}  // namespace sw::net

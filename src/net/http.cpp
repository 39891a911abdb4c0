// HTTP over libcurl, driven by the caller's own thread.
//
// Each request runs on a "lane": a curl multi handle that owns at most one connection. A
// finished request hands its lane back to the transport's pool, keyed by scheme+host+port, so
// the next request to that host finds the connection open. DNS answers and TLS sessions are
// shared across lanes through a curl share object. Redirects are followed here rather than by
// curl, so that every hop is an ordinary request with its own rules for credentials.
#include "net/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/text.h"
#include "net/url.h"

namespace sw::net {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// ---- failure kinds ----------------------------------------------------------------------------

const Error& errTimeout() {
    static const Error e = Error::fixed("истекло время ожидания");
    return e;
}
const Error& errCancelled() {
    static const Error e = Error::fixed("запрос отменён");
    return e;
}
const Error& errConnect() {
    static const Error e = Error::fixed("не удалось подключиться");
    return e;
}
const Error& errResolve() {
    static const Error e = Error::fixed("не удалось найти адрес");
    return e;
}
const Error& errTLS() {
    static const Error e = Error::fixed("ошибка защищённого соединения");
    return e;
}
const Error& errBroken() {
    static const Error e = Error::fixed("соединение оборвалось");
    return e;
}
const Error& errRequest() {
    static const Error e = Error::fixed("неверный запрос");
    return e;
}

Failure failureOf(const Error& e) {
    if (e.is(errTimeout())) return Failure::timeout;
    if (e.is(errCancelled())) return Failure::cancelled;
    if (e.is(errConnect())) return Failure::connect;
    if (e.is(errResolve())) return Failure::resolve;
    if (e.is(errTLS())) return Failure::tls;
    if (e.is(errBroken())) return Failure::broken;
    if (e.is(errRequest())) return Failure::request;
    return Failure::other;
}

// ---- headers ----------------------------------------------------------------------------------

namespace {

bool equalFold(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

std::string lowerASCII(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace

void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    del(name);
    add(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

std::string Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalFold(f.first, name)) return f.second;
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_)
        if (equalFold(f.first, name)) out.push_back(f.second);
    return out;
}

// ---- cancellation -----------------------------------------------------------------------------

std::shared_ptr<CancelToken> CancelToken::make() { return std::make_shared<CancelToken>(); }

void CancelToken::cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    for (Waker* w : wakers_) w->wake();
}

bool CancelToken::attach(Waker* w) {
    std::lock_guard lock(mu_);
    if (cancelled_) return false;
    wakers_.push_back(w);
    return true;
}

void CancelToken::detach(Waker* w) {
    std::lock_guard lock(mu_);
    std::erase(wakers_, w);
}

// ---- description of a request -----------------------------------------------------------------

std::string describe(std::string_view method, std::string_view url) {
    std::string_view u = url;
    if (auto q = u.find_first_of("?#"); q != std::string_view::npos) u = u.substr(0, q);
    // Drop user information ("user:pass@") should an address carry it.
    if (auto s = u.find("://"); s != std::string_view::npos) {
        auto hostStart = s + 3;
        auto slash = u.find('/', hostStart);
        auto at = u.rfind('@', slash == std::string_view::npos ? u.size() : slash);
        if (at != std::string_view::npos && at >= hostStart)
            return fmt::format("{} {}{}", method, u.substr(0, hostStart), u.substr(at + 1));
    }
    return fmt::format("{} {}", method, u);
}

// ---- curl handles -----------------------------------------------------------------------------

namespace {

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct ShareDeleter {
    void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
struct UrlDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlStrDeleter {
    void operator()(char* s) const { curl_free(s); }
};

using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;
using UrlPtr = std::unique_ptr<CURLU, UrlDeleter>;

std::string formatDur(Duration d) { return formatDuration(d); }

// An error of one of the failure kinds, with its own message.
Error kinded(const Error& kind, std::string message) { return Error::wrap(std::move(message), kind); }

long toMillis(Duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms <= 0 ? 1 : long(std::min<int64_t>(ms, INT32_MAX));
}

// The parts of an address that matter for connections.
struct Target {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written, IPv6 in brackets
    std::string port;    // explicit or the scheme's default
    std::string key() const { return scheme + "://" + host + ":" + port; }
    std::string hostPort() const { return host + ":" + port; }
};

std::optional<Target> targetOf(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
        char* s = nullptr;
        if (curl_url_get(u.get(), p, &s, flags) != CURLUE_OK || !s) return std::nullopt;
        std::unique_ptr<char, CurlStrDeleter> hold(s);
        return std::string(s);
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    std::string sc = lowerASCII(*scheme);
    if (sc != "http" && sc != "https") return std::nullopt;
    return Target{sc, lowerASCII(*host), *port};
}

// Host and port as the address writes them, without user information.
std::string authorityOf(std::string_view url) {
    auto s = url.find("://");
    if (s == std::string_view::npos) return {};
    std::string_view rest = url.substr(s + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

// Resolves a redirect target against the address that gave it.
std::optional<std::string> resolveRef(const std::string& base, const std::string& ref) {
    UrlPtr u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* s = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    std::unique_ptr<char, CurlStrDeleter> hold(s);
    return std::string(s);
}

}  // namespace

// ---- transport --------------------------------------------------------------------------------

struct Lane {
    MultiPtr multi;
    std::string key;
    Clock::time_point idleSince;
};
using LanePtr = std::unique_ptr<Lane>;

struct Transport::Impl {
    TransportOptions opts;
    std::string caFile, caDir;  // from SSL_CERT_FILE / SSL_CERT_DIR, empty when unset

    std::unique_ptr<CURLSH, ShareDeleter> share;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> shareLocks;

    static constexpr size_t maxIdleTotal = 100;
    static constexpr size_t maxSpareEasy = 64;
    mutable std::mutex mu;                            // guards idle and spareEasy
    std::map<std::string, std::deque<LanePtr>> idle;  // newest at the back
    // Request handles of finished exchanges: making one per request costs as much as the rest
    // of a small request's setup.
    std::vector<EasyPtr> spareEasy;

    ~Impl() {
        // Lanes hold connections and handles refer to the share; they go first.
        idle.clear();
        spareEasy.clear();
        share.reset();
    }

    // A request handle with every option at its default.
    EasyPtr takeEasy() {
        EasyPtr e;
        {
            std::lock_guard lock(mu);
            if (!spareEasy.empty()) {
                e = std::move(spareEasy.back());
                spareEasy.pop_back();
            }
        }
        if (!e) return EasyPtr(curl_easy_init());
        curl_easy_reset(e.get());
        return e;
    }

    void giveEasy(EasyPtr e) {
        if (!e) return;
        std::lock_guard lock(mu);
        if (spareEasy.size() < maxSpareEasy) spareEasy.push_back(std::move(e));
    }

    static void lockShare(CURL*, curl_lock_data d, curl_lock_access, void* p) {
        static_cast<Impl*>(p)->shareLocks[size_t(d) % CURL_LOCK_DATA_LAST].lock();
    }
    static void unlockShare(CURL*, curl_lock_data d, void* p) {
        static_cast<Impl*>(p)->shareLocks[size_t(d) % CURL_LOCK_DATA_LAST].unlock();
    }

    // A lane with an open connection to key when one is idle, else a fresh lane.
    LanePtr acquire(const std::string& key) {
        std::vector<LanePtr> stale;  // closed outside the lock
        LanePtr lane;
        {
            std::lock_guard lock(mu);
            pruneLocked(stale);
            auto it = idle.find(key);
            if (it != idle.end() && !it->second.empty()) {
                lane = std::move(it->second.back());
                it->second.pop_back();
                if (it->second.empty()) idle.erase(it);
            }
        }
        if (lane) return lane;
        lane = std::make_unique<Lane>();
        lane->multi.reset(curl_multi_init());
        if (!lane->multi) return nullptr;
        lane->key = key;
        curl_multi_setopt(lane->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
        return lane;
    }

    void release(LanePtr lane) {
        if (!lane) return;
        std::vector<LanePtr> stale;
        {
            std::lock_guard lock(mu);
            lane->idleSince = Clock::now();
            std::string key = lane->key;
            auto& q = idle[key];
            q.push_back(std::move(lane));
            while (q.size() > size_t(std::max(opts.maxIdlePerHost, 0))) {
                stale.push_back(std::move(q.front()));
                q.pop_front();
            }
            if (q.empty()) idle.erase(key);
            pruneLocked(stale);
            trimTotalLocked(stale);
        }
    }

    // Many hosts (storage nodes) must not pile up idle connections without bound.
    void trimTotalLocked(std::vector<LanePtr>& out) {
        size_t total = 0;
        for (const auto& [k, q] : idle) total += q.size();
        while (total > maxIdleTotal) {
            auto oldest = idle.end();
            for (auto it = idle.begin(); it != idle.end(); ++it)
                if (oldest == idle.end() || it->second.front()->idleSince < oldest->second.front()->idleSince)
                    oldest = it;
            out.push_back(std::move(oldest->second.front()));
            oldest->second.pop_front();
            if (oldest->second.empty()) idle.erase(oldest);
            --total;
        }
    }

    void pruneLocked(std::vector<LanePtr>& out) {
        if (opts.idleConnTimeout <= Duration::zero()) return;
        auto now = Clock::now();
        for (auto it = idle.begin(); it != idle.end();) {
            auto& q = it->second;
            while (!q.empty() && now - q.front()->idleSince > opts.idleConnTimeout) {
                out.push_back(std::move(q.front()));
                q.pop_front();
            }
            it = q.empty() ? idle.erase(it) : std::next(it);
        }
    }
};

Transport::Transport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Transport::~Transport() = default;

std::shared_ptr<Transport> Transport::make(TransportOptions opts) {
    globalInit();
    auto impl = std::make_unique<Impl>();
    impl->opts = opts;
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) impl->caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) impl->caDir = d;
    impl->share.reset(curl_share_init());
    if (impl->share) {
        CURLSH* s = impl->share.get();
        curl_share_setopt(s, CURLSHOPT_LOCKFUNC, &Impl::lockShare);
        curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
        curl_share_setopt(s, CURLSHOPT_USERDATA, impl.get());
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return std::shared_ptr<Transport>(new Transport(std::move(impl)));
}

const TransportOptions& Transport::options() const { return impl_->opts; }

size_t Transport::idleConnections() const {
    std::lock_guard lock(impl_->mu);
    size_t n = 0;
    for (const auto& [k, q] : impl_->idle) n += q.size();
    return n;
}

void Transport::closeIdle() {
    std::map<std::string, std::deque<LanePtr>> old;
    {
        std::lock_guard lock(impl_->mu);
        old.swap(impl_->idle);
    }
}

// ---- one exchange -----------------------------------------------------------------------------

namespace {

// The wait for one request's answer and the reading of its body, on one lane. Used from the
// thread that sends and reads; wake() may come from any thread.
class Transfer final : public CancelToken::Waker {
public:
    Transfer(std::shared_ptr<Transport> transport, std::shared_ptr<CancelToken> token, std::string what,
             Clock::time_point deadline, Duration timeout)
        : transport_(std::move(transport)),
          token_(std::move(token)),
          what_(std::move(what)),
          deadline_(deadline),
          timeout_(timeout) {}

    ~Transfer() {
        abort();
        if (attached_) token_->detach(this);
    }

    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Starts the request and waits for the final response's headers.
    Status start(const Request& req, const Target& target);

    Result<size_t> read(std::span<char> buf);
    Status close();
    void cancelNow() { wake(); }

    void wake() override {
        std::lock_guard lock(wakeMu_);
        cancelled_ = true;
        if (wakeMulti_) curl_multi_wakeup(wakeMulti_);
    }

    int status() const { return status_; }
    Headers& headers() { return headers_; }

private:
    Transport::Impl& tr() { return transport_->impl(); }

    template <class Pred>
    Status drive(Pred ready);
    void collectDone();
    void finish(CURLcode code);
    void abort();
    Error errorOf(CURLcode code);
    bool isCancelled() {
        std::lock_guard lock(wakeMu_);
        return cancelled_ || (token_ && token_->cancelled());
    }

    static size_t onHeader(char* p, size_t size, size_t n, void* self);
    static size_t onWrite(char* p, size_t size, size_t n, void* self);
    static size_t onRead(char* p, size_t size, size_t n, void* self);
    static int onPrereq(void* self, char*, char*, int, int);
    static CURLcode onSslCtx(CURL*, void*, void* self);
    static int onSeek(void* self, curl_off_t offset, int origin);

    std::shared_ptr<Transport> transport_;
    std::shared_ptr<CancelToken> token_;
    bool attached_ = false;
    std::string what_;
    Target target_;
    Clock::time_point deadline_;  // the whole request; max() when unbounded
    Duration timeout_;            // what deadline_ was made from, for the message

    LanePtr lane_;
    EasyPtr easy_;
    SlistPtr slist_;
    bool added_ = false;

    std::mutex wakeMu_;           // guards wakeMulti_ and cancelled_
    CURLM* wakeMulti_ = nullptr;  // the lane's multi handle while the transfer runs on it
    bool cancelled_ = false;

    // Progress, all in the driving thread.
    Clock::time_point started_;
    std::optional<Clock::time_point> sentAt_;  // request fully sent; the header wait runs from here
    std::optional<Clock::time_point> tcpAt_;   // TCP connected, TLS handshake begins
    bool tcpMarkable_ = true;                  // tcpAt_ will be learnt
    bool prereqSeen_ = false;
    bool finished_ = false;
    std::optional<Error> err_;  // sticky failure

    // Response.
    int status_ = 0;
    Headers headers_;
    bool headersDone_ = false;

    // Body: at most one chunk waits here; curl is paused while it is unread.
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
    t->pending_.assign(p, len);
    t->pendingPos_ = 0;
    return len;
}

size_t Transfer::onRead(char* p, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    size_t cap = size * n;
    if (t->hasSmallBody_) {
        size_t k = std::min(cap, t->smallBody_.size() - t->smallPos_);
        std::memcpy(p, t->smallBody_.data() + t->smallPos_, k);
        t->smallPos_ += k;
        if (t->smallPos_ == t->smallBody_.size()) t->sentAt_ = Clock::now();
        return k;
    }
    if (t->headersDone_ && t->reader_) {
        // The answer came before the whole body was sent; the caller's reader is no longer ours.
        t->uploadErr_ =
            kinded(errBroken(), fmt::format("{}: сервер ответил, не дождавшись конца тела запроса", t->what_));
        return CURL_READFUNC_ABORT;
    }
    if (!t->reader_ || t->remaining_ <= 0) {
        t->sentAt_ = Clock::now();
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
        t->sentAt_ = Clock::now();
    }
    return *got;
}

// OpenSSL's context is made once the TCP connection stands, right before the handshake.
CURLcode Transfer::onSslCtx(CURL*, void*, void* self) {
    auto* t = static_cast<Transfer*>(self);
    if (!t->tcpAt_) t->tcpAt_ = Clock::now();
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
    if (!hasBody) t->sentAt_ = Clock::now();
    return CURL_PREREQFUNC_OK;
}

Status Transfer::start(const Request& req, const Target& target) {
    target_ = target;
    started_ = Clock::now();
    if (token_) {
        if (!token_->attach(this))
            return std::unexpected(kinded(errCancelled(), fmt::format("{}: запрос отменён", what_)));
        attached_ = true;
    }
    bool token = !req.method.empty();
    for (char c : req.method)
        token = token && (std::isalnum(static_cast<unsigned char>(c)) ||
                          std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos);
    if (!token) return std::unexpected(kinded(errRequest(), fmt::format("{}: недопустимый метод", what_)));
    easy_ = tr().takeEasy();
    if (!easy_) return std::unexpected(Error(fmt::format("{}: не удалось начать запрос", what_)));

    CURL* e = easy_.get();
    const auto& o = tr().opts;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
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
    curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::onWrite);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &Transfer::onPrereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, this);
    // Where the TLS library offers no context hook, the connect limit covers the handshake too.
    tcpMarkable_ =
        target.scheme != "https" || (curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &Transfer::onSslCtx) == CURLE_OK &&
                                     curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this) == CURLE_OK);

    // Method and body.
    bool bodyMethod = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
    bool hasBody = req.bodyReader || !req.body.empty() || bodyMethod;
    if (req.method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (hasBody) {
        if (req.bodyReader) {
            if (req.bodyLength < 0)
                return std::unexpected(
                    kinded(errRequest(), fmt::format("{}: отрицательная длина тела запроса", what_)));
            reader_ = req.bodyReader;
            declared_ = remaining_ = req.bodyLength;
            if (declared_ == 0) {
                char extra;
                auto more = reader_->read(std::span<char>(&extra, 1));
                if (!more)
                    return std::unexpected(
                        Error::wrap(fmt::format("{}: чтение тела запроса: {}", what_, more.error()), more.error()));
                if (*more > 0)
                    return std::unexpected(
                        kinded(errRequest(), fmt::format("{}: тело запроса длиннее заявленных 0 байт", what_)));
            }
        } else {
            hasSmallBody_ = true;
            smallBody_ = req.body;
            declared_ = int64_t(req.body.size());
        }
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, curl_off_t(declared_));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &Transfer::onRead);
        curl_easy_setopt(e, CURLOPT_READDATA, this);
        curl_easy_setopt(e, CURLOPT_SEEKFUNCTION, &Transfer::onSeek);
        curl_easy_setopt(e, CURLOPT_SEEKDATA, this);
        if (req.method != "PUT") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        if (req.method != "GET") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    if (req.basicAuth) {
        curl_easy_setopt(e, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC));
        curl_easy_setopt(e, CURLOPT_USERNAME, req.basicAuth->user.c_str());
        curl_easy_setopt(e, CURLOPT_PASSWORD, req.basicAuth->pass.c_str());
    }

    // Header fields. curl's own Accept and Expect are suppressed: the peers see only what the
    // caller set (an "Expect: 100-continue" would stall uploads to servers that ignore it).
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
    if (!ok) return std::unexpected(Error(fmt::format("{}: не удалось начать запрос", what_)));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, slist_.get());

    // The lane is taken last, so that a request refused above costs no kept connection.
    lane_ = tr().acquire(target.key());
    if (!lane_ || curl_multi_add_handle(lane_->multi.get(), e) != CURLM_OK)
        return std::unexpected(Error(fmt::format("{}: не удалось начать запрос", what_)));
    added_ = true;
    {
        std::lock_guard lock(wakeMu_);
        wakeMulti_ = lane_->multi.get();
    }
    auto st = drive([&] { return headersDone_; });
    if (!st) return st;
    if (!headersDone_) {
        // The exchange ended without a complete answer.
        if (err_) return std::unexpected(*err_);
        return std::unexpected(kinded(errBroken(), fmt::format("{}: {} не прислал ответ", what_, target_.host)));
    }
    return {};
}

// Runs curl until ready() holds, the transfer ends or fails, checking time limits and
// cancellation between rounds.
template <class Pred>
Status Transfer::drive(Pred ready) {
    const auto& o = tr().opts;
    for (;;) {
        if (err_) return std::unexpected(*err_);
        if (ready() || finished_) return {};
        if (isCancelled()) {
            err_ = kinded(errCancelled(), fmt::format("{}: запрос отменён", what_));
            abort();
            return std::unexpected(*err_);
        }
        auto now = Clock::now();
        if (now >= deadline_) {
            err_ = kinded(errTimeout(), fmt::format("{}: запрос не завершился за {}", what_, formatDur(timeout_)));
            abort();
            return std::unexpected(*err_);
        }
        Clock::time_point wakeAt = deadline_;
        if (!headersDone_) {
            if (!prereqSeen_) {
                // Connecting: TCP first, then the TLS handshake.
                if (!tcpAt_ && o.connectTimeout > Duration::zero()) {
                    auto limit =
                        started_ + o.connectTimeout + (tcpMarkable_ ? Duration::zero() : o.tlsHandshakeTimeout);
                    if (now >= limit) {
                        err_ = kinded(errTimeout(), fmt::format("{}: не удалось подключиться к {} за {}", what_,
                                                                target_.hostPort(), formatDur(o.connectTimeout)));
                        abort();
                        return std::unexpected(*err_);
                    }
                    wakeAt = std::min(wakeAt, limit);
                } else if (tcpAt_ && o.tlsHandshakeTimeout > Duration::zero()) {
                    auto limit = *tcpAt_ + o.tlsHandshakeTimeout;
                    if (now >= limit) {
                        err_ = kinded(errTimeout(), fmt::format("{}: защищённое соединение с {} не установилось за {}",
                                                                what_, target_.host, formatDur(o.tlsHandshakeTimeout)));
                        abort();
                        return std::unexpected(*err_);
                    }
                    wakeAt = std::min(wakeAt, limit);
                }
            }
            if (sentAt_ && o.responseHeaderTimeout > Duration::zero()) {
                auto limit = *sentAt_ + o.responseHeaderTimeout;
                if (now >= limit) {
                    err_ = kinded(errTimeout(), fmt::format("{}: {} не ответил за {}", what_, target_.host,
                                                            formatDur(o.responseHeaderTimeout)));
                    abort();
                    return std::unexpected(*err_);
                }
                wakeAt = std::min(wakeAt, limit);
            }
        }
        int running = 0;
        if (curl_multi_perform(lane_->multi.get(), &running) != CURLM_OK) {
            err_ = Error(fmt::format("{}: сбой HTTP-клиента", what_));
            abort();
            return std::unexpected(*err_);
        }
        collectDone();
        if (err_) return std::unexpected(*err_);
        if (ready() || finished_) return {};
        // Sleep until curl has work, a limit is due (checked at least once a second), or wake().
        auto waitFor = std::min<Clock::duration>(wakeAt - Clock::now(), 1s);
        int ms = int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(waitFor).count() + 1));
        curl_multi_poll(lane_->multi.get(), nullptr, 0, ms, nullptr);
    }
}

void Transfer::collectDone() {
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(lane_->multi.get(), &left)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == easy_.get()) {
            finish(m->data.result);  // the lane may belong to another request from here on
            return;
        }
    }
}

// The transfer ended in curl: keep the outcome, hand a healthy lane back to the pool.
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
        std::lock_guard lock(wakeMu_);
        wakeMulti_ = nullptr;
    }
    curl_multi_remove_handle(lane_->multi.get(), easy_.get());
    added_ = false;
    if (code == CURLE_OK) {
        tr().giveEasy(std::move(easy_));
        tr().release(std::move(lane_));
    } else {
        easy_.reset();
        lane_.reset();
    }
}

// Stops an unfinished transfer; its connection is closed, never reused.
void Transfer::abort() {
    {
        std::lock_guard lock(wakeMu_);
        wakeMulti_ = nullptr;
    }
    if (added_ && lane_) curl_multi_remove_handle(lane_->multi.get(), easy_.get());
    added_ = false;
    easy_.reset();
    lane_.reset();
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
        if (paused_) {
            // The chunk curl held back may be delivered right here, inside the call.
            paused_ = false;
            curl_easy_pause(easy_.get(), CURLPAUSE_CONT);
            continue;
        }
        auto st = drive([&] { return pendingPos_ < pending_.size(); });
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
            if (curl_multi_perform(lane_->multi.get(), &running) != CURLM_OK) break;
            collectDone();
            if (!finished_) curl_multi_poll(lane_->multi.get(), nullptr, 0, 0, nullptr);
        }
    }
    if (!finished_) abort();
    pending_.clear();
    pendingPos_ = 0;
    if (attached_) {
        token_->detach(this);
        attached_ = false;
    }
    return {};
}

class BodyImpl final : public Body {
public:
    explicit BodyImpl(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
    ~BodyImpl() override { (void)close(); }
    Result<size_t> read(std::span<char> buf) override { return t_->read(buf); }
    Status close() override { return t_->close(); }
    void cancel() override { t_->cancelNow(); }

private:
    std::unique_ptr<Transfer> t_;
};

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

}  // namespace

// ---- client -----------------------------------------------------------------------------------

Client::Client(std::shared_ptr<Transport> transport, ClientOptions opts)
    : transport_(std::move(transport)), opts_(opts) {}

Result<Response> Client::send(Request req) const {
    const auto deadline = opts_.timeout > Duration::zero() ? Clock::now() + opts_.timeout : Clock::time_point::max();
    const std::string firstWhat = describe(req.method, req.url);
    std::optional<Target> origin = targetOf(req.url);
    if (!origin) return std::unexpected(Error::wrap(fmt::format("{}: неверный адрес", firstWhat), errRequest()));

    for (int hop = 0;; ++hop) {
        std::string what = describe(req.method, req.url);
        auto target = targetOf(req.url);
        if (!target) return std::unexpected(Error::wrap(fmt::format("{}: неверный адрес", what), errRequest()));
        auto t = std::make_unique<Transfer>(transport_, req.cancel, what, deadline, opts_.timeout);
        if (auto st = t->start(req, *target); !st) return std::unexpected(st.error());

        Response resp;
        resp.status = t->status();
        resp.headers = std::move(t->headers());
        resp.contentLength = declaredLength(resp.headers);
        resp.url = req.url;
        resp.body = std::make_unique<BodyImpl>(std::move(t));

        std::string location = resp.headers.get("Location");
        if (opts_.redirects == Redirects::handBack || !isRedirect(resp.status) || location.empty()) return resp;
        bool keepsBody = resp.status == 307 || resp.status == 308;
        if (keepsBody && req.bodyReader) return resp;  // the streamed body cannot be sent again
        if (hop >= 10)
            return std::unexpected(
                Error::wrap(fmt::format("{}: слишком много перенаправлений", firstWhat), errRequest()));
        auto next = resolveRef(req.url, location);
        if (!next || !targetOf(*next)) return resp;  // nothing usable to follow: the caller sees the 3xx
        (void)resp.body->close();

        if (!keepsBody) {
            // 301, 302 and 303 never carry the body on; 303 (and 301/302 after a POST) ask for a GET.
            if ((resp.status == 303 && req.method != "HEAD") || req.method == "POST") req.method = "GET";
            req.body.clear();
            req.bodyReader = nullptr;
            req.bodyLength = 0;
            req.headers.del("Content-Type");
        }
        auto nextTarget = targetOf(*next);
        if (nextTarget->key() != origin->key()) {
            // Credentials stay with the server they were meant for.
            req.headers.del("Authorization");
            req.headers.del("Cookie");
            req.basicAuth.reset();
        }
        req.url = *next;
    }
}

}  // namespace sw::net

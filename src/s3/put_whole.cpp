// Uploads whose MD5 the source did not list: read whole first, so that they too carry
// Content-MD5. Buckets with Object Lock refuse a PUT without it, and with it the service
// refuses a body damaged on the way.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/crypto.h"
#include "core/mutex.h"
#include "core/stream.h"
#include "net/http.h"
#include "s3/provider.h"

namespace sw::s3 {

namespace {

// Larger bodies stream without the header. Letters stay below it: Yandex takes none larger
// than 30 MB.
constexpr int64_t wholeLimit = int64_t(32) << 20;
// What all uploads together may hold in memory at once; an upload waits for its share.
constexpr int64_t budgetBytes = int64_t(64) << 20;

class Budget {
public:
    void take(int64_t n) {
        MutexLock lock(mu_);
        while (used_ > 0 && used_ + n > budgetBytes) cv_.wait(mu_);
        used_ += n;
    }
    void give(int64_t n) {
        {
            MutexLock lock(mu_);
            used_ -= n;
        }
        cv_.notify_all();
    }

private:
    Mutex mu_;
    CondVar cv_;
    int64_t used_ GUARDED_BY(mu_) = 0;
};

Budget& budget() {
    static Budget b;
    return b;
}

}  // namespace

Status Provider::PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) {
    if (size < 0 || size > wholeLimit) return PutStreamMD5(key, body, size, contentType, {});
    budget().take(size);
    struct Share {
        int64_t n;
        ~Share() { budget().give(n); }
    } share{size};
    // One byte of room more than announced, to tell a longer body from a whole one.
    std::string data(static_cast<size_t>(size) + 1, '\0');
    size_t got = 0;
    for (;;) {
        auto n = body.read(std::span<char>(data.data() + got, data.size() - got));
        if (!n) return fail(wrapf(n.error(), "{}: запись {}: чтение тела запроса: {}", Name, key, n.error()));
        if (*n == 0) break;
        got += *n;
        if (got == data.size()) break;
    }
    // As a streamed upload fails: a request whose body does not match its length.
    if (got > static_cast<size_t>(size))
        return fail(Error::wrap(fmt::format("{}: запись {}: тело запроса длиннее заявленных {} байт", Name, key, size),
                                net::errRequest()));
    if (static_cast<int64_t>(got) < size)
        return fail(Error::wrap(
            fmt::format("{}: запись {}: тело запроса короче заявленного: {} из {} байт", Name, key, got, size),
            net::errRequest()));
    data.resize(got);
    const std::string digest = hexLower(md5(data));
    StringReader whole(std::move(data));
    return PutStreamMD5(key, whole, size, contentType, digest);
}

}  // namespace sw::s3

// Uploads whose MD5 the source did not list: read whole first, so that they too carry
// Content-MD5. Buckets with Object Lock refuse a PUT without it, and with it the service
// refuses a body damaged on the way.
#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>

#include "core/crypto.h"
#include "core/stream.h"
#include "net/http.h"
#include "s3/multipart.h"
#include "s3/provider.h"

namespace sw::s3 {

namespace {

// Larger bodies stream without the header. Letters stay below it: Yandex takes none larger
// than 30 MB.
constexpr int64_t wholeLimit = int64_t(32) << 20;
}  // namespace

Status Provider::PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) {
    // Parts carry an MD5 each of their own.
    if (size < 0 || size > wholeLimit || size > MultipartAbove) return PutStreamMD5(key, body, size, contentType, {});
    // The memory of whole bodies comes from the budget of multipart uploads' parts: one limit
    // for everything uploads hold.
    PartBudget& budget = Parts ? *Parts : partBudget();
    budget.acquire(size);
    struct budgetShare {
        PartBudget& from;
        int64_t n;
        ~budgetShare() { from.release(n); }
    } share{budget, size};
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

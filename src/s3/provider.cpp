/*
 * Talks to an S3 bucket over HTTPS: signs requests, sends them and turns the answers into results
 * or Russian error messages. Requests are built by signedRequest; those with their body in memory
 * go through doWith, while Open and PutStreamMD5 stream theirs. Short exchanges use smallClient
 * and object bodies streamClient, which differ mainly in their time limits. Large objects pass on
 * to putMultipart, and listings are fetched page by page in ListPages. Response bodies are closed
 * here, except the one Open hands to its caller.
 */
#include "s3/provider.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdint>

#include "core/crypto.h"
#include "core/text.h"
#include "mirror/etag.h"
#include "mirror/listing.h"
#include "net/ascii.h"
#include "s3/list_xml.h"

namespace sw::s3 {

using namespace std::chrono_literals;

// One client for the process, made on first use. The 5-minute limit covers the whole request, so
// long transfers belong on streamClient.
const net::Client& smallClient() {
    static const net::Client client(
        net::Transport::make(
            {.connectTimeout = 10s, .tlsHandshakeTimeout = 10s, .responseHeaderTimeout = 120s, .maxIdlePerHost = 8}),
        {.timeout = 5min});
    return client;
}

// Sets no limit on the whole request, since a large object may take hours. Connecting, the TLS
// handshake and the wait for the response headers, up to 10 minutes, remain limited.
const net::Client& streamClient() {
    static const net::Client client(
        net::Transport::make(
            {.connectTimeout = 10s, .tlsHandshakeTimeout = 10s, .responseHeaderTimeout = 600s, .maxIdlePerHost = 16}),
        {.timeout = Duration::zero()});
    return client;
}

namespace {

// A page lists at most 1,000 keys of at most 1,024 bytes: a few MiB even with every byte of every
// key escaped. A longer answer is no listing page, and reading on would only eat the memory.
constexpr size_t listPageLimit = size_t(16) << 20;
// Whole-body reads are for the access check's small object.
constexpr size_t getLimit = size_t(16) << 20;

}  // namespace

// Builds a signed request without a body; the caller adds one that agrees with payloadHash. doWith
// passes the hash of its body, streaming callers pass unsignedPayload.
net::Request Provider::signedRequest(std::string_view method, std::string_view key, const Params& query,
                                     const net::Headers& extra, std::string_view payloadHash) const {
    const Provider& p = *this;
    Target t = target(p, key);
    // Read from the clock once: the signature, the x-amz-date header and the Authorization header
    // must carry the same time.
    std::string date = amzDate(p.clock->Now());
    Params signedFields{{"host", t.host}, {"x-amz-content-sha256", std::string(payloadHash)}, {"x-amz-date", date}};
    // A service refuses x-amz- fields it was not shown in the signature (an object's metadata, a copy's source).
    for (const auto& [name, value] : extra.fields()) {
        // Names are compared and signed in lower case, so "X-Amz-Meta-Md5" is signed as
        // "x-amz-meta-md5". Other extra fields, such as Content-MD5, are sent without being part
        // of the signature.
        std::string lower = net::lowerASCII(name);
        if (lower.starts_with("x-amz-")) signedFields[lower] = value;
    }
    Signed s = sign(p, date, method, t.path, query, signedFields, payloadHash);

    net::Request req;
    req.method = std::string(method);
    req.url = fmt::format("https://{}{}", t.host, enc(t.path, true));
    if (!query.empty()) req.url += fmt::format("?{}", canonQuery(query));
    req.headers = extra;
    req.headers.set("x-amz-date", date);
    req.headers.set("x-amz-content-sha256", std::string(payloadHash));
    req.headers.set("Authorization", authorization(p, date, s));
    return req;
}

// Gives the start of an answer on one line, for messages, and finishes with the response by
// closing its body. A read error is ignored: whatever arrived is still worth showing.
std::string answerStart(net::Response& resp, size_t limit) {
    std::string out;
    (void)readUpTo(*resp.body, limit, out);
    (void)resp.body->close();
    return oneLine(out);
}

namespace {

// The whole answer up to limit bytes; the body is closed either way.
Result<std::string> answerAll(net::Response& resp, size_t limit) {
    std::string all;
    // One byte beyond the limit is asked for, to tell an answer of exactly limit bytes, which
    // passes, from a longer one.
    auto read = readUpTo(*resp.body, limit + 1, all);
    (void)resp.body->close();
    if (!read) return fail(read.error());
    if (all.size() > limit) return fail(errorf("ответ службы больше {} МБ", limit >> 20));
    return all;
}

// A refused write says what it comes to for the user: the bucket takes nothing (no right, no
// room), or the service is in trouble for the moment.
Error writeError(std::string message, int status) {
    // Tested before the general case below: 507 is also above 500 but means no room, not a passing
    // trouble. A 503 becomes errServerFailed, and a 404 stays a plain error.
    if (status == 403 || status == 507) return Error::wrap(std::move(message), errWriteRefused());
    if (status == 429 || status >= 500) return Error::wrap(std::move(message), errServerFailed());
    return Error(std::move(message));
}

}  // namespace

Result<net::Response> Provider::doWith(const net::Client& client, std::string_view method, std::string_view key,
                                       const Params& query, const net::Headers& extra, std::string_view body) const {
    // The hash is taken over the very bytes sent as the body, as the service compares the two.
    net::Request req = signedRequest(method, key, query, extra, sha(body));
    req.body = std::string(body);
    return client.send(std::move(req));
}

Result<net::Response> Provider::Do(std::string_view method, std::string_view key, const Params& query,
                                   std::string_view body) const {
    return doWith(smallClient(), method, key, query, {}, body);
}

Result<net::Response> Provider::do_(std::string_view method, std::string_view key, const net::Headers& extra,
                                    std::string_view body) const {
    return doWith(smallClient(), method, key, {}, extra, body);
}

Result<std::string> Provider::Get(std::string_view key, int* status) {
    // Cleared first, so a 0 afterwards tells the caller that no answer came at all.
    if (status) *status = 0;
    // Asks for the bytes as stored; a compressed answer would not be the object's content.
    auto resp = do_("GET", key, {{"Accept-Encoding", "identity"}}, {});
    if (!resp) return fail(resp.error());
    if (status) *status = resp->status;
    if (resp->status != 200)
        return fail(errorf("{}: чтение {}: {} {}", Name, key, resp->status, truncChars(answerStart(*resp, 4096), 120)));
    auto data = answerAll(*resp, getLimit);
    if (!data) return fail(wrapf(data.error(), "{}: чтение {}: {}", Name, key, data.error()));
    return data;
}

// Writes a small object and then confirms it: Content-MD5 lets the service check the bytes on
// arrival, and a HEAD must afterwards answer 200 with the same length. Writing 5 bytes succeeds
// only if the HEAD reports 5. A write that was accepted but not confirmed is returned as an error.
Status Provider::Put(std::string_view key, std::string_view data) {
    auto resp = do_("PUT", key, {{"Content-MD5", base64Encode(md5(data))}}, data);
    if (!resp) return fail(resp.error());
    std::string answer = answerStart(*resp);
    if (resp->status != 200)
        return fail(writeError(fmt::format("{}: запись {}: {} {}", Name, key, resp->status, answer), resp->status));

    int status = 0;
    auto length = Head(key, &status);
    int64_t got = length ? *length : 0;
    if (!length || status != 200 || got != int64_t(data.size())) {
        std::string cause = length ? "<nil>" : length.error().message();
        return fail(errorf("{}: запись {} не подтвердилась: код {}, размер {} из {}, {}", Name, key, status, got,
                           data.size(), cause));
    }
    return {};
}

// An answer with any status counts as success here and yields its Content-Length, so a caller must
// look at status, as Put does, before relying on the length.
Result<int64_t> Provider::Head(std::string_view key, int* status) {
    if (status) *status = 0;
    auto resp = Do("HEAD", key, {}, {});
    if (!resp) return fail(resp.error());
    (void)resp->body->close();
    if (status) *status = resp->status;
    return resp->contentLength;
}

Status Provider::Delete(std::string_view key) {
    auto resp = Do("DELETE", key, {}, {});
    if (!resp) return fail(resp.error());
    std::string answer = answerStart(*resp);
    // S3 answers 204 for a key that does not exist too, so deleting twice is no error there.
    if (resp->status != 200 && resp->status != 204)
        return fail(errorf("{}: удаление {}: {} {}", Name, key, resp->status, answer));
    return {};
}

Result<mirror::Opened> Provider::Open(std::string_view key) {
    // A GET has no body, so the hash of the empty text is signed.
    net::Request req = signedRequest("GET", key, {}, {{"Accept-Encoding", "identity"}}, sha(""));
    auto resp = streamClient().send(std::move(req));
    if (!resp) return fail(resp.error());
    if (resp->status != 200) {
        std::string answer = answerStart(*resp);
        return fail(errorf("{}: чтение {}: {} {}", Name, key, resp->status, answer));
    }
    mirror::Opened o;
    o.Size = resp->contentLength;
    o.ContentType = resp->headers.get("Content-Type");
    // The unread body passes to the caller, who reads and closes it. Nothing but the status has
    // been checked at this point.
    o.Body = std::move(resp->body);
    return o;
}

namespace {

// The 16 bytes of an MD5 given as 32 hexadecimal digits; empty when it is not one.
std::string md5Bytes(std::string_view hex) {
    const mirror::EntityTag tag(mirror::md5OfETag(hex));
    const uint8_t* raw = tag.md5Digest();
    // Content-MD5 is the base64 of the 16 raw bytes (24 characters), not of the 32 hexadecimal
    // digits, hence the conversion.
    return raw ? std::string(reinterpret_cast<const char*>(raw), 16) : std::string();
}

}  // namespace

// Streams an object of known size, choosing the way by that size: above maxObject it is refused
// before anything is sent, above MultipartAbove it goes in parts, otherwise in a single PUT. An
// empty object takes the single PUT whatever the threshold. Unlike Put, it does not ask for the
// object again afterwards.
Status Provider::PutStreamMD5(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                              std::string_view md5) {
    if (size > maxObject)
        return fail(errorf("{}: {}: {} байт — больше 5 ТБ, такой объект не примет ни один бакет", Name, key, size));
    if (size > 0 && size > MultipartAbove) return putMultipart(*this, key, body, size, contentType, md5);
    net::Headers extra;
    if (!contentType.empty()) extra.set("Content-Type", std::string(contentType));
    // An md5 that is no MD5 drops the header, and the upload goes on without that check.
    if (std::string raw = md5Bytes(md5); !raw.empty()) extra.set("Content-MD5", base64Encode(raw));
    // The body can be read only once and its SHA-256 would be needed before sending, so the
    // payload goes unsigned.
    net::Request req = signedRequest("PUT", key, {}, extra, unsignedPayload);
    // Borrowed for the length of send; the caller keeps the stream.
    req.bodyReader = &body;
    req.bodyLength = size;
    auto resp = streamClient().send(std::move(req));
    if (!resp) return fail(resp.error());
    std::string answer = answerStart(*resp);
    if (resp->status != 200)
        return fail(writeError(fmt::format("{}: запись {}: {} {}", Name, key, resp->status, answer), resp->status));
    return {};
}

// Gathers all pages into one listing. If a page fails, those before it are dropped, so the caller
// never takes a partial listing for a full one.
Result<mirror::Listing> Provider::List(std::string_view prefix) {
    mirror::Listing all;
    auto listed = ListPages(prefix, [&](const mirror::Listing& page) -> Status {
        for (const auto& o : page) all.add(o);
        return {};
    });
    if (!listed) return fail(listed.error());
    return all;
}

// Calls each once per non-empty page, in the service's order, holding one page at a time. An error
// from each ends the listing and is returned unchanged. Pages already handed over stay handed over
// when a later one fails.
Status Provider::ListPages(std::string_view prefix, const std::function<Status(const mirror::Listing&)>& each) {
    Params query{{"list-type", "2"}, {"prefix", std::string(prefix)}};
    std::string lastNext;  // the paging parameter last sent, to notice a service that repeats a page
    for (;;) {
        auto resp = Do("GET", "", query, {});
        if (!resp) return fail(resp.error());
        if (resp->status != 200)
            return fail(errorf("{}: список: {} {}", Name, resp->status, truncChars(answerStart(*resp, 4096), 120)));
        auto answer = answerAll(*resp, listPageLimit);
        if (!answer) return fail(wrapf(answer.error(), "{}: список: {}", Name, answer.error()));
        auto page = decodeList(*answer);
        if (!page) return fail(wrapf(page.error(), "{}: список: {}", Name, page.error()));
        if (!page->Contents.empty()) {
            if (auto r = each(mirror::Listing(page->Contents)); !r) return r;
        }
        if (!page->IsTruncated || page->Contents.empty()) break;

        std::string next;
        if (!page->NextContinuationToken.empty()) {
            // The words "token " and "key " keep the two kinds apart, so a token that happens to
            // equal a key is not taken for a repeated page.
            next = "token " + page->NextContinuationToken;
            query["continuation-token"] = page->NextContinuationToken;
        } else {
            const std::string& last = page->Contents.back().Key;
            next = "key " + last;
            // Without a token the listing goes on after the last key received. start-after is the
            // parameter of list-type 2, marker that of the older listing, for services that ignore
            // list-type.
            query["start-after"] = last;
            query["marker"] = last;
        }
        // Asking again for the page just received would never end.
        if (next == lastNext) return fail(errorf("{}: список: служба снова отдала ту же страницу", Name));
        lastNext = std::move(next);
    }
    return {};
}

}  // namespace sw::s3

// The bucket client: one bucket at one S3-compatible service, used as a copy destination and by
// the bucket access check. Every request is signed (sign.h), sent once over TLS and never
// retried; a transport failure comes back unchanged, a refusal as a Russian sentence headed by
// the bucket's label.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/stream.h"
#include "mirror/object.h"
#include "mirror/verify.h"
#include "net/http.h"
#include "s3/multipart.h"
#include "s3/sign.h"

namespace sw::s3 {

// The largest object one upload may carry: 5 GiB. Larger ones go in parts (multipart.h).
inline constexpr int64_t maxUpload = 5368709120;

// The two HTTP clients every Provider shares, made on first use and kept for the whole process
// (SSL_CERT_FILE / SSL_CERT_DIR are read then). smallClient serves whole-body requests, bounded
// at 5 minutes each; streamClient serves streamed reads and uploads, with no overall limit.
const net::Client& smallClient();
const net::Client& streamClient();

// At most limit bytes of a refusal on one line, then the body is closed. Read errors only
// shorten the text: it merely decorates the message about the status.
std::string answerStart(net::Response& resp, size_t limit = 200);

// One bucket at one service. Holds only its settings; it may be copied and used by several
// tasks at once, and no method changes it.
class Provider : public mirror::Dest,
                 public mirror::CheckedPut,
                 public mirror::Limited,
                 public mirror::KeptDigest,
                 public mirror::Keeper {
public:
    std::string Name;      // label at the head of every error message ("бакет")
    std::string Endpoint;  // host[:port], no scheme, no trailing slash
    std::string Region;    // region of the signature scope, used as written
    std::string Bucket;
    std::string Access;           // access key identifier
    std::string Secret;           // secret access key; only derives the signing key, never sent
    bool VHost = false;           // virtual-host addressing instead of path style
    Clock* clock = &realClock();  // the signatures' time (tests replace it)

    // Objects larger than this go in parts of PartSize (raised where an object would need more
    // than maxParts), up to PartsAtOnce of one object sent at the same time; their buffers
    // come out of Parts (null: the process's budget). Tests lower the sizes.
    int64_t MultipartAbove = maxUpload;
    int64_t PartSize = defaultPartSize;
    int PartsAtOnce = 4;
    // An earlier object larger than this is kept by a copy in parts (UploadPartCopy) of
    // CopyPartSize each: CopyObject takes no source above 5 GiB. Tests lower both.
    int64_t CopyInPartsAbove = maxUpload;
    int64_t CopyPartSize = int64_t(1) << 30;
    PartBudget* Parts = nullptr;

    // Every object whose key begins with prefix, pages in order (listing version 2, paged by
    // the last key for services that answer in the older format).
    Result<mirror::Listing> List(std::string_view prefix) override;
    Status ListPages(std::string_view prefix, const std::function<Status(const mirror::Listing&)>& page) override;

    // Streams exactly size bytes of body into key without hashing them ("UNSIGNED-PAYLOAD"),
    // in parts above MultipartAbove. Objects above maxObject are refused before any request.
    // body is never closed here. A body of up to 32 MiB is read whole first, so that it carries
    // Content-MD5 as PutStreamMD5's do (put_whole.cpp); larger ones stream without it.
    Status PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) override;
    // PutStream with Content-MD5, so that the service refuses a body whose MD5 differs from md5
    // (32 hexadecimal digits); without a valid md5 it is PutStream.
    Status PutStreamMD5(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                        std::string_view md5) override;

    // maxObject: the engine leaves larger objects out instead of attempting them.
    int64_t MaxObjectSize() override { return maxObject; }

    // The MD5 stored with an object uploaded in parts; empty when there is none.
    Result<std::string> KeptMD5(std::string_view key) override { return keptMD5(*this, key); }

    // Succeeds on 200 and 204 only.
    Status Delete(std::string_view key) override;

    // Keeps the object under key before it is replaced: a copy made by the service itself
    // (CopyObject) under earlierKey, or nothing at all where the bucket's versioning keeps
    // every earlier object anyway. Never deletes anything.
    Result<mirror::Kept> KeepEarlier(std::string_view key, int64_t listedSize, Time runTime) override;
    std::string KeptWhere(Time runTime) override;
    // Whether the bucket's versioning is on (GetBucketVersioning answers Enabled). Asked once
    // for the Provider and its copies; a bucket that does not answer counts as unversioned, so
    // that earlier objects are copied rather than lost.
    bool Versioned() const;

    // The object as a stream the caller reads and closes; Size is -1 when the service declared
    // no length.
    Result<mirror::Opened> Open(std::string_view key);

    // Writes data with Content-MD5 and counts the write as done only when a HEAD reports the
    // object with the same length.
    Status Put(std::string_view key, std::string_view data);

    // The whole object. *status (when given) receives the HTTP status, 0 after a transport error.
    Result<std::string> Get(std::string_view key, int* status = nullptr);

    // The length the service declares for key (-1 when none), whatever the status; the status
    // goes to *status (when given). A transport error gives length 0 and status 0.
    Result<int64_t> Head(std::string_view key, int* status = nullptr);

    // A whole-body request on smallClient with query parameters. The caller closes the body.
    Result<net::Response> Do(std::string_view method, std::string_view key, const Params& query,
                             std::string_view body) const;

    // As Do, with extra unsigned header fields instead of query parameters. (Named with a
    // trailing underscore: "do" is taken by the language.)
    Result<net::Response> do_(std::string_view method, std::string_view key, const net::Headers& extra,
                              std::string_view body) const;

    // A request to key with its address and the three signed header fields; extra fields come
    // first, as sent. The caller sets the body.
    net::Request signedRequest(std::string_view method, std::string_view key, const Params& query,
                               const net::Headers& extra, std::string_view payloadHash) const;

    // Signs and sends a whole-body request on the given client.
    Result<net::Response> doWith(const net::Client& client, std::string_view method, std::string_view key,
                                 const Params& query, const net::Headers& extra, std::string_view body) const;

private:
    // Keeps from under to (CopyInPartsAbove): the service copies it in parts, and a copy that
    // fails is aborted. source is the copy source as sent.
    Status copyInParts(std::string_view from, const std::string& to, const std::string& source);
    // What the bucket said of its versioning, shared by the copies of this Provider.
    struct versioningMemo;
    std::shared_ptr<versioningMemo> versioning_ = newVersioningMemo();
    static std::shared_ptr<versioningMemo> newVersioningMemo();
};

}  // namespace sw::s3

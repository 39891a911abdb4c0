// Objects too large for one upload go to the bucket in parts (S3's multipart upload), read once
// from the same stream as any other upload. Each part is held in memory until the service has
// it, so that it can carry its Content-MD5; the memory all parts of the process hold at once is
// one budget. The upload is completed only once the whole body has been read to its end, that is
// after the engine's proof of size and MD5 has passed; every failure before that aborts it, so
// no damaged or partial object is ever stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/stream.h"

namespace sw::s3 {

class Provider;

// The largest object a bucket takes (5 TiB) and the most parts one upload may have.
inline constexpr int64_t maxObject = int64_t(5) << 40;
inline constexpr int64_t maxParts = 10000;
// The part size when the object fits in maxParts of them.
inline constexpr int64_t defaultPartSize = int64_t(16) << 20;
// The process's budget for part buffers: three large objects with every part of theirs in
// flight (PartsAtOnce sending and one filling) fit in it.
inline constexpr int64_t defaultPartBudget = int64_t(256) << 20;

// Memory for part buffers, shared by every upload that uses it. A worker whose part does not fit
// waits, first come first served; a part larger than the whole budget (objects above about
// 2.5 TiB need parts above 256 MiB) waits until nothing else is held and is then the only one.
class PartBudget {
public:
    explicit PartBudget(int64_t bytes) : capacity_(bytes) {}

    void acquire(int64_t n) EXCLUDES(mu_);
    void release(int64_t n) EXCLUDES(mu_);

    int64_t capacity() const { return capacity_; }
    int64_t held() const EXCLUDES(mu_);
    // The most held at once since the budget was made.
    int64_t peak() const EXCLUDES(mu_);

private:
    const int64_t capacity_;
    mutable Mutex mu_;
    CondVar cv_;
    int64_t held_ GUARDED_BY(mu_) = 0;
    int64_t peak_ GUARDED_BY(mu_) = 0;
    uint64_t nextTicket_ GUARDED_BY(mu_) = 0;  // the order the waiters came in
    uint64_t serving_ GUARDED_BY(mu_) = 0;
};

// The process's budget, defaultPartBudget bytes.
PartBudget& partBudget();

// The part size for an object of size bytes: want, or more where the object would otherwise need
// more than maxParts parts (rounded up to a whole MiB then).
int64_t partSizeFor(int64_t size, int64_t want);

// Streams exactly size bytes of body into key as a multipart upload. md5 (32 hexadecimal digits,
// may be empty) is stored with the object as its user metadata "md5" once the whole body has
// been read: the MD5 a multipart object's ETag does not give. body is never closed here.
Status putMultipart(const Provider& p, std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                    std::string_view md5);

// The MD5 stored with an object by putMultipart (lowercase hex); empty when it has none.
Result<std::string> keptMD5(const Provider& p, std::string_view key);

// What a look for uploads left unfinished under a prefix found.
struct LeftUploads {
    int64_t found = 0;    // unfinished uploads under the prefix
    int64_t aborted = 0;  // of them, aborted now
    std::vector<Error> errors;
    // The service does not list unfinished uploads (the answer's status is in why): nothing
    // could be looked for.
    bool unlisted = false;
    std::string why;
};

// Finds the uploads left unfinished under prefix (by a run that was killed in the middle of a
// large object) and aborts them: their parts cost storage and are never an object. Fails only
// when the listing fails in a way other than the service not offering it.
Result<LeftUploads> abortLeftUploads(const Provider& p, std::string_view prefix);

}  // namespace sw::s3

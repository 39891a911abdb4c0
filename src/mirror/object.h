// The contract between the mirror engine and every source and destination: the listing
// record and the small interfaces they implement. The engine never knows what it copies.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/stream.h"
#include "core/time.h"
#include "mirror/etag.h"
#include "mirror/listing.h"

namespace sw::mirror {

// What Open hands out: a stream the caller reads to its end and closes exactly once.
struct Opened {
    ReadCloserPtr Body;
    int64_t Size = 0;         // the bytes the body will have; negative when not known
    std::string ContentType;  // may be empty; passed unchanged to PutStream
    // The ETag this source listed for the object is the MD5 of its content whenever it is 32
    // hexadecimal digits: the engine then proves every body it reads against it.
    bool ETagIsMD5 = false;
};

// Source and destination implementations are called from several tasks at once (Open,
// PutStream). A run lists each destination on a task of its own while the source is listed on
// the task that runs the mirror; Delete comes only from that task, once the listings are over.
class Source {
public:
    virtual ~Source() = default;
    // Every object under prefix, with full keys.
    virtual Result<Listing> List(std::string_view prefix) = 0;
    virtual Result<Opened> Open(std::string_view key) = 0;
};

class Dest {
public:
    virtual ~Dest() = default;
    virtual Status Delete(std::string_view key) = 0;
    // Every stored object whose key begins with prefix (a plain text-prefix match).
    virtual Result<Listing> List(std::string_view prefix) = 0;
    // The same listing in pages, each handed to page as it is read, so that a caller that needs
    // each entry once never holds the listing whole. A page's error ends the listing with that
    // error. By default the whole listing is one page.
    virtual Status ListPages(std::string_view prefix, const std::function<Status(const Listing&)>& page) {
        auto all = List(prefix);
        if (!all) return fail(all.error());
        return page(*all);
    }
    // Stores the stream's content under key. Fails when the bytes read differ from size
    // (unless size is negative) and never leaves a partial object visible under key. It does
    // not close body; the caller owns it.
    virtual Status PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) = 0;
};

// Optional: a destination with a size limit of its own. 0 or less means no limit, as for a
// destination that does not provide it.
class Limited {
public:
    virtual ~Limited() = default;
    virtual int64_t MaxObjectSize() = 0;
};

// Optional: a destination that can set an object's modification time after a copy.
class Toucher {
public:
    virtual ~Toucher() = default;
    virtual Status Touch(std::string_view key, Time t) = 0;
};

// Optional: a destination that gives an object its modification time as it stores it, so
// that the object never shows under its key with the time of the write, not even when the run
// ends before Touch. The engine calls it instead of PutStream when the source's time is known
// and still calls Touch afterwards.
class TimedPut {
public:
    virtual ~TimedPut() = default;
    // PutStream, with the stored object's modification time set to modTime.
    virtual Status PutStreamAt(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                               Time modTime) = 0;
};

// Optional: a destination that can have the store itself refuse a body whose MD5 is not the
// given one (S3's Content-MD5), as a second guard beside the engine's own proof. The engine
// calls it instead of PutStream when the object's MD5 is known before the upload.
class CheckedPut {
public:
    virtual ~CheckedPut() = default;
    // PutStream; md5 is the content's MD5 as 32 lowercase hexadecimal digits.
    virtual Status PutStreamMD5(std::string_view key, Reader& body, int64_t size, std::string_view contentType,
                                std::string_view md5) = 0;
};

// What keeping an earlier copy came to.
struct Kept {
    bool kept = false;  // false: nothing was stored under the key any more, nothing to keep
    int64_t bytes = 0;  // the earlier copy's size
};

// Optional: a destination that keeps the copy it holds of an object before the engine replaces
// it with a changed one, so that a file damaged or emptied at the source never wipes out the
// good copy. The engine writes the new copy only once KeepEarlier succeeded. Nothing ever
// deletes what was kept.
class Keeper {
public:
    virtual ~Keeper() = default;
    // Keeps what is stored under key (listed with listedSize) among the earlier copies of the
    // run at runTime. Afterwards the key is free, or still holds the same copy; on an error the
    // copy under key is as it was. Safe for concurrent use with different keys.
    virtual Result<Kept> KeepEarlier(std::string_view key, int64_t listedSize, Time runTime) = 0;
    // Where the earlier copies of the run at runTime are, as the report names it.
    virtual std::string KeptWhere(Time runTime) = 0;
};

// Optional: a source that can tell that it refuses every further Open (the user asked to
// stop), so that the run does not move earlier copies aside for objects it will not get.
class Refusing {
public:
    virtual ~Refusing() = default;
    virtual bool RefusesOpen() = 0;
};

// An object a run will open, as ReadAhead hears of it: a view of the run's own listing, valid
// until the next Expect, which the run makes with no objects once its last Open has returned.
struct Expected {
    std::string_view Key;
    int64_t Size = 0;  // as listed
};

// The announcement for objs, in their order (views of objs).
inline std::vector<Expected> expectedOf(std::span<const Object> objs) {
    std::vector<Expected> out;
    out.reserve(objs.size());
    for (const Object& o : objs) out.push_back({o.Key, o.Size});
    return out;
}
inline std::vector<Expected> expectedOf(const Listing& objs) {
    std::vector<Expected> out;
    out.reserve(objs.size());
    for (const Listing::Entry& o : objs) out.push_back({o.key(), o.size()});
    return out;
}

// Optional: a source that reads ahead when it knows which objects a run is about to open.
class ReadAhead {
public:
    virtual ~ReadAhead() = default;
    // The objects the run will open, in the order it will ask for them. A hint only: Open
    // still serves any key in any order, and what is read ahead for a key never opened is
    // dropped. Empty: the run is over, nothing more is read ahead.
    virtual void Expect(std::span<const Expected> objs) = 0;
};

}  // namespace sw::mirror

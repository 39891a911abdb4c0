// The check of a copy: proves what each destination holds against what the source lists,
// without reading the source's objects again, and copies again from the source whatever
// differs or is missing, over the copy that was there. Nothing is ever deleted. Like the
// engine it never knows what it checks: the proof comes from the listings (sizes, MD5 tags)
// and from destinations that can hash what they store.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"
#include "mirror/object.h"

namespace sw::mirror {

// Optional: a destination that can read back what it stores and hash it.
class Digester {
public:
    virtual ~Digester() = default;
    // The MD5 of the object stored under key, as read from the destination, in lowercase hex.
    virtual Result<std::string> MD5(std::string_view key) = 0;
};

// Optional: a destination that keeps beside an object whose tag is not an MD5 (a bucket's
// object uploaded in parts) the MD5 its content was proven to have when it was stored.
class KeptDigest {
public:
    virtual ~KeptDigest() = default;
    // The kept MD5 in lowercase hex; empty when the object has none kept.
    virtual Result<std::string> KeptMD5(std::string_view key) = 0;
};

struct CheckOptions {
    std::string Prefix;  // given to List of the source and of every destination
    // The source lists no digests, and a stored size equal to the listed one proves the copy
    // (mail) — unless most stored sizes differ in the same direction, which means the listed
    // sizes themselves are wrong; the destinations are then compared with each other.
    bool SizesProve = false;
    bool ExistenceOnly = false;  // given to copyOne when mending
    bool DryRun = false;         // only find what differs; copy nothing
    int HashWorkers = 0;         // objects hashed at once; less than 1 means 8
    int Workers = 0;             // objects mended at once; less than 1 means 8
    // (objects, total, bytes, totalBytes): first for the checking, then, after Mending, for the
    // copying again. Called one at a time under the check's lock.
    std::function<void(int64_t done, int64_t total, int64_t bytes, int64_t totalBytes)> Progress;
    // Called once before the copying again, with what will be copied; not in dry runs and not
    // when nothing needs it.
    std::function<void(int64_t objects, int64_t bytes)> Mending;
    // Called once when the listed sizes proved wrong (SizesProve only): how many stored copies
    // differ from their listed size, of how many compared.
    std::function<void(int64_t differ, int64_t compared)> BadSizes;
    // True once the user asked to stop: the objects not checked yet are left unchecked.
    std::function<bool()> Stop;
    Clock* clock = &realClock();  // what the check's report says it took
    // The check's time, under which the copies it replaces are kept; the zero time means now.
    Time Now;
};

// The outcome of a check for one destination.
struct CheckTally {
    int64_t SourceObjects = 0;
    int64_t SourceBytes = 0;
    int64_t Equal = 0;                // proven equal to the source: by its MD5, or by size where SizesProve
    int64_t Agree = 0;                // the source proves nothing, but the other destination holds the same
    std::vector<std::string> Mended;  // differed and were copied again (dry run: differ)
    std::vector<std::string> Added;   // were missing and were copied (dry run: missing)
    // Could not be proven, by reason.
    int64_t NoSourceMD5 = 0;          // the source lists no MD5 for it
    int64_t Multipart = 0;            // the stored tag is a multipart upload's ("…-N"), no MD5
    int64_t NoDigest = 0;             // the destination gives no MD5 of its own copy
    int64_t BadSizes = 0;             // the source's sizes are wrong and no second copy to compare with
    int64_t Unchecked = 0;            // stopped before it was checked
    std::vector<std::string> TooBig;  // would need copying but exceed the destination's limit
    std::vector<Error> Errors;        // copies again that failed
    // Copies that differed and were kept before they were replaced (the copy may be the good
    // one), their bytes, and where they are.
    int64_t Kept = 0;
    int64_t KeptBytes = 0;
    std::string KeptWhere;

    int64_t Unproven() const { return NoSourceMD5 + Multipart + NoDigest + BadSizes; }
    // Everything checked is equal to the source at the end.
    bool Clean() const { return Errors.empty() && TooBig.empty() && (Unchecked == 0); }
};

struct CheckOutcome {
    // One per destination; empty where that destination's listing failed.
    std::vector<std::optional<CheckTally>> results;
    // One per destination; set where that destination's listing failed.
    std::vector<std::optional<Error>> errors;
    // Set only when listing the source failed.
    std::optional<Error> sourceError;
    // The listed sizes proved wrong (SizesProve only).
    bool badSizes = false;
};

CheckOutcome CheckAll(Source& src, std::span<Dest* const> dests, const CheckOptions& opts);

// The tag is a plain MD5: exactly 32 hexadecimal digits.
bool isMD5(std::string_view tag);
// The tag is a multipart upload's: 32 hexadecimal digits, "-" and the number of parts.
bool isMultipartTag(std::string_view tag);

}  // namespace sw::mirror

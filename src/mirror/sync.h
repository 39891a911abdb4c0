// The mirror run: list the source once, plan every destination, read each needed object once
// and stream it into all destinations that need it at the same time, then apply the plans.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/time.h"
#include "mirror/object.h"
#include "mirror/plan.h"

namespace sw::mirror {

struct Options {
    std::string Prefix;       // given to List of the source and of every destination
    Duration DeleteAfter{0};  // how long a marked object waits before it is deleted
    bool DryRun = false;      // plan and count only: nothing is read, written or changed
    int Workers = 0;          // parallel copy tasks; less than 1 means 8
    Time Now;                 // the run's time; the zero time means clock's now at the start
    Clock* clock = &realClock();
    // (copied objects, total objects, copied bytes, total bytes); called under the run's lock,
    // so it must return quickly and must not call back into the run. May be empty.
    std::function<void(int64_t copied, int64_t total, int64_t copiedBytes, int64_t totalBytes)> Progress;
    int ProgressEvery = 0;       // report after every so many finished objects; less than 1 means 1000
    bool KeepForever = false;    // never mark or delete
    bool ExistenceOnly = false;  // a present object is never copied again; Open's size governs
};

// The outcome of a run for one destination.
struct Tally {
    int64_t SourceObjects = 0;
    int64_t SourceBytes = 0;
    int64_t Copied = 0;       // dry run: would be copied
    int64_t CopiedBytes = 0;  // listed sizes of those
    int64_t Marked = 0;
    int64_t Unmarked = 0;
    int64_t Deleted = 0;
    int64_t Pending = 0;
    std::vector<std::string> TooBig;  // keys larger than the destination's limit, not copied
    std::string Frozen;               // the plan's brake, empty when none
    std::vector<Error> Errors;        // one per failed copy, touch or deletion
    // Objects the destination held before the run, and how many of them changed at the source
    // since (dry run: too): their copies are replaced.
    int64_t Held = 0;
    int64_t Changed = 0;
    // Earlier copies kept before they were replaced, their bytes, and where they are (set when
    // anything changed and the destination keeps earlier copies).
    int64_t Kept = 0;
    int64_t KeptBytes = 0;
    std::string KeptWhere;

    bool Clean() const { return Errors.empty() && TooBig.empty() && Frozen.empty(); }
};

struct SyncOutcome {
    // One per destination; empty where that destination's listing failed.
    std::vector<std::optional<Tally>> results;
    // One per destination; set where that destination's listing failed.
    std::vector<std::optional<Error>> errors;
    // Set only when listing the source failed, or the run was given more destinations than it
    // can tell apart (64); both lists are empty then.
    std::optional<Error> sourceError;
};

// states holds one state per destination, in the same order; the run changes them outside dry
// runs. A missing or null entry gets a fresh state that is dropped after the run.
SyncOutcome SyncAll(Source& src, std::span<Dest* const> dests, std::span<State* const> states, const Options& opts);

// Copies one object into every destination given; one error per destination, empty on success.
std::vector<std::optional<Error>> copyOne(Source& src, std::span<Dest* const> dests, bool existenceOnly,
                                          const Listing::Entry& obj);

// What a destination takes: one without a limit of its own takes objects of any size.
class SizeLimit {
public:
    explicit SizeLimit(Dest& d);
    bool exceeded(int64_t size) const { return max_ > 0 && size > max_; }

private:
    int64_t max_ = 0;
};

// The rule after a copy, the engine's and the check's: the copy takes the source's time where
// the destination can set it (toucher is null where it cannot). err is the copy's outcome at
// that destination; a failed touch becomes its error.
void touchCopied(Toucher* toucher, const Listing::Entry& obj, std::optional<Error>& err);

// Much changed at once, as a destination should say plainly: more than a quarter of the
// objects it held, and at least 50.
inline bool muchChanged(int64_t changed, int64_t held) { return changed >= 50 && changed * 4 > held; }

// Size of the chunks an object is read in when it goes to several destinations.
inline constexpr size_t copyChunkSize = 262144;

}  // namespace sw::mirror

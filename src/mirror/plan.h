// The copy decision for one destination: what to copy, which vanished objects to mark, which
// marks to drop, what to delete and whether to pull the brake. Planning only reads the state;
// the run carries the plan out and updates the state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/time.h"
#include "mirror/object.h"

namespace sw::mirror {

struct Options;

// The mirror state of one destination, owned by the caller between runs.
// Stored as JSON under the keys missing_since, frozen and last_ok.
struct State {
    // Objects of the destination the source no longer lists, with the time they were first
    // found missing. std::string orders its keys as byte strings.
    std::map<std::string, Time, std::less<>> MissingSince;
    // Empty, or the message of the brake that was pulled; while set, every plan is braked.
    std::string Frozen;
    // The run time of the last run that finished cleanly for this destination.
    Time LastOK;
};

// All key lists are sorted as byte strings.
struct plan {
    std::vector<const Listing::Entry*> copy;  // source entries to copy (in the source's listing)
    std::vector<std::string> mark;            // newly missing, to be marked with the run's time
    std::vector<std::string> unmark;          // marks to drop
    std::vector<std::string> del;             // marked objects whose waiting span is over ("delete")
    int64_t pending = 0;                      // missing objects that still wait
    std::string brake;                        // empty, or why marking and deletion are held back
    int64_t srcCount = 0;                     // entries of the source listing
    int64_t srcBytes = 0;                     // sum of their listed sizes
};

// Uses DeleteAfter, Now (already filled in), KeepForever and ExistenceOnly of opts. The plan's
// copy list points into src, which must outlive it.
plan makePlan(const Listing& src, const Listing& dst, const State& state, const Options& opts);
// A plan would point into a listing gone at the end of the call.
plan makePlan(const Listing&& src, const Listing& dst, const State& state, const Options& opts) = delete;

}  // namespace sw::mirror

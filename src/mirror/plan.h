// The copy decision for one destination: what to copy, which vanished objects to mark, which
// marks to drop, what to delete and whether to pull the brake. Planning only reads the state;
// the run carries the plan out and updates the state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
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

// A source entry whose key the destination holds in another size or time: copying it replaces
// the destination's copy, of this size.
struct Earlier {
    const Listing::Entry* obj;
    int64_t size;
};

// All key lists are sorted as byte strings.
struct plan {
    std::vector<const Listing::Entry*> copy;  // source entries to copy (in the source's listing)
    std::vector<Earlier> replace;             // the entries of copy that replace a copy, by key
    std::vector<std::string> mark;            // newly missing, to be marked with the run's time
    std::vector<std::string> unmark;          // marks to drop
    std::vector<std::string> del;             // marked objects whose waiting span is over ("delete")
    int64_t pending = 0;                      // missing objects that still wait
    std::string brake;                        // empty, or why marking and deletion are held back
    int64_t srcCount = 0;                     // entries of the source listing
    int64_t srcBytes = 0;                     // sum of their listed sizes
    int64_t dstCount = 0;                     // entries of the destination's listing
};

// Plans one destination from its listing taken page by page, so that the listing is never held
// whole: what a page's entries decide is kept in a byte per source entry, and only the
// destination's keys the source does not list are kept as keys. Uses DeleteAfter, Now (already
// filled in), KeepForever and ExistenceOnly of opts. The plan's copy list points into src; src
// and state must outlive the planner and the plan.
class Planner {
public:
    Planner(const Listing& src, const State& state, const Options& opts);
    Planner(const Listing&& src, const State& state, const Options& opts) = delete;
    Planner(const Listing& src, const State&& state, const Options& opts) = delete;
    // The destination's next entries, in its listed order; a key listed twice is judged by its
    // later entry.
    void add(const Listing& page);
    plan finish();

private:
    // Where key is or would be among the source's entries by key; pages that come in key order
    // (a bucket's, a folder's) cost a step forward, not a search.
    size_t lowerBound(std::string_view key);
    const Listing::Entry& srcAt(size_t i) const { return pos_.empty() ? src_[i] : src_[pos_[i]]; }
    // The steps of finish, in their order.
    void countSource(plan& p) const;
    void listCopies(plan& p);                       // copy and replace
    std::vector<std::string> sortMissing(plan& p);  // pending and del; the keys to mark
    void listUnmarks(plan& p);
    std::string brakeFor(int64_t missing) const;  // empty: no brake

    const Listing& src_;
    const State& state_;
    const Options& opts_;
    std::vector<uint32_t> pos_;                      // src by key, when it is not listed in that order
    std::vector<uint8_t> judged_;                    // per source entry by key: unseen, current or stale
    std::vector<std::string> notInSrc_;              // destination keys the source does not list
    std::vector<std::string_view> seenMarked_;       // marked keys the destination lists (views of state)
    std::vector<std::string> unmark_;                // marked keys listed by both
    std::vector<std::pair<size_t, int64_t>> stale_;  // source positions by key judged stale, the copy's size
    int64_t dstCount_ = 0;
    size_t cursor_ = 0;  // where the last key was found
};

// The plan for a destination whose whole listing is at hand.
plan makePlan(const Listing& src, const Listing& dst, const State& state, const Options& opts);
// A plan would point into a listing gone at the end of the call.
plan makePlan(const Listing&& src, const Listing& dst, const State& state, const Options& opts) = delete;

}  // namespace sw::mirror

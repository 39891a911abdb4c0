#include "mirror/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mirror/sync.h"

namespace sw::mirror {

namespace {

// What the destination's entries say of a source entry.
enum : uint8_t { unseen = 0, current = 1, stale = 2 };

}  // namespace

Planner::Planner(const Listing& src, const State& state, const Options& opts)
    : src_(src), state_(state), opts_(opts), judged_(src.size(), unseen) {
    // A listing out of key order costs four bytes an entry for the order, where an index by
    // key would take a hundred and more.
    if (!src.sortedByKey()) {
        pos_.resize(src.size());
        for (size_t i = 0; i < pos_.size(); i++) pos_[i] = uint32_t(i);
        std::stable_sort(pos_.begin(), pos_.end(), [&](uint32_t a, uint32_t b) { return src[a].key() < src[b].key(); });
    }
}

size_t Planner::lowerBound(std::string_view key) {
    const size_t n = src_.size();
    size_t lo = 0, hi = n;
    if (cursor_ > 0 && !(srcAt(cursor_ - 1).key() < key)) {
        hi = cursor_;  // behind the last key: a search of what lies before it
    } else {
        // Every entry before lo orders before key; strides that double find the end of the range.
        lo = cursor_;
        size_t step = 1;
        for (hi = lo; hi < n && srcAt(hi).key() < key; step *= 2) {
            lo = hi + 1;
            hi = lo + step;
        }
        hi = std::min(hi, n);
    }
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (srcAt(mid).key() < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return cursor_ = lo;
}

void Planner::add(const Listing& page) {
    for (const Listing::Entry& d : page) {
        dstCount_++;
        const std::string_view key = d.key();
        const auto marked = state_.MissingSince.find(key);
        if (marked != state_.MissingSince.end()) seenMarked_.push_back(marked->first);
        size_t i = lowerBound(key);
        if (i == src_.size() || srcAt(i).key() != key) {
            notInSrc_.emplace_back(key);
            continue;
        }
        if (marked != state_.MissingSince.end()) unmark_.emplace_back(key);
        for (; i < src_.size() && srcAt(i).key() == key; i++) {
            const Listing::Entry& s = srcAt(i);
            const bool need = !opts_.ExistenceOnly && (s.size() != d.size() || s.modified() > d.modified());
            judged_[i] = need ? stale : current;
            if (need) stale_.emplace_back(i, d.size());
        }
    }
}

namespace {

// A key the destination lists twice is judged once: it must not be deleted or counted towards
// the brake twice.
template <class T>
void sortUnique(std::vector<T>& v) {
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
}

}  // namespace

void Planner::countSource(plan& p) const {
    p.srcCount = static_cast<int64_t>(src_.size());
    for (const Listing::Entry& o : src_) p.srcBytes += o.size();
    p.dstCount = dstCount_;
}

void Planner::listCopies(plan& p) {
    // By key, a key's entries in the source's order.
    for (size_t i = 0; i < src_.size(); i++)
        if (judged_[i] != current) p.copy.push_back(&srcAt(i));
    // A key the destination lists twice replaces the copy it listed last; stable, as listed.
    std::stable_sort(stale_.begin(), stale_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (size_t j = 0; j < stale_.size(); j++) {
        if (j + 1 < stale_.size() && stale_[j + 1].first == stale_[j].first) continue;
        if (judged_[stale_[j].first] == stale) p.replace.push_back({&srcAt(stale_[j].first), stale_[j].second});
    }
    std::vector<std::pair<size_t, int64_t>>().swap(stale_);
    std::vector<uint8_t>().swap(judged_);
}

std::vector<std::string> Planner::sortMissing(plan& p) {
    sortUnique(notInSrc_);
    std::vector<std::string> missing;
    for (std::string& key : notInSrc_) {
        auto marked = state_.MissingSince.find(key);
        if (marked == state_.MissingSince.end()) {
            missing.push_back(std::move(key));
        } else if (opts_.Now - marked->second < opts_.DeleteAfter) {
            p.pending++;
        } else {
            p.del.push_back(std::move(key));
        }
    }
    std::vector<std::string>().swap(notInSrc_);
    return missing;
}

void Planner::listUnmarks(plan& p) {
    sortUnique(seenMarked_);
    p.unmark = std::move(unmark_);
    // Marks of objects the destination no longer lists.
    for (const auto& [key, since] : state_.MissingSince)
        if (!std::binary_search(seenMarked_.begin(), seenMarked_.end(), std::string_view(key))) p.unmark.push_back(key);
    sortUnique(p.unmark);
}

std::string Planner::brakeFor(int64_t missing) const {
    if (!state_.Frozen.empty()) return state_.Frozen;
    if (src_.empty() && dstCount_ > 0) return fmt::format("источник пуст, а в зеркале {} объектов", dstCount_);
    if (missing >= 20 && static_cast<double>(missing) > 0.1 * static_cast<double>(dstCount_))
        return fmt::format("из источника разом пропало {} объектов из {}", missing, dstCount_);
    return {};
}

plan Planner::finish() {
    plan p;
    countSource(p);
    listCopies(p);
    std::vector<std::string> missing = sortMissing(p);
    listUnmarks(p);
    if (opts_.KeepForever) {
        p.unmark.clear();
        p.del.clear();
        p.pending = 0;
        return p;
    }
    p.brake = brakeFor(static_cast<int64_t>(missing.size()));
    if (!p.brake.empty()) {
        p.del.clear();
        p.pending = 0;
    } else {
        p.pending += static_cast<int64_t>(missing.size());
        p.mark = std::move(missing);
    }
    return p;
}

plan makePlan(const Listing& src, const Listing& dst, const State& state, const Options& opts) {
    Planner planner(src, state, opts);
    planner.add(dst);
    return planner.finish();
}

}  // namespace sw::mirror

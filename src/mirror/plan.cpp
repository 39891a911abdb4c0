#include "mirror/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "mirror/sync.h"

namespace sw::mirror {

namespace {

// A listing's entries ordered by key, entries of one key in their listed order. A listing that
// comes sorted (the bucket's, the folder's, one the run sorted) is walked as it is; any other
// costs four bytes an entry for the order, where an index by key would take a hundred and more.
class byKey {
public:
    explicit byKey(const Listing& l) : l_(l) {
        if (l.sortedByKey()) return;
        pos_.resize(l.size());
        for (size_t i = 0; i < pos_.size(); i++) pos_[i] = uint32_t(i);
        std::stable_sort(pos_.begin(), pos_.end(), [&](uint32_t a, uint32_t b) { return l[a].key() < l[b].key(); });
    }
    size_t size() const { return l_.size(); }
    const Listing::Entry& operator[](size_t i) const { return pos_.empty() ? l_[i] : l_[pos_[i]]; }

private:
    const Listing& l_;
    std::vector<uint32_t> pos_;  // empty when the listing is in order
};

}  // namespace

plan makePlan(const Listing& src, const Listing& dst, const State& state, const Options& opts) {
    plan p;
    p.srcCount = static_cast<int64_t>(src.size());
    for (const Listing::Entry& o : src) p.srcBytes += o.size();

    const byKey srcAt(src), dstAt(dst);

    // Walked by key, the entries to copy come out in key order, a key's entries in the
    // source's order. A key listed twice by the destination is judged by its later entry.
    for (size_t a = 0, j = 0; a < srcAt.size();) {
        const std::string_view key = srcAt[a].key();
        while (j < dstAt.size() && dstAt[j].key() < key) j++;
        const Listing::Entry* d = nullptr;
        for (size_t k = j; k < dstAt.size() && dstAt[k].key() == key; k++) d = &dstAt[k];
        for (; a < srcAt.size() && srcAt[a].key() == key; a++) {
            const Listing::Entry& s = srcAt[a];
            bool need;
            if (d == nullptr) {
                need = true;
            } else if (opts.ExistenceOnly) {
                need = false;
            } else if (s.size() != d->size()) {
                need = true;
            } else {
                need = s.modified() > d->modified();
            }
            if (need) p.copy.push_back(&s);
        }
    }

    std::vector<std::string> missing;
    // A key the destination lists twice is judged once: it must not be deleted or counted
    // towards the brake twice.
    for (size_t b = 0, i = 0; b < dstAt.size();) {
        const std::string_view key = dstAt[b].key();
        while (b < dstAt.size() && dstAt[b].key() == key) b++;
        while (i < srcAt.size() && srcAt[i].key() < key) i++;
        const bool inSource = i < srcAt.size() && srcAt[i].key() == key;
        auto marked = state.MissingSince.find(key);
        if (inSource) {
            if (marked != state.MissingSince.end()) p.unmark.emplace_back(key);
        } else if (marked == state.MissingSince.end()) {
            missing.emplace_back(key);
        } else if (opts.Now - marked->second < opts.DeleteAfter) {
            p.pending++;
        } else {
            p.del.emplace_back(key);
        }
    }
    // Marks of objects the destination no longer lists.
    {
        size_t b = 0;
        for (const auto& [key, since] : state.MissingSince) {
            while (b < dstAt.size() && dstAt[b].key() < key) b++;
            if (b == dstAt.size() || dstAt[b].key() != key) p.unmark.emplace_back(key);
        }
    }
    std::sort(missing.begin(), missing.end());
    std::sort(p.del.begin(), p.del.end());
    std::sort(p.unmark.begin(), p.unmark.end());

    if (opts.KeepForever) {
        p.unmark.clear();
        p.del.clear();
        p.pending = 0;
        return p;
    }

    const auto dstCount = static_cast<int64_t>(dst.size());
    const auto missingCount = static_cast<int64_t>(missing.size());
    if (!state.Frozen.empty()) {
        p.brake = state.Frozen;
    } else if (src.empty() && !dst.empty()) {
        p.brake = fmt::format("источник пуст, а в зеркале {} объектов", dstCount);
    } else if (missingCount >= 20 && static_cast<double>(missingCount) > 0.1 * static_cast<double>(dstCount)) {
        p.brake = fmt::format("из источника разом пропало {} объектов из {}", missingCount, dstCount);
    }

    if (!p.brake.empty()) {
        p.del.clear();
        p.pending = 0;
    } else {
        p.pending += missingCount;
        p.mark = std::move(missing);
    }
    return p;
}

}  // namespace sw::mirror

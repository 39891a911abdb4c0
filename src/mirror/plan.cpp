#include "mirror/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "mirror/sync.h"

namespace sw::mirror {

namespace {

// Positions of list's entries ordered by key, entries of one key in their listed order. Four
// bytes an entry where an index by key would take a hundred and more; a listing that comes
// sorted (the bucket's, the folder's) costs one pass.
std::vector<uint32_t> byKey(const std::vector<Object>& list) {
    std::vector<uint32_t> pos(list.size());
    for (size_t i = 0; i < pos.size(); i++) pos[i] = uint32_t(i);
    auto less = [&](uint32_t a, uint32_t b) { return list[a].Key < list[b].Key; };
    if (!std::is_sorted(pos.begin(), pos.end(), less)) std::stable_sort(pos.begin(), pos.end(), less);
    return pos;
}

}  // namespace

plan makePlan(const std::vector<Object>& src, const std::vector<Object>& dst, const State& state, const Options& opts) {
    plan p;
    p.srcCount = static_cast<int64_t>(src.size());
    for (const Object& o : src) p.srcBytes += o.Size;

    const std::vector<uint32_t> srcPos = byKey(src), dstPos = byKey(dst);

    // Walked by key, the entries to copy come out in key order, a key's entries in the
    // source's order. A key listed twice by the destination is judged by its later entry.
    for (size_t a = 0, j = 0; a < srcPos.size();) {
        const std::string& key = src[srcPos[a]].Key;
        while (j < dstPos.size() && dst[dstPos[j]].Key < key) j++;
        const Object* d = nullptr;
        for (size_t k = j; k < dstPos.size() && dst[dstPos[k]].Key == key; k++) d = &dst[dstPos[k]];
        for (; a < srcPos.size() && src[srcPos[a]].Key == key; a++) {
            const Object& s = src[srcPos[a]];
            bool need;
            if (d == nullptr) {
                need = true;
            } else if (opts.ExistenceOnly) {
                need = false;
            } else if (s.Size != d->Size) {
                need = true;
            } else {
                need = s.LastModified > d->LastModified;
            }
            if (need) p.copy.push_back(&s);
        }
    }

    std::vector<std::string> missing;
    // A key the destination lists twice is judged once: it must not be deleted or counted
    // towards the brake twice.
    for (size_t b = 0, i = 0; b < dstPos.size();) {
        const std::string& key = dst[dstPos[b]].Key;
        while (b < dstPos.size() && dst[dstPos[b]].Key == key) b++;
        while (i < srcPos.size() && src[srcPos[i]].Key < key) i++;
        const bool inSource = i < srcPos.size() && src[srcPos[i]].Key == key;
        auto marked = state.MissingSince.find(key);
        if (inSource) {
            if (marked != state.MissingSince.end()) p.unmark.push_back(key);
        } else if (marked == state.MissingSince.end()) {
            missing.push_back(key);
        } else if (opts.Now - marked->second < opts.DeleteAfter) {
            p.pending++;
        } else {
            p.del.push_back(key);
        }
    }
    // Marks of objects the destination no longer lists.
    {
        size_t b = 0;
        for (const auto& [key, since] : state.MissingSince) {
            while (b < dstPos.size() && dst[dstPos[b]].Key < key) b++;
            if (b == dstPos.size() || dst[dstPos[b]].Key != key) p.unmark.push_back(key);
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

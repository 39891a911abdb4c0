#include "mirror/plan.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "mirror/sync.h"

namespace sw::mirror {

namespace {

// Key -> entry; a key listed twice keeps its later entry.
std::unordered_map<std::string_view, const Object*> indexByKey(const std::vector<Object>& list) {
    std::unordered_map<std::string_view, const Object*> idx;
    idx.reserve(list.size());
    for (const Object& o : list) idx[o.Key] = &o;
    return idx;
}

}  // namespace

plan makePlan(const std::vector<Object>& src, const std::vector<Object>& dst, const State& state, const Options& opts) {
    plan p;
    p.srcCount = static_cast<int64_t>(src.size());
    for (const Object& o : src) p.srcBytes += o.Size;

    auto srcIdx = indexByKey(src);
    auto dstIdx = indexByKey(dst);

    for (const Object& s : src) {
        auto it = dstIdx.find(s.Key);
        bool need;
        if (it == dstIdx.end()) {
            need = true;
        } else if (opts.ExistenceOnly) {
            need = false;
        } else if (s.Size != it->second->Size) {
            need = true;
        } else {
            need = s.LastModified > it->second->LastModified;
        }
        if (need) p.copy.push_back(s);
    }
    std::stable_sort(p.copy.begin(), p.copy.end(), [](const Object& a, const Object& b) { return a.Key < b.Key; });

    std::vector<std::string> missing;
    // A key the destination lists twice is judged once: it must not be deleted or counted
    // towards the brake twice.
    std::unordered_set<std::string_view> seen;
    seen.reserve(dst.size());
    for (const Object& d : dst) {
        if (!seen.insert(d.Key).second) continue;
        auto marked = state.MissingSince.find(d.Key);
        if (srcIdx.contains(d.Key)) {
            if (marked != state.MissingSince.end()) p.unmark.push_back(d.Key);
        } else if (marked == state.MissingSince.end()) {
            missing.push_back(d.Key);
        } else if (opts.Now - marked->second < opts.DeleteAfter) {
            p.pending++;
        } else {
            p.del.push_back(d.Key);
        }
    }
    for (const auto& [key, since] : state.MissingSince) {
        if (!dstIdx.contains(key)) p.unmark.push_back(key);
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

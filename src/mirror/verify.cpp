#include "mirror/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "core/clock.h"
#include "core/workers.h"
#include "mirror/checked.h"
#include "mirror/sync.h"

namespace sw::mirror {

namespace {

enum class Verdict {
    Pending,  // waits for a digest
    Equal,
    Agree,
    Differs,
    Missing,
    NoSourceMD5,
    Multipart,
    NoDigest,
    BadSizes,
    Unchecked,
};

// One object at one destination.
struct Cell {
    const Listing::Entry* held = nullptr;  // the destination's listing entry; null when absent
    Verdict v = Verdict::Pending;
    bool hash = false;                  // the destination hashes its copy
    bool kept = false;                  // the destination is asked for the MD5 it kept
    std::optional<std::string> digest;  // the copy's MD5 (lowercase hex), once known
};

}  // namespace

// A bare tag only (no quotes): the listings hand their ETags over without them.
bool isMD5(std::string_view tag) { return tag.size() == 32 && !md5OfETag(tag).empty(); }

bool isMultipartTag(std::string_view tag) {
    if (tag.size() < 34 || tag[32] != '-') return false;
    std::string_view parts = tag.substr(33);
    return isMD5(tag.substr(0, 32)) &&
           std::all_of(parts.begin(), parts.end(), [](char c) { return c >= '0' && c <= '9'; });
}

CheckOutcome CheckAll(Source& src, std::span<Dest* const> dests, const CheckOptions& opts) {
    CheckOutcome out;
    auto listed = src.List(opts.Prefix);
    if (!listed) {
        out.sourceError = wrapf(listed.error(), "список источника: {}", listed.error());
        return out;
    }
    Listing& objs = *listed;
    objs.sortByKey();

    const size_t n = dests.size();
    out.results.resize(n);
    out.errors.resize(n);
    std::vector<size_t> live;  // destinations whose listing worked
    std::vector<Listing> stored(n);
    std::vector<std::unordered_map<std::string_view, const Listing::Entry*>> index(n);
    std::vector<Digester*> hashers(n);
    std::vector<KeptDigest*> keepers(n);
    for (size_t i = 0; i < n; i++) {
        auto l = dests[i]->List(opts.Prefix);
        if (!l) {
            out.errors[i] = wrapf(l.error(), "список зеркала: {}", l.error());
            continue;
        }
        stored[i] = std::move(*l);
        for (const Listing::Entry& o : stored[i]) index[i][o.key()] = &o;
        hashers[i] = dynamic_cast<Digester*>(dests[i]);
        keepers[i] = dynamic_cast<KeptDigest*>(dests[i]);
        live.push_back(i);
        CheckTally t;
        t.SourceObjects = static_cast<int64_t>(objs.size());
        for (const Listing::Entry& o : objs) t.SourceBytes += o.size();
        out.results[i] = std::move(t);
    }
    if (live.empty()) return out;

    // cells[k * n + i]: object k at destination i.
    std::vector<Cell> cells(objs.size() * n);
    auto cell = [&](size_t k, size_t i) -> Cell& { return cells[k * n + i]; };

    // Sizes first: they decide whether the listed sizes can be trusted at all.
    int64_t compared = 0, differ = 0, larger = 0, smaller = 0;
    for (size_t k = 0; k < objs.size(); k++) {
        for (size_t i : live) {
            auto f = index[i].find(objs[k].key());
            if (f == index[i].end()) {
                cell(k, i).v = Verdict::Missing;
                continue;
            }
            cell(k, i).held = f->second;
            compared++;
            if (f->second->size() != objs[k].size()) {
                differ++;
                (f->second->size() > objs[k].size() ? larger : smaller)++;
            }
        }
    }
    // A server whose listed sizes are wrong would otherwise turn every copy into a difference,
    // and copying again could never mend it. Copies damaged one by one are a minority, or at
    // least not all off in the same direction.
    const bool sizesTrusted =
        !(opts.SizesProve && compared >= 3 && differ * 2 > compared && (larger == 0 || smaller == 0));
    out.badSizes = !sizesTrusted;
    if (out.badSizes && opts.BadSizes) opts.BadSizes(differ, compared);

    for (size_t k = 0; k < objs.size(); k++) {
        const Listing::Entry& o = objs[k];
        const bool srcMD5 = isMD5(o.etag().str());
        size_t canCompare = 0;  // destinations that can give a digest of their copy
        for (size_t i : live) {
            Cell& c = cell(k, i);
            if (!c.held) continue;
            if (sizesTrusted && c.held->size() != o.size()) {
                c.v = Verdict::Differs;
                continue;
            }
            if (hashers[i]) {
                canCompare++;
            } else if (isMD5(c.held->etag().str())) {
                c.digest = md5OfETag(c.held->etag());
                canCompare++;
            }
            if (srcMD5) {
                if (hashers[i]) {
                    c.hash = true;
                } else if (c.digest) {
                    c.v = *c.digest == md5OfETag(o.etag()) ? Verdict::Equal : Verdict::Differs;
                } else if (isMultipartTag(c.held->etag().str())) {
                    if (keepers[i])
                        c.kept = true;
                    else
                        c.v = Verdict::Multipart;
                } else {
                    c.v = Verdict::NoDigest;
                }
            } else if (opts.SizesProve) {
                c.v = sizesTrusted ? Verdict::Equal : Verdict::BadSizes;
            } else {
                c.v = Verdict::NoSourceMD5;
            }
        }
        // Without the source's digest the copies can still be compared with each other.
        if (!srcMD5 && canCompare >= 2) {
            for (size_t i : live)
                if (cell(k, i).held && cell(k, i).v != Verdict::Differs && hashers[i]) cell(k, i).hash = true;
        }
    }

    // Hash what must be hashed, several objects at once: the check is as fast as the drive.
    const auto total = static_cast<int64_t>(objs.size());
    int64_t totalBytes = 0;
    for (const Listing::Entry& o : objs) totalBytes += o.size();
    std::mutex mu;  // guards the counters below and Progress
    int64_t done = 0, doneBytes = 0;
    std::atomic<bool> stopped{false};
    forEachIndex(objs.size(), opts.HashWorkers < 1 ? 8 : opts.HashWorkers, [&](size_t k) {
        const Listing::Entry& o = objs[k];
        if (!stopped && opts.Stop && opts.Stop()) stopped = true;
        for (size_t i : live) {
            Cell& c = cell(k, i);
            if (c.kept) {
                if (stopped) {
                    c.v = Verdict::Unchecked;
                    continue;
                }
                // Judged below as a digest read back; without one the copy stays unproven.
                auto d = keepers[i]->KeptMD5(o.key());
                if (d && !d->empty()) {
                    c.digest = md5OfETag(*d);
                    c.hash = true;
                } else {
                    c.v = Verdict::Multipart;
                }
                continue;
            }
            if (!c.hash) continue;
            if (stopped) {
                c.v = Verdict::Unchecked;
                continue;
            }
            auto d = hashers[i]->MD5(o.key());
            if (d)
                c.digest = md5OfETag(*d);
            else
                c.v = Verdict::Differs;  // a copy that cannot be read back is no copy: write it again
        }
        // Judge the object now that its digests are known.
        const bool srcMD5 = isMD5(o.etag().str());
        std::vector<Cell*> comparable;
        for (size_t i : live) {
            Cell& c = cell(k, i);
            if (!c.held || c.v == Verdict::Differs || c.v == Verdict::Unchecked) continue;
            if (srcMD5 && c.hash) c.v = c.digest == md5OfETag(o.etag()) ? Verdict::Equal : Verdict::Differs;
            if (c.digest) comparable.push_back(&c);
        }
        if (!srcMD5 && comparable.size() >= 2) {
            const bool same = std::all_of(comparable.begin(), comparable.end(),
                                          [&](const Cell* c) { return c->digest == comparable[0]->digest; });
            for (Cell* c : comparable) {
                // Which of two differing copies is right cannot be told: both are written again.
                if (!same)
                    c->v = Verdict::Differs;
                else if (c->v != Verdict::Equal)
                    c->v = Verdict::Agree;
            }
        }
        std::lock_guard lock(mu);
        done++;
        doneBytes += o.size();
        if (opts.Progress) opts.Progress(done, total, doneBytes, totalBytes);
    });

    // What to copy again, and where.
    struct Mend {
        size_t k;
        std::vector<size_t> to;  // destination positions
    };
    std::vector<Mend> mends;
    int64_t mendBytes = 0;
    for (size_t k = 0; k < objs.size(); k++) {
        Mend m{k, {}};
        for (size_t i : live) {
            Cell& c = cell(k, i);
            if (c.v != Verdict::Missing && c.v != Verdict::Differs) continue;
            if (SizeLimit(*dests[i]).exceeded(objs[k].size())) {
                out.results[i]->TooBig.emplace_back(objs[k].key());
                c.v = Verdict::Pending;  // counted as too big, nothing else
                continue;
            }
            if (opts.DryRun) {
                auto& list = c.v == Verdict::Missing ? out.results[i]->Added : out.results[i]->Mended;
                list.emplace_back(objs[k].key());
                continue;
            }
            m.to.push_back(i);
        }
        if (!m.to.empty()) {
            mendBytes += objs[k].size();
            mends.push_back(std::move(m));
        }
    }

    for (size_t k = 0; k < objs.size(); k++) {
        for (size_t i : live) {
            CheckTally& t = *out.results[i];
            switch (cell(k, i).v) {
                case Verdict::Equal:
                    t.Equal++;
                    break;
                case Verdict::Agree:
                    t.Agree++;
                    break;
                case Verdict::NoSourceMD5:
                    t.NoSourceMD5++;
                    break;
                case Verdict::Multipart:
                    t.Multipart++;
                    break;
                case Verdict::NoDigest:
                    t.NoDigest++;
                    break;
                case Verdict::BadSizes:
                    t.BadSizes++;
                    break;
                case Verdict::Unchecked:
                    t.Unchecked++;
                    break;
                default:
                    break;
            }
        }
    }
    if (mends.empty()) return out;

    if (opts.Mending) opts.Mending(static_cast<int64_t>(mends.size()), mendBytes);
    std::vector<Toucher*> touchers(n);
    std::vector<Keeper*> earlierKeepers(n);
    for (size_t i = 0; i < n; i++) {
        touchers[i] = dynamic_cast<Toucher*>(dests[i]);
        earlierKeepers[i] = dynamic_cast<Keeper*>(dests[i]);
    }
    const Time now = opts.Now.isZero() ? realClock().Now() : opts.Now;
    auto* refusing = dynamic_cast<Refusing*>(&src);
    const auto mendTotal = static_cast<int64_t>(mends.size());
    done = 0;
    doneBytes = 0;
    forEachIndex(mends.size(), opts.Workers < 1 ? 8 : opts.Workers, [&](size_t j) {
        const Mend& m = mends[j];
        const Listing::Entry& o = objs[m.k];
        // A copy that differs may be the good one: it is kept before it is replaced, and where
        // it cannot be kept it stays as it is.
        std::vector<size_t> to;
        for (size_t i : m.to) {
            const Cell& c = cell(m.k, i);
            // A source that refuses to open writes nothing, so nothing is kept either.
            if (c.v != Verdict::Differs || !earlierKeepers[i] || (refusing && refusing->RefusesOpen())) {
                to.push_back(i);
                continue;
            }
            auto k = earlierKeepers[i]->KeepEarlier(o.key(), c.held->size(), now);
            if (!k) {
                std::lock_guard lock(mu);
                out.results[i]->Errors.push_back(
                    wrapf(k.error(), "{}: прежняя версия не сохранилась, копия не заменена: {}", o.key(), k.error()));
                continue;
            }
            if (k->kept) {
                std::lock_guard lock(mu);
                out.results[i]->Kept++;
                out.results[i]->KeptBytes += k->bytes;
            }
            to.push_back(i);
        }
        std::vector<Dest*> ds;
        for (size_t i : to) ds.push_back(dests[i]);
        auto errs = ds.empty() ? std::vector<std::optional<Error>>() : copyOne(src, ds, opts.ExistenceOnly, o);
        std::lock_guard lock(mu);
        for (size_t x = 0; x < to.size(); x++) {
            const size_t i = to[x];
            touchCopied(touchers[i], o, errs[x]);
            CheckTally& t = *out.results[i];
            if (errs[x])
                t.Errors.push_back(std::move(*errs[x]));
            else
                (cell(m.k, i).v == Verdict::Missing ? t.Added : t.Mended).emplace_back(o.key());
        }
        done++;
        doneBytes += o.size();
        if (opts.Progress) opts.Progress(done, mendTotal, doneBytes, mendBytes);
    });
    for (size_t i : live) {
        std::sort(out.results[i]->Mended.begin(), out.results[i]->Mended.end());
        std::sort(out.results[i]->Added.begin(), out.results[i]->Added.end());
        if (earlierKeepers[i] && out.results[i]->Kept > 0)
            out.results[i]->KeptWhere = earlierKeepers[i]->KeptWhere(now);
    }
    return out;
}

}  // namespace sw::mirror

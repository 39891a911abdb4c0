#include "mirror/verify.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "core/clock.h"
#include "core/mutex.h"
#include "core/workers.h"
#include "mirror/checked.h"
#include "mirror/sync.h"

namespace sw::mirror {

namespace {

enum class verdict {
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
struct matrixCell {
    const Listing::Entry* held = nullptr;  // the destination's listing entry; null when absent
    verdict v = verdict::Pending;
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

namespace {

// The MD5 a listed tag stands for when it is just that; empty otherwise.
std::string bareMD5(const TagView& tag) {
    const std::string text = tag.str();
    return isMD5(text) ? md5OfETag(text) : std::string();
}

// What the check asks of a destination beyond the contract, looked up once.
struct destAt {
    explicit destAt(Dest& d)
        : hasher(dynamic_cast<Digester*>(&d)),
          keptMD5(dynamic_cast<KeptDigest*>(&d)),
          earlier(dynamic_cast<Keeper*>(&d)),
          toucher(dynamic_cast<Toucher*>(&d)),
          limit(d) {}
    Digester* hasher;
    KeptDigest* keptMD5;
    Keeper* earlier;
    Toucher* toucher;
    SizeLimit limit;
};

// What to copy again, and where.
struct mend {
    size_t k;
    std::vector<size_t> to;  // destination positions
};

// One check: an objects × destinations matrix of cells, filled from the listings, then from the
// digests, then judged, counted and mended.
class checkRun {
public:
    checkRun(Source& src, std::span<Dest* const> dests, const CheckOptions& opts, const Listing& objs,
             CheckOutcome& out)
        : src_(src),
          dests_(dests),
          opts_(opts),
          objs_(objs),
          n_(dests.size()),
          out_(out),
          refusing_(dynamic_cast<Refusing*>(&src)),
          results_(out.results) {
        for (Dest* d : dests) at_.emplace_back(*d);
        for (const Listing::Entry& o : objs) totalBytes_ += o.size();
    }

    // Lists every destination; false when none could be listed.
    bool listDests() EXCLUDES(mu_);
    // Sizes first: they decide whether the listed sizes can be trusted at all.
    void compareSizes();
    // Every verdict the listings can give; marks the copies that need a digest.
    void judgeListings();
    // Hashes what must be hashed, several objects at once: the check is as fast as the drive.
    void hashAll() EXCLUDES(mu_);
    // What to copy again, and where; the copies that are too big or only counted in a dry run
    // are reported here.
    std::vector<mend> findMends() EXCLUDES(mu_);
    void count() EXCLUDES(mu_);
    void mendAll(const std::vector<mend>& mends) EXCLUDES(mu_);

private:
    matrixCell& cell(size_t k, size_t i) { return cells_[k * n_ + i]; }
    // One object's cells from the listings; how many destinations can give a digest of it.
    size_t judgeListed(size_t k, const std::string& want);
    void hashOne(size_t k, bool stopped) EXCLUDES(mu_);
    void judgeDigests(size_t k);
    // The destinations of m whose copy may be replaced: a differing copy is kept first.
    std::vector<size_t> keepEarlier(const mend& m, Time now) EXCLUDES(mu_);
    void mendOne(const mend& m, Time now, int64_t total, int64_t bytes) EXCLUDES(mu_);
    // One more object done; reports progress against total.
    void progress(int64_t size, int64_t total, int64_t totalBytes) REQUIRES(mu_);

    Source& src_;
    std::span<Dest* const> dests_;
    const CheckOptions& opts_;
    const Listing& objs_;
    const size_t n_;
    CheckOutcome& out_;
    std::vector<destAt> at_;
    Refusing* refusing_;
    std::vector<size_t> live_;       // destinations whose listing worked
    std::vector<Listing> stored_;    // their listings
    std::vector<matrixCell> cells_;  // cells_[k * n_ + i]: object k at destination i
    bool sizesTrusted_ = true;
    int64_t totalBytes_ = 0;

    Mutex mu_;  // guards the results and the progress counters while the workers run
    std::vector<std::optional<CheckTally>>& results_ GUARDED_BY(mu_);
    int64_t done_ GUARDED_BY(mu_) = 0;
    int64_t doneBytes_ GUARDED_BY(mu_) = 0;
};

bool checkRun::listDests() {
    stored_.resize(n_);
    cells_.resize(objs_.size() * n_);
    for (size_t i = 0; i < n_; i++) {
        auto l = dests_[i]->List(opts_.Prefix);
        if (!l) {
            out_.errors[i] = wrapf(l.error(), "список зеркала: {}", l.error());
            continue;
        }
        stored_[i] = std::move(*l);
        live_.push_back(i);
    }
    MutexLock lock(mu_);
    for (size_t i : live_) {
        CheckTally t;
        t.SourceObjects = static_cast<int64_t>(objs_.size());
        t.SourceBytes = totalBytes_;
        results_[i] = std::move(t);
    }
    return !live_.empty();
}

void checkRun::compareSizes() {
    int64_t compared = 0, differ = 0, larger = 0, smaller = 0;
    for (size_t i : live_) {
        std::unordered_map<std::string_view, const Listing::Entry*> index;
        for (const Listing::Entry& o : stored_[i]) index[o.key()] = &o;
        for (size_t k = 0; k < objs_.size(); k++) {
            auto f = index.find(objs_[k].key());
            if (f == index.end()) {
                cell(k, i).v = verdict::Missing;
                continue;
            }
            cell(k, i).held = f->second;
            compared++;
            if (f->second->size() != objs_[k].size()) {
                differ++;
                (f->second->size() > objs_[k].size() ? larger : smaller)++;
            }
        }
    }
    // A server whose listed sizes are wrong would otherwise turn every copy into a difference,
    // and copying again could never mend it. Copies damaged one by one are a minority, or at
    // least not all off in the same direction.
    sizesTrusted_ = !(opts_.SizesProve && compared >= 3 && differ * 2 > compared && (larger == 0 || smaller == 0));
    out_.badSizes = !sizesTrusted_;
    if (out_.badSizes && opts_.BadSizes) opts_.BadSizes(differ, compared);
}

size_t checkRun::judgeListed(size_t k, const std::string& want) {
    const Listing::Entry& o = objs_[k];
    size_t canCompare = 0;
    for (size_t i : live_) {
        matrixCell& c = cell(k, i);
        if (!c.held) continue;
        if (sizesTrusted_ && c.held->size() != o.size()) {
            c.v = verdict::Differs;
            continue;
        }
        const destAt& d = at_[i];
        if (d.hasher) {
            canCompare++;
        } else if (std::string held = bareMD5(c.held->etag()); !held.empty()) {
            c.digest = std::move(held);
            canCompare++;
        }
        if (!want.empty()) {
            if (d.hasher) {
                c.hash = true;
            } else if (c.digest) {
                c.v = *c.digest == want ? verdict::Equal : verdict::Differs;
            } else if (isMultipartTag(c.held->etag().str())) {
                if (d.keptMD5)
                    c.kept = true;
                else
                    c.v = verdict::Multipart;
            } else {
                c.v = verdict::NoDigest;
            }
        } else if (opts_.SizesProve) {
            c.v = sizesTrusted_ ? verdict::Equal : verdict::BadSizes;
        } else {
            c.v = verdict::NoSourceMD5;
        }
    }
    return canCompare;
}

void checkRun::judgeListings() {
    for (size_t k = 0; k < objs_.size(); k++) {
        const std::string want = bareMD5(objs_[k].etag());
        const size_t canCompare = judgeListed(k, want);
        // Without the source's digest the copies can still be compared with each other.
        if (want.empty() && canCompare >= 2) {
            for (size_t i : live_)
                if (cell(k, i).held && cell(k, i).v != verdict::Differs && at_[i].hasher) cell(k, i).hash = true;
        }
    }
}

void checkRun::hashOne(size_t k, bool stopped) {
    const Listing::Entry& o = objs_[k];
    for (size_t i : live_) {
        matrixCell& c = cell(k, i);
        if (!c.kept && !c.hash) continue;
        if (stopped) {
            c.v = verdict::Unchecked;
            continue;
        }
        if (c.kept) {
            // Judged below as a digest read back; without one the copy stays unproven.
            auto d = at_[i].keptMD5->KeptMD5(o.key());
            if (d && !d->empty()) {
                c.digest = md5OfETag(*d);
                c.hash = true;
            } else {
                c.v = verdict::Multipart;
            }
            continue;
        }
        auto d = at_[i].hasher->MD5(o.key());
        if (d)
            c.digest = md5OfETag(*d);
        else
            c.v = verdict::Differs;  // a copy that cannot be read back is no copy: write it again
    }
    judgeDigests(k);
    MutexLock lock(mu_);
    progress(o.size(), static_cast<int64_t>(objs_.size()), totalBytes_);
}

// Judges an object now that its digests are known.
void checkRun::judgeDigests(size_t k) {
    const std::string want = bareMD5(objs_[k].etag());
    std::vector<matrixCell*> comparable;
    for (size_t i : live_) {
        matrixCell& c = cell(k, i);
        if (!c.held || c.v == verdict::Differs || c.v == verdict::Unchecked) continue;
        if (!want.empty() && c.hash) c.v = c.digest == want ? verdict::Equal : verdict::Differs;
        if (c.digest) comparable.push_back(&c);
    }
    if (!want.empty() || comparable.size() < 2) return;
    const bool same = std::all_of(comparable.begin(), comparable.end(),
                                  [&](const matrixCell* c) { return c->digest == comparable[0]->digest; });
    for (matrixCell* c : comparable) {
        // Which of two differing copies is right cannot be told: both are written again.
        if (!same)
            c->v = verdict::Differs;
        else if (c->v != verdict::Equal)
            c->v = verdict::Agree;
    }
}

void checkRun::hashAll() {
    const size_t workers = static_cast<size_t>(opts_.HashWorkers < 1 ? 8 : opts_.HashWorkers);
    const size_t reached = forEachIndex(
        objs_.size(), workers, [&](size_t k) { hashOne(k, false); }, opts_.Stop);
    // Once the user asked to stop, what is left is counted as unchecked, and judged on what the
    // listings gave.
    for (size_t k = reached; k < objs_.size(); k++) hashOne(k, true);
}

std::vector<mend> checkRun::findMends() {
    std::vector<mend> mends;
    MutexLock lock(mu_);
    for (size_t k = 0; k < objs_.size(); k++) {
        const Listing::Entry& o = objs_[k];
        mend m{k, {}};
        for (size_t i : live_) {
            matrixCell& c = cell(k, i);
            if (c.v != verdict::Missing && c.v != verdict::Differs) continue;
            if (at_[i].limit.exceeded(o.size())) {
                results_[i]->TooBig.emplace_back(o.key());
                c.v = verdict::Pending;  // counted as too big, nothing else
                continue;
            }
            if (opts_.DryRun) {
                auto& list = c.v == verdict::Missing ? results_[i]->Added : results_[i]->Mended;
                list.emplace_back(o.key());
                continue;
            }
            m.to.push_back(i);
        }
        if (!m.to.empty()) mends.push_back(std::move(m));
    }
    return mends;
}

void checkRun::count() {
    MutexLock lock(mu_);
    for (size_t k = 0; k < objs_.size(); k++) {
        for (size_t i : live_) {
            CheckTally& t = *results_[i];
            switch (cell(k, i).v) {
                case verdict::Equal:
                    t.Equal++;
                    break;
                case verdict::Agree:
                    t.Agree++;
                    break;
                case verdict::NoSourceMD5:
                    t.NoSourceMD5++;
                    break;
                case verdict::Multipart:
                    t.Multipart++;
                    break;
                case verdict::NoDigest:
                    t.NoDigest++;
                    break;
                case verdict::BadSizes:
                    t.BadSizes++;
                    break;
                case verdict::Unchecked:
                    t.Unchecked++;
                    break;
                default:
                    break;
            }
        }
    }
}

std::vector<size_t> checkRun::keepEarlier(const mend& m, Time now) {
    const Listing::Entry& o = objs_[m.k];
    std::vector<size_t> to;
    for (size_t i : m.to) {
        const matrixCell& c = cell(m.k, i);
        // A source that refuses to open writes nothing, so nothing is kept either.
        if (c.v != verdict::Differs || !at_[i].earlier || (refusing_ && refusing_->RefusesOpen())) {
            to.push_back(i);
            continue;
        }
        auto k = at_[i].earlier->KeepEarlier(o.key(), c.held->size(), now);
        MutexLock lock(mu_);
        if (!k) {
            results_[i]->Errors.push_back(
                wrapf(k.error(), "{}: прежняя версия не сохранилась, копия не заменена: {}", o.key(), k.error()));
            continue;
        }
        if (k->kept) {
            results_[i]->Kept++;
            results_[i]->KeptBytes += k->bytes;
        }
        to.push_back(i);
    }
    return to;
}

void checkRun::mendOne(const mend& m, Time now, int64_t total, int64_t bytes) {
    const Listing::Entry& o = objs_[m.k];
    // A copy that differs may be the good one: it is kept before it is replaced, and where it
    // cannot be kept it stays as it is.
    const std::vector<size_t> to = keepEarlier(m, now);
    std::vector<Dest*> ds;
    for (size_t i : to) ds.push_back(dests_[i]);
    auto errs = ds.empty() ? std::vector<std::optional<Error>>() : copyOne(src_, ds, opts_.ExistenceOnly, o);
    MutexLock lock(mu_);
    for (size_t x = 0; x < to.size(); x++) {
        const size_t i = to[x];
        touchCopied(at_[i].toucher, o, errs[x]);
        CheckTally& t = *results_[i];
        if (errs[x])
            t.Errors.push_back(std::move(*errs[x]));
        else
            (cell(m.k, i).v == verdict::Missing ? t.Added : t.Mended).emplace_back(o.key());
    }
    progress(o.size(), total, bytes);
}

void checkRun::mendAll(const std::vector<mend>& mends) {
    int64_t bytes = 0;
    for (const mend& m : mends) bytes += objs_[m.k].size();
    const auto total = static_cast<int64_t>(mends.size());
    if (opts_.Mending) opts_.Mending(total, bytes);
    const Time now = opts_.Now.isZero() ? realClock().Now() : opts_.Now;
    {
        MutexLock lock(mu_);
        done_ = 0;
        doneBytes_ = 0;
    }
    const size_t workers = static_cast<size_t>(opts_.Workers < 1 ? 8 : opts_.Workers);
    forEachIndex(mends.size(), workers, [&](size_t j) { mendOne(mends[j], now, total, bytes); });
    MutexLock lock(mu_);
    for (size_t i : live_) {
        CheckTally& t = *results_[i];
        std::sort(t.Mended.begin(), t.Mended.end());
        std::sort(t.Added.begin(), t.Added.end());
        if (at_[i].earlier && t.Kept > 0) t.KeptWhere = at_[i].earlier->KeptWhere(now);
    }
}

void checkRun::progress(int64_t size, int64_t total, int64_t totalBytes) {
    done_++;
    doneBytes_ += size;
    if (opts_.Progress) opts_.Progress(done_, total, doneBytes_, totalBytes);
}

}  // namespace

CheckOutcome CheckAll(Source& src, std::span<Dest* const> dests, const CheckOptions& opts) {
    CheckOutcome out;
    auto listed = src.List(opts.Prefix);
    if (!listed) {
        out.sourceError = wrapf(listed.error(), "список источника: {}", listed.error());
        return out;
    }
    listed->sortByKey();
    out.results.resize(dests.size());
    out.errors.resize(dests.size());

    checkRun run(src, dests, opts, *listed, out);
    if (!run.listDests()) return out;
    run.compareSizes();
    run.judgeListings();
    run.hashAll();
    const std::vector<mend> mends = run.findMends();
    run.count();
    if (!mends.empty()) run.mendAll(mends);
    return out;
}

}  // namespace sw::mirror

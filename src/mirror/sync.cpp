#include "mirror/sync.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "core/queue.h"
#include "core/stream.h"
#include "core/thread.h"
#include "mirror/checked.h"
#include "mirror/lane.h"

namespace sw::mirror {

namespace {

// One object to copy and the positions of the destinations that need it, in destination order.
struct Need {
    Object obj;
    std::vector<size_t> dests;
};

// A worker's lanes, one for each destination after the first, made as objects need them.
class Lanes {
public:
    Lane& at(size_t i) {
        while (lanes_.size() <= i) lanes_.push_back(std::make_unique<Lane>());
        return *lanes_[i];
    }

private:
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// What one object's copy hands every destination besides its body.
struct PutArgs {
    int64_t size;
    std::string contentType;
    std::string md5;  // empty when the source listed none
};

// PutStream; PutStreamAt where the destination can give the object its time right away, and
// PutStreamMD5 where it can have the store check the body's MD5.
Status put(Dest& d, const Object& obj, Reader& body, const PutArgs& a) {
    if (!obj.LastModified.isZero()) {
        if (auto* timed = dynamic_cast<TimedPut*>(&d)) {
            return timed->PutStreamAt(obj.Key, body, a.size, a.contentType, obj.LastModified);
        }
    }
    if (!a.md5.empty()) {
        if (auto* checked = dynamic_cast<CheckedPut*>(&d)) {
            return checked->PutStreamMD5(obj.Key, body, a.size, a.contentType, a.md5);
        }
    }
    return d.PutStream(obj.Key, body, a.size, a.contentType);
}

// The first destination reads the object through this on the worker's own thread; every chunk
// it reads is handed on to the other destinations' lanes. So the first destination needs no
// thread and no buffer of its own.
class Tee final : public Reader {
public:
    Tee(Reader& body, std::span<Lane* const> lanes) : body_(body), lanes_(lanes), gaveUp_(lanes.size()) {}

    Result<size_t> read(std::span<char> buf) override {
        auto got = body_.read(buf);
        if (!got) {
            if (!err_) err_ = got.error();
            return got;
        }
        if (*got == 0) {
            ended_ = true;
            return got;
        }
        for (size_t i = 0; i < lanes_.size(); i++) {
            if (!gaveUp_[i] && !lanes_[i]->write(buf.first(*got))) gaveUp_[i] = true;
        }
        return got;
    }

    // Reads on what the first destination left unread while another destination still takes
    // it: a destination that stopped early never cuts the others short.
    void finish() {
        if (ended_ || err_ || !anyTaking()) return;
        auto buf = std::make_unique_for_overwrite<char[]>(copyChunkSize);
        while (!ended_ && !err_ && anyTaking()) (void)read(std::span<char>(buf.get(), copyChunkSize));
    }

    // Set when reading the source failed.
    const std::optional<Error>& error() const { return err_; }

private:
    bool anyTaking() const { return std::find(gaveUp_.begin(), gaveUp_.end(), false) != gaveUp_.end(); }

    Reader& body_;
    std::span<Lane* const> lanes_;
    std::vector<bool> gaveUp_;  // that lane's destination stopped reading
    std::optional<Error> err_;
    bool ended_ = false;
};

std::vector<std::optional<Error>> copyToSeveral(Reader& body, std::span<Dest* const> dests, const Object& obj,
                                                const PutArgs& args, Lanes& lanes) {
    const size_t n = dests.size();
    std::vector<std::optional<Error>> errs(n);
    std::vector<Lane*> running;  // the lanes of dests[1..] whose job started, in that order
    std::vector<size_t> runningDest;
    for (size_t i = 1; i < n; i++) {
        Lane& lane = lanes.at(i - 1);
        auto st = lane.begin([d = dests[i], &obj, &args](Reader& r) { return put(*d, obj, r, args); });
        if (!st) {
            errs[i] = wrapf(st.error(), "{}: {}", obj.Key, st.error());
            continue;
        }
        running.push_back(&lane);
        runningDest.push_back(i);
    }

    Tee tee(body, running);
    if (auto st = put(*dests[0], obj, tee, args); !st) errs[0] = std::move(st.error());
    tee.finish();
    const std::optional<Error>& readErr = tee.error();
    for (Lane* lane : running) lane->end(readErr);
    for (size_t j = 0; j < running.size(); j++) {
        if (auto st = running[j]->wait(); !st) errs[runningDest[j]] = std::move(st.error());
    }
    if (readErr) {
        for (auto& e : errs) e = wrapf(*readErr, "{}: чтение из источника оборвалось: {}", obj.Key, *readErr);
    }
    return errs;
}

std::vector<std::optional<Error>> copyWith(Source& src, std::span<Dest* const> dests, bool existenceOnly,
                                           const Object& obj, Lanes& lanes) {
    std::vector<std::optional<Error>> errs(dests.size());
    if (dests.empty()) return errs;

    auto opened = src.Open(obj.Key);
    if (!opened) {
        std::fill(errs.begin(), errs.end(), opened.error());
        return errs;
    }
    if (!opened->Body) {
        std::fill(errs.begin(), errs.end(), Error(fmt::format("{}: источник не отдал содержимое", obj.Key)));
        return errs;
    }
    ReadCloser& body = *opened->Body;
    const PutArgs args{.size = opened->Size,
                       .contentType = opened->ContentType,
                       .md5 = opened->ETagIsMD5 ? md5OfETag(obj.ETag) : std::string()};
    // Every destination reads the one body through the proof.
    Checked checked(body, obj.Key, args.size, args.md5);

    if (opened->Size != obj.Size && !existenceOnly) {
        Error e = errorf("{}: размер изменился за время синхронизации ({} → {})", obj.Key, obj.Size, opened->Size);
        std::fill(errs.begin(), errs.end(), e);
    } else if (dests.size() == 1) {
        auto st = put(*dests[0], obj, checked, args);
        if (!st) errs[0] = std::move(st.error());
    } else {
        errs = copyToSeveral(checked, dests, obj, args, lanes);
    }
    // A body that failed its proof is that object's error in every destination, in its own words.
    if (checked.mismatch()) std::fill(errs.begin(), errs.end(), *checked.mismatch());
    (void)body.close();
    return errs;
}

}  // namespace

std::vector<std::optional<Error>> copyOne(Source& src, std::span<Dest* const> dests, bool existenceOnly,
                                          const Object& obj) {
    Lanes lanes;
    return copyWith(src, dests, existenceOnly, obj, lanes);
}

SyncOutcome SyncAll(Source& src, std::span<Dest* const> dests, std::span<State* const> states, const Options& optsIn) {
    Options opts = optsIn;
    if (opts.Workers < 1) opts.Workers = 8;
    if (opts.Now.isZero()) opts.Now = opts.clock->Now();

    SyncOutcome out;
    auto srcList = src.List(opts.Prefix);
    if (!srcList) {
        out.sourceError = wrapf(srcList.error(), "список источника: {}", srcList.error());
        return out;
    }

    const size_t n = dests.size();
    // Destinations the caller gave no state get a fresh one for this run only.
    std::vector<State> ownStates(n);
    std::vector<State*> st(n);
    for (size_t i = 0; i < n; i++) st[i] = (i < states.size() && states[i]) ? states[i] : &ownStates[i];

    out.results.resize(n);
    out.errors.resize(n);
    std::vector<std::optional<plan>> plans(n);
    std::map<std::string, Need> needed;  // ordered by key as byte strings

    for (size_t i = 0; i < n; i++) {
        auto dstList = dests[i]->List(opts.Prefix);
        if (!dstList) {
            out.errors[i] = wrapf(dstList.error(), "список зеркала: {}", dstList.error());
            continue;
        }
        plan p = makePlan(*srcList, *dstList, *st[i], opts);
        Tally r;
        r.SourceObjects = p.srcCount;
        r.SourceBytes = p.srcBytes;
        r.Pending = p.pending;
        r.Frozen = p.brake;

        int64_t limit = 0;  // a destination without a limit of its own takes anything
        if (auto* l = dynamic_cast<Limited*>(dests[i])) limit = l->MaxObjectSize();

        for (const Object& o : p.copy) {
            if (limit > 0 && o.Size > limit) {
                r.TooBig.push_back(o.Key);
            } else if (opts.DryRun) {
                r.Copied++;
                r.CopiedBytes += o.Size;
            } else {
                Need& need = needed[o.Key];
                need.obj = o;
                if (need.dests.empty() || need.dests.back() != i) need.dests.push_back(i);
            }
        }
        // The needed-table holds what the copy phase uses; the list is not needed any more.
        p.copy = {};
        if (opts.DryRun) {
            r.Marked = static_cast<int64_t>(p.mark.size());
            r.Unmarked = static_cast<int64_t>(p.unmark.size());
            r.Deleted = static_cast<int64_t>(p.del.size());
        }
        out.results[i] = std::move(r);
        plans[i] = std::move(p);
    }
    if (opts.DryRun) return out;

    // Copy phase.
    const auto total = static_cast<int64_t>(needed.size());
    int64_t totalBytes = 0;
    for (const auto& [key, need] : needed) totalBytes += need.obj.Size;
    const int64_t step = opts.ProgressEvery < 1 ? 1000 : opts.ProgressEvery;

    std::vector<Toucher*> touchers(n);
    for (size_t i = 0; i < n; i++) touchers[i] = dynamic_cast<Toucher*>(dests[i]);

    std::mutex mu;  // guards out.results, the counters below, Touch and Progress
    int64_t finished = 0, copied = 0, copiedBytes = 0;

    // Each worker keeps its lanes from object to object.
    auto work = [&](const Need& need, Lanes& lanes) {
        std::vector<Dest*> ds;
        ds.reserve(need.dests.size());
        for (size_t i : need.dests) ds.push_back(dests[i]);
        auto errs = copyWith(src, ds, opts.ExistenceOnly, need.obj, lanes);

        std::lock_guard lock(mu);
        bool anyOK = false;
        for (size_t j = 0; j < need.dests.size(); j++) {
            size_t i = need.dests[j];
            if (!errs[j] && touchers[i] && !need.obj.LastModified.isZero()) {
                auto t = touchers[i]->Touch(need.obj.Key, need.obj.LastModified);
                if (!t) errs[j] = std::move(t.error());
            }
            Tally& r = *out.results[i];
            if (errs[j]) {
                r.Errors.push_back(std::move(*errs[j]));
            } else {
                r.Copied++;
                r.CopiedBytes += need.obj.Size;
                anyOK = true;
            }
        }
        finished++;
        if (anyOK) {
            copied++;
            copiedBytes += need.obj.Size;
        }
        if (opts.Progress && (finished % step == 0 || finished == total)) {
            opts.Progress(copied, total, copiedBytes, totalBytes);
        }
    };

    if (total > 0) {
        if (auto* ahead = dynamic_cast<ReadAhead*>(&src)) {
            std::vector<Object> order;
            order.reserve(needed.size());
            for (const auto& [key, need] : needed) order.push_back(need.obj);
            ahead->Expect(order);
        }
        Handoff<const Need*> queue;
        std::vector<sw::Thread> workers;
        const auto count = static_cast<size_t>(std::min<int64_t>(opts.Workers, total));
        workers.reserve(count);
        for (size_t w = 0; w < count; w++) {
            try {
                workers.emplace_back([&] {
                    Lanes lanes;
                    while (auto need = queue.receive()) work(**need, lanes);
                });
            } catch (const std::system_error&) {
                break;  // run with the workers that did start
            }
        }
        if (workers.empty()) {
            Lanes lanes;
            for (const auto& [key, need] : needed) work(need, lanes);
        } else {
            for (const auto& [key, need] : needed) queue.send(&need);
        }
        queue.close();
        workers.clear();  // joins
    }

    // Apply the plans.
    for (size_t i = 0; i < n; i++) {
        if (!plans[i]) continue;
        const plan& p = *plans[i];
        State& s = *st[i];
        Tally& r = *out.results[i];
        for (const std::string& k : p.unmark) s.MissingSince.erase(k);
        r.Unmarked = static_cast<int64_t>(p.unmark.size());
        if (!p.brake.empty()) {
            s.Frozen = p.brake;
            continue;
        }
        for (const std::string& k : p.mark) s.MissingSince[k] = opts.Now;
        r.Marked = static_cast<int64_t>(p.mark.size());
        for (const std::string& k : p.del) {
            auto d = dests[i]->Delete(k);
            if (!d) {
                r.Errors.push_back(std::move(d.error()));
            } else {
                s.MissingSince.erase(k);
                r.Deleted++;
            }
        }
        if (r.Clean()) s.LastOK = opts.Now;
    }
    return out;
}

}  // namespace sw::mirror

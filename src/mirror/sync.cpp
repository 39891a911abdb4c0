#include "mirror/sync.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "core/mutex.h"
#include "core/stream.h"
#include "core/thread.h"
#include "core/workers.h"
#include "mirror/checked.h"
#include "mirror/lane.h"
#include "mirror/packed.h"

namespace sw::mirror {

namespace {

// A worker's lanes, one for each destination after the first, made as objects need them.
class laneSet {
public:
    Lane& at(size_t i) {
        while (lanes_.size() <= i) lanes_.push_back(std::make_unique<Lane>());
        return *lanes_[i];
    }

private:
    std::vector<std::unique_ptr<Lane>> lanes_;
};

// What one object's copy hands every destination besides its body.
struct putArgs {
    int64_t size;
    std::string contentType;
    std::string md5;  // empty when the source listed none
};

// PutStream; PutStreamAt where the destination can give the object its time right away, and
// PutStreamMD5 where it can have the store check the body's MD5.
Status put(Dest& d, const Listing::Entry& obj, Reader& body, const putArgs& a) {
    if (!obj.modified().isZero()) {
        if (auto* timed = dynamic_cast<TimedPut*>(&d)) {
            return timed->PutStreamAt(obj.key(), body, a.size, a.contentType, obj.modified());
        }
    }
    if (!a.md5.empty()) {
        if (auto* checked = dynamic_cast<CheckedPut*>(&d)) {
            return checked->PutStreamMD5(obj.key(), body, a.size, a.contentType, a.md5);
        }
    }
    return d.PutStream(obj.key(), body, a.size, a.contentType);
}

// A body already in memory, for the first destination.
class bytesReader final : public Reader {
public:
    explicit bytesReader(std::span<const char> bytes) : left_(bytes) {}
    Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min(buf.size(), left_.size());
        std::memcpy(buf.data(), left_.data(), n);
        left_ = left_.subspan(n);
        return n;
    }

private:
    std::span<const char> left_;
};

// The first destination reads the object through this on the worker's own thread; every chunk
// it reads is handed on to the other destinations' lanes. So the first destination needs no
// thread and no buffer of its own.
class teeReader final : public Reader {
public:
    teeReader(Reader& body, std::span<Lane* const> lanes) : body_(body), lanes_(lanes), gaveUp_(lanes.size()) {}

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

Error readBroke(const Listing::Entry& obj, const Error& e) {
    return wrapf(e, "{}: чтение из источника оборвалось: {}", obj.key(), e);
}

void copyToOne(Reader& body, Dest& dest, const Listing::Entry& obj, const putArgs& args, std::optional<Error>& err) {
    if (auto st = put(dest, obj, body, args); !st) err = std::move(st.error());
}

void copyToSeveral(Reader& body, std::span<Dest* const> dests, const Listing::Entry& obj, const putArgs& args,
                   laneSet& lanes, std::span<std::optional<Error>> errs) {
    const size_t n = dests.size();
    std::vector<Lane*> running;  // the lanes of dests[1..] whose job started, in that order
    std::vector<size_t> runningDest;
    for (size_t i = 1; i < n; i++) {
        Lane& lane = lanes.at(i - 1);
        auto st = lane.begin([d = dests[i], &obj, &args](Reader& r) { return put(*d, obj, r, args); });
        if (!st) {
            errs[i] = wrapf(st.error(), "{}: {}", obj.key(), st.error());
            continue;
        }
        running.push_back(&lane);
        runningDest.push_back(i);
    }

    teeReader tee(body, running);
    if (auto st = put(*dests[0], obj, tee, args); !st) errs[0] = std::move(st.error());
    tee.finish();
    const std::optional<Error>& readErr = tee.error();
    for (Lane* lane : running) lane->end(readErr);
    for (size_t j = 0; j < running.size(); j++) {
        if (auto st = running[j]->wait(); !st) errs[runningDest[j]] = std::move(st.error());
    }
    if (readErr) {
        for (auto& e : errs) e = readBroke(obj, *readErr);
    }
}

// Opens obj for a copy. On failure, or when its size changed since the listing, every entry of
// errs gets the reason and there is nothing to copy.
std::optional<Opened> openFor(Source& src, const Listing::Entry& obj, bool existenceOnly,
                              std::span<std::optional<Error>> errs) {
    auto opened = src.Open(obj.key());
    if (!opened) {
        std::fill(errs.begin(), errs.end(), opened.error());
        return std::nullopt;
    }
    if (!opened->Body) {
        std::fill(errs.begin(), errs.end(), Error(fmt::format("{}: источник не отдал содержимое", obj.key())));
        return std::nullopt;
    }
    if (opened->Size != obj.size() && !existenceOnly) {
        Error e = errorf("{}: размер изменился за время синхронизации ({} → {})", obj.key(), obj.size(), opened->Size);
        std::fill(errs.begin(), errs.end(), e);
        (void)opened->Body->close();
        return std::nullopt;
    }
    return std::move(*opened);
}

putArgs argsFor(Opened& opened, const Listing::Entry& obj) {
    return putArgs{.size = opened.Size,
                   .contentType = std::move(opened.ContentType),
                   .md5 = opened.ETagIsMD5 ? md5OfETag(obj.etag()) : std::string()};
}

// Streams an opened object into dests and closes it; errs has one empty entry per destination
// and gets their errors.
void copyOpened(Opened& opened, std::span<Dest* const> dests, const Listing::Entry& obj, laneSet& lanes,
                std::span<std::optional<Error>> errs) {
    ReadCloser& body = *opened.Body;
    const putArgs args = argsFor(opened, obj);
    // Every destination reads the one body through the proof.
    Checked checked(body, obj.key(), args.size, args.md5);
    if (dests.size() == 1)
        copyToOne(checked, *dests[0], obj, args, errs[0]);
    else
        copyToSeveral(checked, dests, obj, args, lanes, errs);
    // A body that failed its proof is that object's error in every destination, in its own words.
    if (checked.mismatch()) std::fill(errs.begin(), errs.end(), *checked.mismatch());
    (void)body.close();
}

void copyWith(Source& src, std::span<Dest* const> dests, bool existenceOnly, const Listing::Entry& obj, laneSet& lanes,
              std::span<std::optional<Error>> errs) {
    if (dests.empty()) return;
    if (auto opened = openFor(src, obj, existenceOnly, errs)) copyOpened(*opened, dests, obj, lanes, errs);
}

// The positions of the destinations that need an object, in destination order: a set of bits,
// as a run has at most maxDests destinations. Eight bytes an object where a vector took fifty.
class destSet {
public:
    static constexpr size_t maxDests = 64;
    void add(size_t i) { bits_ |= uint64_t(1) << i; }
    size_t size() const { return static_cast<size_t>(std::popcount(bits_)); }
    // The position of the p-th destination that needs the object.
    size_t operator[](size_t p) const {
        uint64_t b = bits_;
        for (; p > 0; p--) b &= b - 1;
        return static_cast<size_t>(std::countr_zero(b));
    }
    destSet& operator|=(destSet o) {
        bits_ |= o.bits_;
        return *this;
    }

    class iterator {
    public:
        explicit iterator(uint64_t b) : b_(b) {}
        size_t operator*() const { return static_cast<size_t>(std::countr_zero(b_)); }
        iterator& operator++() {
            b_ &= b_ - 1;
            return *this;
        }
        bool operator!=(const iterator& o) const { return b_ != o.b_; }

    private:
        uint64_t b_;
    };
    iterator begin() const { return iterator(bits_); }
    iterator end() const { return iterator(0); }

private:
    uint64_t bits_ = 0;
};

// One object to copy (in the source's listing, which outlives the copy phase) and the
// destinations that need it.
struct objectNeed {
    const Listing::Entry* obj;
    destSet dests;
};

// Small objects that go to several destinations are read whole, a batch of them one after
// another into a worker's buffer, and then the batch goes to every destination at once: each
// lane wakes once for the whole batch instead of once per chunk of each object, and the first
// destination reads from memory on the worker's thread. The buffer is one chunk, as much as a
// lane holds of a streamed object, so a worker's memory stays bounded; bigger objects stream.
// A batch also goes once reading it has taken this long: a slow source's objects go one or two
// at a time, soon after they are read, so progress and a stop are not held back behind a batch
// that fills slowly; beside such reads a hand-off per object costs nothing.
constexpr size_t batchBytes = copyChunkSize;
constexpr size_t batchObjects = 64;
constexpr std::chrono::milliseconds batchAge{2};

// An object of a batch: its bytes in the buffer, or why it has none.
struct heldObject {
    const objectNeed* need = nullptr;
    size_t off = 0, len = 0;
    putArgs args;
    std::vector<std::optional<Error>> errs;  // one per destination of need
    bool read = false;                       // the bytes are in the buffer; errs is empty
};

// Two lists of needs in key order as one: a key in both goes to the destinations of both, as
// the later list has it.
std::vector<objectNeed> mergeNeeds(std::vector<objectNeed> a, std::vector<objectNeed> b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    std::vector<objectNeed> out;
    out.reserve(a.size() + b.size());
    size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
        if (j == b.size() || (i < a.size() && a[i].obj->key() < b[j].obj->key())) {
            out.push_back(a[i++]);
        } else if (i == a.size() || b[j].obj->key() < a[i].obj->key()) {
            out.push_back(b[j++]);
        } else {
            objectNeed both = b[j++];
            both.dests |= a[i++].dests;
            out.push_back(both);
        }
    }
    return out;
}

// The copy phase of one run: workers take the next object themselves, so handing one out costs
// no wake-up, and they still open them in about the order the source was told to expect.
class copyPhase {
public:
    // replace holds, per destination, the objects whose copy there is replaced, by key.
    copyPhase(Source& src, std::span<Dest* const> dests, const Options& opts,
              std::vector<std::optional<Tally>>& results, std::vector<objectNeed> order,
              std::vector<std::span<const Earlier>> replace)
        : src_(src),
          dests_(dests),
          opts_(opts),
          order_(std::move(order)),
          replace_(std::move(replace)),
          results_(results) {
        for (const objectNeed& need : order_) totalBytes_ += need.obj->size();
        step_ = opts.ProgressEvery < 1 ? 1000 : opts.ProgressEvery;
        touchers_.resize(dests.size());
        keepers_.resize(dests.size());
        for (size_t i = 0; i < dests.size(); i++) {
            touchers_[i] = dynamic_cast<Toucher*>(dests[i]);
            keepers_[i] = dynamic_cast<Keeper*>(dests[i]);
            if (keepers_[i] && i < replace_.size() && !replace_[i].empty()) keeping_ = true;
        }
        refusing_ = dynamic_cast<Refusing*>(&src);
        replace_.resize(dests.size());
    }

    // Runs the workers to the end of the list.
    void run() {
        NextIndex next(order_.size());
        runWorkers(std::min(static_cast<size_t>(opts_.Workers), order_.size()), [&] { drain(next); });
    }

private:
    // What a worker keeps from object to object.
    struct workerState {
        laneSet lanes;
        std::vector<Dest*> dests;
        std::vector<std::optional<Error>> errs;
        std::unique_ptr<char[]> buf;   // batchBytes and one more: a body that fills it is too long
        std::vector<heldObject> held;  // the batch; only the first heldCount are in it
        size_t heldCount = 0, used = 0;
        Duration since{};             // steady time the batch's first object was opened
        std::vector<size_t> running;  // lane positions whose batch job started
    };

    void drain(NextIndex& next) {
        workerState w;
        while (auto k = next()) {
            // Only this worker has the object: it may drop destinations from it.
            objectNeed& need = order_[*k];
            if (keeping_ && !keepEarlier(need)) continue;
            switch (pathFor(need)) {
                case copyPath::alone:
                    copyAlone(need, w);
                    break;
                case copyPath::tee:
                    copyTee(need, w);
                    break;
                case copyPath::batch:
                    hold(need, w);
                    break;
            }
        }
        flush(w);
    }

    // How an object goes to the destinations that need it.
    enum class copyPath {
        alone,  // one destination: the body streams straight into it
        tee,    // several: the first reads the body, the others take each chunk on their lanes
        batch,  // several, and small: read whole into the worker's batch, which goes out at once
    };
    static copyPath pathFor(const objectNeed& need) {
        if (need.dests.size() == 1) return copyPath::alone;
        return need.obj->size() <= static_cast<int64_t>(batchBytes) ? copyPath::batch : copyPath::tee;
    }

    // What dest i held of obj before the run, when the copy replaces it.
    const Earlier* earlierAt(size_t i, const Listing::Entry& obj) const {
        const std::span<const Earlier> list = replace_[i];
        if (list.empty() || !keepers_[i]) return nullptr;
        auto at = std::lower_bound(list.begin(), list.end(), obj.key(),
                                   [](const Earlier& e, std::string_view key) { return e.obj->key() < key; });
        return at != list.end() && at->obj->key() == obj.key() ? &*at : nullptr;
    }

    // Keeps the earlier copy at every destination whose copy the object replaces, before the
    // source is even opened. A destination that could not keep it is not written to: its copy
    // stays as it was, and the object is that destination's error. False when no destination
    // is left; the object is then counted as finished.
    bool keepEarlier(objectNeed& need) {
        // Open will fail for every destination: nothing is written, so nothing is kept either.
        if (refusing_ && refusing_->RefusesOpen()) return true;
        destSet left;
        for (size_t i : need.dests) {
            const Earlier* e = earlierAt(i, *need.obj);
            if (!e) {
                left.add(i);
                continue;
            }
            auto kept = keepers_[i]->KeepEarlier(need.obj->key(), e->size, opts_.Now);
            MutexLock lock(mu_);
            Tally& r = *results_[i];
            if (!kept) {
                r.Errors.push_back(wrapf(kept.error(), "{}: прежняя версия не сохранилась, копия не заменена: {}",
                                         need.obj->key(), kept.error()));
                continue;
            }
            if (kept->kept) {
                r.Kept++;
                r.KeptBytes += kept->bytes;
            }
            left.add(i);
        }
        need.dests = left;
        if (left.size() > 0) return true;
        MutexLock lock(mu_);
        finished(false, *need.obj);
        return false;
    }

    void copyAlone(const objectNeed& need, workerState& w) { stream(need, w, nullptr); }

    // Opening it unless the batch already has.
    void copyTee(const objectNeed& need, workerState& w, Opened* opened = nullptr) {
        // A stream may take long: the batch goes first rather than wait behind it.
        flush(w);
        stream(need, w, opened);
    }

    // Streams one object into its destinations, opening it unless the caller already has.
    void stream(const objectNeed& need, workerState& w, Opened* opened) {
        w.dests.clear();
        for (size_t i : need.dests) w.dests.push_back(dests_[i]);
        w.errs.assign(need.dests.size(), std::nullopt);
        std::optional<Opened> own;
        if (!opened && (own = openFor(src_, *need.obj, opts_.ExistenceOnly, w.errs))) opened = &*own;
        if (opened) copyOpened(*opened, w.dests, *need.obj, w.lanes, w.errs);
        MutexLock lock(mu_);
        tally(need, w.errs);
    }

    // Reads a small object into the batch, or sets its errors.
    void hold(const objectNeed& need, workerState& w) {
        if (w.used + static_cast<size_t>(need.obj->size()) > batchBytes || w.heldCount == batchObjects) flush(w);
        if (w.heldCount == 0) w.since = opts_.clock->Steady();
        if (w.heldCount == w.held.size()) w.held.emplace_back();
        heldObject& h = w.held[w.heldCount];
        h.need = &need;
        h.errs.assign(need.dests.size(), std::nullopt);
        h.read = false;
        auto opened = openFor(src_, *need.obj, opts_.ExistenceOnly, h.errs);
        if (!opened) {
            w.heldCount++;
            flushIfOld(w);
            return;
        }
        if (opened->Size < 0 || w.used + static_cast<size_t>(opened->Size) > batchBytes) {
            // Only the opened size counts here, and it does not fit.
            copyTee(need, w, &*opened);
            return;
        }
        if (!w.buf) w.buf = std::make_unique_for_overwrite<char[]>(batchBytes + 1);
        h.args = argsFor(*opened, *need.obj);
        h.off = w.used;
        Checked checked(*opened->Body, need.obj->key(), h.args.size, h.args.md5);
        // At least one byte more than announced: the proof fails a longer body before it fills it.
        const std::span<char> room(w.buf.get() + w.used, batchBytes + 1 - w.used);
        size_t got = 0;
        std::optional<Error> broke;
        for (;;) {
            auto r = checked.read(room.subspan(got));
            if (!r) {
                broke = r.error();
                break;
            }
            if (*r == 0) break;
            got += *r;
        }
        (void)opened->Body->close();
        if (checked.mismatch()) {
            std::fill(h.errs.begin(), h.errs.end(), *checked.mismatch());
        } else if (broke) {
            std::fill(h.errs.begin(), h.errs.end(), readBroke(*need.obj, *broke));
        } else {
            h.len = got;
            h.read = true;
            w.used += got;
        }
        w.heldCount++;
        flushIfOld(w);
    }

    void flushIfOld(workerState& w) {
        if (opts_.clock->Steady() - w.since >= batchAge) flush(w);
    }

    // Puts every object of the batch into its destinations: the first on this thread, each
    // further one on its lane, all lanes at the same time; then counts them.
    void flush(workerState& w) {
        if (w.heldCount == 0) return;
        const std::span<heldObject> batch(w.held.data(), w.heldCount);
        const std::span<const char> bytes(w.buf.get(), w.used);
        size_t lanesNeeded = 0;
        for (const heldObject& h : batch) {
            if (h.read) lanesNeeded = std::max(lanesNeeded, h.need->dests.size() - 1);
        }
        w.running.clear();
        for (size_t p = 1; p <= lanesNeeded; p++) {
            auto job = [this, p, batch, bytes](LaneReader& r) {
                for (heldObject& h : batch) {
                    if (!h.read || h.need->dests.size() <= p) continue;
                    r.serve(bytes.subspan(h.off, h.len));
                    if (auto st = put(*dests_[h.need->dests[p]], *h.need->obj, r, h.args); !st) {
                        h.errs[p] = std::move(st.error());
                    }
                }
                return Status{};
            };
            if (auto st = w.lanes.at(p - 1).beginHeld(std::move(job)); !st) {
                for (heldObject& h : batch) {
                    if (h.read && h.need->dests.size() > p)
                        h.errs[p] = wrapf(st.error(), "{}: {}", h.need->obj->key(), st.error());
                }
                continue;
            }
            w.running.push_back(p);
        }
        for (heldObject& h : batch) {
            if (!h.read) continue;
            bytesReader r(bytes.subspan(h.off, h.len));
            if (auto st = put(*dests_[h.need->dests[0]], *h.need->obj, r, h.args); !st)
                h.errs[0] = std::move(st.error());
        }
        for (size_t p : w.running) (void)w.lanes.at(p - 1).wait();
        {
            MutexLock lock(mu_);
            for (heldObject& h : batch) tally(*h.need, h.errs);
        }
        w.heldCount = 0;
        w.used = 0;
    }

    // Counts one finished object; touches it where it was copied and the destination can.
    void tally(const objectNeed& need, std::span<std::optional<Error>> errs) REQUIRES(mu_) {
        bool anyOK = false;
        for (size_t j = 0; j < need.dests.size(); j++) {
            size_t i = need.dests[j];
            touchCopied(touchers_[i], *need.obj, errs[j]);
            Tally& r = *results_[i];
            if (errs[j]) {
                r.Errors.push_back(std::move(*errs[j]));
            } else {
                r.Copied++;
                r.CopiedBytes += need.obj->size();
                anyOK = true;
            }
        }
        finished(anyOK, *need.obj);
    }

    // Counts a finished object and reports progress when due.
    void finished(bool anyOK, const Listing::Entry& obj) REQUIRES(mu_) {
        finished_++;
        if (anyOK) {
            copied_++;
            copiedBytes_ += obj.size();
        }
        const auto total = static_cast<int64_t>(order_.size());
        if (opts_.Progress && (finished_ % step_ == 0 || finished_ == total)) {
            opts_.Progress(copied_, total, copiedBytes_, totalBytes_);
        }
    }

    Source& src_;
    std::span<Dest* const> dests_;
    const Options& opts_;
    std::vector<Toucher*> touchers_;
    std::vector<Keeper*> keepers_;
    std::vector<objectNeed> order_;  // by key; an object's entry is its worker's alone
    std::vector<std::span<const Earlier>> replace_;
    bool keeping_ = false;  // some destination keeps earlier copies of what this run replaces
    Refusing* refusing_ = nullptr;
    int64_t totalBytes_ = 0, step_ = 0;

    Mutex mu_;  // guards the results, the counters below, Touch and Progress
    std::vector<std::optional<Tally>>& results_ GUARDED_BY(mu_);
    int64_t finished_ GUARDED_BY(mu_) = 0;
    int64_t copied_ GUARDED_BY(mu_) = 0;
    int64_t copiedBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace

SizeLimit::SizeLimit(Dest& d) {
    if (auto* l = dynamic_cast<Limited*>(&d)) max_ = l->MaxObjectSize();
}

void touchCopied(Toucher* toucher, const Listing::Entry& obj, std::optional<Error>& err) {
    if (err || !toucher || obj.modified().isZero()) return;
    if (auto t = toucher->Touch(obj.key(), obj.modified()); !t) err = std::move(t.error());
}

std::vector<std::optional<Error>> copyOne(Source& src, std::span<Dest* const> dests, bool existenceOnly,
                                          const Listing::Entry& obj) {
    laneSet lanes;
    std::vector<std::optional<Error>> errs(dests.size());
    copyWith(src, dests, existenceOnly, obj, lanes, errs);
    return errs;
}

namespace {

// A destination's listing, taken on a task of its own from the start of the run, so that a
// folder's walk or a bucket's pages take no time of their own beside the source's listing. The
// planner needs the source's listing whole, so until then the pages wait, packed; the planner
// then takes those and every later page on the listing's task, and the listing is still never
// held whole.
class destListing {
public:
    destListing(Dest& dest, std::string_view prefix) : dest_(dest), prefix_(prefix) {
        try {
            task_ = spawnThread(
                [this] { listed_ = dest_.ListPages(prefix_, [this](const Listing& p) { return page(p); }); });
            started_ = true;
        } catch (const std::system_error&) {
            // No task to be had: the destination is listed after the source, as into() finds.
        }
    }
    destListing(const destListing&) = delete;
    destListing& operator=(const destListing&) = delete;
    ~destListing() { abandon(); }

    // Every entry of the listing into planner, once the listing has ended; its outcome.
    Status into(Planner& planner) {
        if (!started_) {
            return dest_.ListPages(prefix_, [&](const Listing& p) -> Status {
                planner.add(p);
                return {};
            });
        }
        for (;;) {
            PackedPages ready;
            {
                MutexLock lock(mu_);
                if (waiting_.empty()) {
                    planner_ = &planner;
                    break;
                }
                ready = std::exchange(waiting_, PackedPages());
            }
            ready.drain([&](const Listing& p) { planner.add(p); });
        }
        task_.join();
        return std::move(listed_);
    }

    // The run goes no further: the listing ends at its next page.
    void abandon() {
        {
            MutexLock lock(mu_);
            stopped_ = true;
        }
        task_.join();
    }

private:
    Status page(const Listing& p) {
        Planner* planner = nullptr;
        {
            MutexLock lock(mu_);
            if (stopped_) return fail(Error("список источника не получен"));
            planner = planner_;
            if (!planner) {
                waiting_.add(p);
                return {};
            }
        }
        // Once handed over, the planner is this task's alone until into() has joined it.
        planner->add(p);
        return {};
    }

    Dest& dest_;
    const std::string prefix_;
    Mutex mu_;
    PackedPages waiting_ GUARDED_BY(mu_);
    Planner* planner_ GUARDED_BY(mu_) = nullptr;
    bool stopped_ GUARDED_BY(mu_) = false;
    Status listed_;  // written by the task, read once it has been joined
    bool started_ = false;
    Thread task_;
};

// One destination's plan and its share of the copy, in key order. The destination's listing goes
// into the plan page by page and is never held whole. Empty where the listing failed; the error
// is then in out.errors.
std::optional<plan> planDest(const Listing& srcList, destListing& listing, Dest& dest, const State& st,
                             const Options& opts, size_t i, SyncOutcome& out, std::vector<objectNeed>& mine) {
    Planner planner(srcList, st, opts);
    auto listed = listing.into(planner);
    if (!listed) {
        out.errors[i] = wrapf(listed.error(), "список зеркала: {}", listed.error());
        return std::nullopt;
    }
    plan p = planner.finish();
    Tally r;
    r.SourceObjects = p.srcCount;
    r.SourceBytes = p.srcBytes;
    r.Pending = p.pending;
    r.Frozen = p.brake;
    r.Held = p.dstCount;
    r.Changed = static_cast<int64_t>(p.replace.size());
    const SizeLimit limit(dest);
    for (const Listing::Entry* o : p.copy) {
        if (limit.exceeded(o->size())) {
            r.TooBig.emplace_back(o->key());
        } else if (opts.DryRun) {
            r.Copied++;
            r.CopiedBytes += o->size();
        } else if (!mine.empty() && mine.back().obj->key() == o->key()) {
            mine.back().obj = o;  // a key the source lists twice is copied once, as listed last
        } else {
            objectNeed need{o, {}};
            need.dests.add(i);
            mine.push_back(need);
        }
    }
    // The plan's list is not needed any more; its memory goes now, not with the plan.
    std::vector<const Listing::Entry*>().swap(p.copy);
    if (opts.DryRun) {
        r.Marked = static_cast<int64_t>(p.mark.size());
        r.Unmarked = static_cast<int64_t>(p.unmark.size());
        r.Deleted = static_cast<int64_t>(p.del.size());
    }
    out.results[i] = std::move(r);
    return p;
}

// Where the earlier copies are, once the destination knows how it keeps them.
void tellKeptWhere(std::span<Dest* const> dests, const Options& opts, SyncOutcome& out) {
    for (size_t i = 0; i < dests.size(); i++) {
        if (!out.results[i] || out.results[i]->Changed == 0) continue;
        if (auto* keeper = dynamic_cast<Keeper*>(dests[i])) out.results[i]->KeptWhere = keeper->KeptWhere(opts.Now);
    }
}

void copyAll(Source& src, std::span<Dest* const> dests, const Options& opts, SyncOutcome& out,
             std::vector<objectNeed> needed, const std::vector<std::optional<plan>>& plans) {
    std::vector<std::span<const Earlier>> replace(dests.size());
    for (size_t i = 0; i < dests.size(); i++)
        if (plans[i]) replace[i] = plans[i]->replace;
    auto* ahead = dynamic_cast<ReadAhead*>(&src);
    if (!ahead) {
        copyPhase(src, dests, opts, out.results, std::move(needed), std::move(replace)).run();
        return;
    }
    // By key, the order the workers take them in.
    std::vector<Expected> objs;
    objs.reserve(needed.size());
    for (const objectNeed& need : needed) objs.push_back({need.obj->key(), need.obj->size()});
    ahead->Expect(objs);
    copyPhase(src, dests, opts, out.results, std::move(needed), std::move(replace)).run();
    // The views it was given go with the listing.
    ahead->Expect({});
}

void applyPlan(const plan& p, Dest& dest, State& s, const Options& opts, Tally& r) {
    for (const std::string& k : p.unmark) s.MissingSince.erase(k);
    r.Unmarked = static_cast<int64_t>(p.unmark.size());
    if (!p.brake.empty()) {
        s.Frozen = p.brake;
        return;
    }
    for (const std::string& k : p.mark) s.MissingSince[k] = opts.Now;
    r.Marked = static_cast<int64_t>(p.mark.size());
    for (const std::string& k : p.del) {
        auto d = dest.Delete(k);
        if (!d) {
            r.Errors.push_back(std::move(d.error()));
        } else {
            s.MissingSince.erase(k);
            r.Deleted++;
        }
    }
    if (r.Clean()) s.LastOK = opts.Now;
}

}  // namespace

SyncOutcome SyncAll(Source& src, std::span<Dest* const> dests, std::span<State* const> states, const Options& optsIn) {
    Options opts = optsIn;
    if (opts.Workers < 1) opts.Workers = 8;
    if (opts.Now.isZero()) opts.Now = opts.clock->Now();

    SyncOutcome out;
    if (dests.size() > destSet::maxDests) {
        // Nothing is listed or copied: the run cannot tell its destinations apart.
        out.sourceError = errorf("мест назначения больше {}", destSet::maxDests);
        return out;
    }
    const size_t n = dests.size();
    // The destinations are listed while the source is.
    std::vector<std::unique_ptr<destListing>> listings;
    for (Dest* d : dests) listings.push_back(std::make_unique<destListing>(*d, opts.Prefix));
    auto srcList = src.List(opts.Prefix);
    if (!srcList) {
        for (auto& l : listings) l->abandon();
        out.sourceError = wrapf(srcList.error(), "список источника: {}", srcList.error());
        return out;
    }
    // In key order once, so that planning each destination needs no order of its own.
    srcList->sortByKey();

    // Destinations the caller gave no state get a fresh one for this run only.
    std::vector<State> ownStates(n);
    std::vector<State*> st(n);
    for (size_t i = 0; i < n; i++) st[i] = (i < states.size() && states[i]) ? states[i] : &ownStates[i];

    out.results.resize(n);
    out.errors.resize(n);
    std::vector<std::optional<plan>> plans(n);
    // What the copy phase copies, by key as byte strings: every destination's plan merged in.
    std::vector<objectNeed> needed;
    for (size_t i = 0; i < n; i++) {
        std::vector<objectNeed> mine;
        plans[i] = planDest(*srcList, *listings[i], *dests[i], *st[i], opts, i, out, mine);
        listings[i].reset();
        needed = mergeNeeds(std::move(needed), std::move(mine));
    }
    if (opts.DryRun) {
        tellKeptWhere(dests, opts, out);
        return out;
    }

    if (!needed.empty()) copyAll(src, dests, opts, out, std::move(needed), plans);
    tellKeptWhere(dests, opts, out);
    for (size_t i = 0; i < n; i++)
        if (plans[i]) applyPlan(*plans[i], *dests[i], *st[i], opts, *out.results[i]);
    return out;
}

}  // namespace sw::mirror

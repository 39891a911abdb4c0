// The pipeline's scheduling: which connection each message goes to, when another connection
// is made, and the bodies handed to their readers.
#include "imapsrc/pipeline.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "core/thread.h"
#include "imapsrc/pipeline_parts.h"
#include "imapsrc/source.h"

namespace sw::imapsrc {

pipeline::pipeline(std::function<std::unique_ptr<conn>()> pooled, connFn dial, pipelineLimits lim, parseFn parse)
    : pooled_(std::move(pooled)), dial_(std::move(dial)), parse_(std::move(parse)), lim_(lim) {}

pipeline::~pipeline() { close(); }

int pipeline::connections() {
    MutexLock lock(mu_);
    return made_;
}

int64_t pipeline::peakHeld() {
    MutexLock lock(mu_);
    return peak_;
}

size_t pipeline::alive() const {
    return static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(), [this](auto& cn) REQUIRES(mu_) { return !of(*cn).broken; }));
}

bool pipeline::idle(const connection& c) const {
    const auto& cn = of(c);
    return !cn.broken && cn.flight.empty() && cn.direct.empty();
}

void pipeline::expect(std::vector<expectedKey> order) {
    MutexLock lock(mu_);
    if (closing_) return;
    position_.clear();  // before the keys it views go
    expected_ = std::move(order);
    cursor_ = 0;
    atCursor_.reset();
    parsedAt_ = SIZE_MAX;
    taken_.clear();
    // A run asks in key order; only another order needs an index of its own.
    sorted_ = std::is_sorted(expected_.begin(), expected_.end(),
                             [](const expectedKey& a, const expectedKey& b) { return a.key < b.key; });
    if (!sorted_)
        for (size_t i = 0; i < expected_.size(); ++i) position_[expected_[i].key] = i;
    if (alive() == 0 && !expected_.empty()) {
        if (auto c = pooled_()) addConnection(std::move(c), nullptr);
    }
    for (auto& cn : conns_) cn->wake.notify_one();
}

bool pipeline::stillAhead(std::string_view key) const {
    if (!sorted_) {
        auto p = position_.find(key);
        return p != position_.end() && p->second >= cursor_;
    }
    auto at = std::lower_bound(expected_.begin() + std::ptrdiff_t(std::min(cursor_, expected_.size())), expected_.end(),
                               key, [](const expectedKey& e, std::string_view k) { return e.key < k; });
    return at != expected_.end() && at->key == key;
}

// ---- states of an item (all under mu_) ----

void pipeline::release(item& i) {
    auto& it = of(i);
    if (it.reserved && it.on) of(*it.on).reserved -= it.w.listed;
    it.reserved = false;
}

void pipeline::fail(item& i, Error e) {
    auto& it = of(i);
    it.err = std::move(e);
    it.st = item::state::failed;
    release(i);
    ready_.notify_all();
}

void pipeline::lose(item& i, const Error& why) {
    auto& it = of(i);
    it.err = why;
    it.st = item::state::lost;
    release(i);
    if (it.on) {
        auto& on = of(*it.on);
        on.held -= it.unread();
        if (!it.claimed) on.aheadBytes -= it.unread();
    }
    it.data = {};
    it.off = 0;
    if (auto f = ahead_.find(it.w.key); f != ahead_.end() && f->second.get() == &i) ahead_.erase(f);
}

// ---- Open ----

Result<std::unique_ptr<conn>> pipeline::connect() {
    ++dialing_;
    mu_.unlock();  // the dial is a network call
    auto c = pooled_();
    Result<std::unique_ptr<conn>> got = c ? Result<std::unique_ptr<conn>>(std::move(c)) : dial_();
    mu_.lock();
    --dialing_;
    ready_.notify_all();
    if (got && closing_) return sw::fail(Error("почтовый ящик уже закрыт"));
    return got;
}

void pipeline::addConnection(std::unique_ptr<conn> c, const itemPtr& first) {
    auto cn = std::make_unique<connection>(std::move(c));
    connection& ref = *cn;
    auto& f = of(ref);
    f.folder = f.sentFolder = ref.c->selected;
    f.validity = ref.c->selectedValidity;
    if (first) f.direct.push_back(first);
    conns_.push_back(std::move(cn));
    ++made_;
    ready_.notify_all();
    ref.task = sw::Thread([this, &ref] { pump(ref); });
}

size_t pipeline::room() const { return std::min(static_cast<size_t>(std::max(claims_, 0)), lim_.connections); }

Status pipeline::place(const itemPtr& it) {
    for (;;) {
        if (closing_) return sw::fail(Error("почтовый ящик уже закрыт"));
        connection* best = nullptr;
        for (auto& cn : conns_)
            if (idle(*cn)) {
                best = cn.get();
                break;
            }
        // A new connection only while fewer are open than Opens run at once (and never more
        // than the limit): no more than one command at a time would have used.
        if (!best && alive() + static_cast<size_t>(dialing_) < room()) {
            auto c = connect();
            if (!c) return sw::fail(c.error());
            addConnection(std::move(*c), it);
            return {};
        }
        if (!best) {
            auto load = [&](const connection& c) REQUIRES(mu_) {
                const auto& cn = of(c);
                // A connection busy with a message larger than the read-ahead is the last choice.
                return (cn.reserved >= lim_.readAhead ? 1000000 : 0) + cn.flight.size() + cn.direct.size();
            };
            for (auto& cn : conns_)
                if (!of(*cn).broken && (!best || load(*cn) < load(*best))) best = cn.get();
        }
        if (best) {
            of(*best).direct.push_back(it);
            best->wake.notify_one();
            return {};
        }
        // Every connection there may be is still being made.
        ready_.wait(mu_);
    }
}

void pipeline::grow() {
    if (growFailed_ || closing_ || cursor_ >= expected_.size()) return;
    if (alive() + static_cast<size_t>(dialing_) >= room()) return;
    for (auto& cn : conns_)
        if (idle(*cn)) return;
    auto c = connect();
    if (!c) {
        // Whoever needs a connection of their own still dials; the read-ahead makes do.
        growFailed_ = true;
        return;
    }
    addConnection(std::move(*c), nullptr);
}

namespace {

class pipedBody final : public ReadCloser {
public:
    pipedBody(std::shared_ptr<pipeline> p, pipeline::itemPtr it) : p_(std::move(p)), it_(std::move(it)) {}
    ~pipedBody() override { (void)close(); }
    Result<size_t> read(std::span<char> buf) override { return p_->readBody(*it_, buf); }
    Status close() override {
        if (!closed_) p_->closeBody(*it_);
        closed_ = true;
        return {};
    }

private:
    std::shared_ptr<pipeline> p_;
    pipeline::itemPtr it_;
    bool closed_ = false;
};

}  // namespace

Result<mirror::Opened> pipeline::open(const wanted& w) {
    MutexLock lock(mu_);
    if (closing_) return sw::fail(Error("почтовый ящик уже закрыт"));
    ++claims_;
    auto direct = [&]() REQUIRES(mu_) -> Result<itemPtr> {
        auto it = std::make_shared<item>();
        of(*it).w = w;
        of(*it).claimed = true;
        if (auto st = place(it); !st) return sw::fail(st.error());
        return it;
    };
    itemPtr it;
    if (auto f = ahead_.find(w.key); f != ahead_.end()) {
        it = std::move(f->second);
        ahead_.erase(f);
        auto& got = of(*it);
        got.claimed = true;
        if (got.on) {
            of(*got.on).aheadBytes -= got.unread();
            got.on->wake.notify_one();
        }
    } else {
        // Fetched now, so the read-ahead must not fetch it a second time when it gets there.
        if (stillAhead(w.key)) taken_.insert(w.key);
        auto d = direct();
        if (!d) {
            --claims_;
            return sw::fail(d.error());
        }
        it = std::move(*d);
    }
    grow();
    bool again = false;
    for (;;) {
        while (of(*it).st == item::state::queued || of(*it).st == item::state::sent) ready_.wait(mu_);
        if (of(*it).st == item::state::lost && !again && !closing_) {
            // Its connection ended before the answer began: once more on another.
            again = true;
            auto d = direct();
            if (!d) {
                --claims_;
                return sw::fail(d.error());
            }
            it = std::move(*d);
            continue;
        }
        if (of(*it).st != item::state::streaming) {
            --claims_;
            return sw::fail(*of(*it).err);
        }
        mirror::Opened o;
        o.Size = of(*it).size;
        o.ContentType = "message/rfc822";
        o.Body = std::make_unique<pipedBody>(shared_from_this(), it);
        return o;
    }
}

Result<size_t> pipeline::readBody(item& i, std::span<char> buf) {
    MutexLock lock(mu_);
    auto& it = of(i);
    if (buf.empty()) return size_t{0};
    if (it.closed) return sw::fail(Error("письмо уже закрыто"));
    while (it.unread() == 0 && !it.done && !it.err) ready_.wait(mu_);
    if (it.unread() > 0) {
        size_t n = std::min(buf.size(), static_cast<size_t>(it.unread()));
        std::memcpy(buf.data(), it.data.data() + it.off, n);
        it.off += n;
        if (it.on) {
            of(*it.on).held -= static_cast<int64_t>(n);
            it.on->wake.notify_one();
        }
        if (it.off == it.data.size()) {
            it.data.clear();
            it.off = 0;
            if (it.done) it.data.shrink_to_fit();
        }
        return n;
    }
    if (it.done) {
        release(i);
        return size_t{0};
    }
    return sw::fail(*it.err);
}

void pipeline::closeBody(item& i) {
    MutexLock lock(mu_);
    auto& it = of(i);
    --claims_;
    it.closed = true;
    // In the middle of a literal the connection cannot carry on: as with one command at a
    // time, it ends, and what waited behind it is fetched afresh.
    if (it.st == item::state::streaming && !it.done && !it.err && it.on && !of(*it.on).broken)
        breakConnection(*it.on, Error("письмо закрыто недочитанным"));
    if (it.on) {
        of(*it.on).held -= it.unread();
        it.on->wake.notify_one();
    }
    it.data = {};
    it.off = 0;
    release(i);
}

void pipeline::close() {
    std::vector<sw::Thread*> tasks;
    {
        MutexLock lock(mu_);
        if (closing_) return;
        closing_ = true;
        for (auto& cn : conns_) {
            if (of(*cn).broken) continue;
            if (idle(*cn)) {
                cn->wake.notify_one();  // logs out
            } else {
                breakConnection(*cn, Error("почтовый ящик закрыт"));
            }
        }
        ahead_.clear();
        ready_.notify_all();
        // Once closing, no connection is added: these are all there will be.
        for (auto& cn : conns_) tasks.push_back(&cn->task);
    }
    for (auto* t : tasks)
        if (t->joinable()) t->join();
}

}  // namespace sw::imapsrc

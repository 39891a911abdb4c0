#include "imapsrc/pipeline.h"

#include <algorithm>
#include <cstring>
#include <thread>
#include <utility>

#include "core/thread.h"
#include "imapsrc/source.h"

namespace sw::imapsrc {

struct pipeline::item {
    enum class kind { body, examine };
    enum class state { queued, sent, streaming, failed, lost };
    kind k = kind::body;
    state st = state::queued;
    wanted w;
    std::string tag;
    lane* on = nullptr;     // the lane it was sent on
    bool claimed = false;   // an Open asked for it
    bool reserved = false;  // w.listed counts in on->reserved
    bool done = false;      // the whole literal arrived
    bool closed = false;    // its reader was closed
    std::optional<Error> err;
    int64_t size = -1;
    std::string data;  // arrived and not yet read, from off on
    size_t off = 0;
    std::vector<std::string> lines;  // an EXAMINE's untagged lines

    int64_t unread() const { return static_cast<int64_t>(data.size() - off); }
};

struct pipeline::lane {
    std::unique_ptr<conn> c;
    std::deque<itemPtr> direct;    // asked for by Open, not sent yet
    std::deque<itemPtr> flight;    // sent, answer not finished, in the order sent
    std::string folder, validity;  // the selection as the answers read so far leave it
    std::string sentFolder;        // the selection the commands sent so far work in
    bool examining = false;        // fetches wait until the EXAMINE in flight is answered
    int64_t reserved = 0;          // listed sizes of read-ahead items in flight or unread
    int64_t aheadBytes = 0;        // unread bytes of items nobody asked for yet
    int64_t held = 0;              // unread bytes of all its items
    int64_t left = 0;              // bytes of the literal being read
    bool dropping = false;         // that literal is read past, not kept
    bool continued = false;        // the next line goes on with a line a literal interrupted
    itemPtr target;                // the fetch the literal being read belongs to
    bool broken = false;
    std::condition_variable wake;  // the pump may have something to do
    sw::Thread task;
};

namespace {

constexpr size_t chunk = 65536;

Error changed(std::string_view key) { return errorf("{}: папка изменилась, письмо уйдёт в следующий запуск", key); }
Error vanished(std::string_view key) { return errorf("{}: письма уже нет в ящике", key); }
Error outOfOrder(std::string_view tag) { return errorf("сервер ответил не по порядку: ждали ответ на {}", tag); }

}  // namespace

pipeline::pipeline(std::function<std::unique_ptr<conn>()> pooled, connFn dial, pipelineLimits lim)
    : pooled_(std::move(pooled)), dial_(std::move(dial)), lim_(lim) {}

pipeline::~pipeline() { close(); }

int pipeline::connections() {
    std::lock_guard lock(mu_);
    return made_;
}

int64_t pipeline::peakHeld() {
    std::lock_guard lock(mu_);
    return peak_;
}

size_t pipeline::alive() const {
    return static_cast<size_t>(std::count_if(lanes_.begin(), lanes_.end(), [](auto& l) { return !l->broken; }));
}

void pipeline::expect(std::vector<wanted> order) {
    std::unique_lock lock(mu_);
    if (closing_) return;
    expected_ = std::move(order);
    cursor_ = 0;
    position_.clear();
    taken_.clear();
    for (size_t i = 0; i < expected_.size(); ++i) position_[expected_[i].key] = i;
    if (alive() == 0) {
        if (auto c = pooled_()) addLane(std::move(c), nullptr);
    }
    for (auto& l : lanes_) l->wake.notify_one();
}

// ---- the lanes' task ----

void pipeline::pump(lane& l) {
    for (;;) {
        std::string out;
        bool read = false, logout = false;
        {
            std::unique_lock lock(mu_);
            l.wake.wait(lock, [&] {
                return l.broken || (closing_ && l.flight.empty()) || sendable(l) || canRead(l) || stuck(l);
            });
            if (l.broken) break;
            if (closing_ && l.flight.empty()) {
                logout = true;
                l.broken = true;
            } else if (stuck(l)) {
                // Only a message longer than its listed size gets here: its reader has not
                // come yet and one behind it waits. Starting afresh elsewhere beats waiting.
                breakLane(l, Error("сервер прислал письмо длиннее заявленного"));
                break;
            } else {
                out = collect(l);
                read = canRead(l);
            }
        }
        if (logout) {
            (void)l.c->writeRaw(l.c->nextTag() + " LOGOUT\r\n");
            break;
        }
        if (!out.empty()) {
            l.c->renewDeadline();
            if (auto st = l.c->writeRaw(out); !st) {
                std::lock_guard lock(mu_);
                breakLane(l, st.error());
                break;
            }
        }
        if (read && !step(l)) break;
    }
    l.c->close();
}

const wanted* pipeline::nextAhead(lane& l) {
    while (cursor_ < expected_.size() && taken_.erase(expected_[cursor_].key) > 0) ++cursor_;
    if (cursor_ >= expected_.size()) return nullptr;
    const wanted& w = expected_[cursor_];
    // A message larger than the whole read-ahead goes alone, so nothing waits behind it.
    if (l.reserved + w.listed <= lim_.readAhead || (l.reserved == 0 && l.flight.empty())) return &w;
    return nullptr;
}

bool pipeline::sendable(lane& l) {
    if (closing_ || l.examining || l.flight.size() >= lim_.depth) return false;
    return !l.direct.empty() || nextAhead(l) != nullptr;
}

bool pipeline::canRead(const lane& l) const {
    if (l.flight.empty()) return false;
    if (l.left == 0 || l.dropping) return true;
    if (l.target->claimed) return l.target->unread() < lim_.streamAhead;
    return l.aheadBytes < lim_.readAhead;
}

bool pipeline::stuck(const lane& l) const {
    if (canRead(l) || l.flight.empty() || !l.target || l.target->claimed) return false;
    return std::any_of(l.flight.begin(), l.flight.end(),
                       [](auto& it) { return it->claimed && it->st == item::state::sent; });
}

std::string pipeline::collect(lane& l) {
    std::string out;
    while (!closing_ && !l.examining && l.flight.size() < lim_.depth) {
        const wanted* w = nullptr;
        if (!l.direct.empty()) {
            w = &l.direct.front()->w;
        } else {
            w = nextAhead(l);
        }
        if (!w) break;
        if (w->raw != l.sentFolder) {
            // The fetches of the folder go out once its UIDVALIDITY is known, so no old UID
            // ever reaches a renumbered folder.
            auto ex = std::make_shared<item>();
            ex->k = item::kind::examine;
            ex->w.raw = w->raw;
            ex->tag = l.c->nextTag();
            ex->st = item::state::sent;
            ex->on = &l;
            out += fmt::format("{} EXAMINE {}\r\n", ex->tag, quote(w->raw));
            l.flight.push_back(std::move(ex));
            l.sentFolder = w->raw;
            l.examining = true;
            break;
        }
        itemPtr it;
        if (!l.direct.empty()) {
            it = std::move(l.direct.front());
            l.direct.pop_front();
        } else {
            it = std::make_shared<item>();
            it->w = *w;
            it->reserved = true;
            l.reserved += w->listed;
            ahead_[w->key] = it;
            ++cursor_;
        }
        it->on = &l;
        if (l.validity != it->w.validity) {
            fail(*it, changed(it->w.key));
            continue;
        }
        it->tag = l.c->nextTag();
        it->st = item::state::sent;
        out += fmt::format("{} UID FETCH {} (BODY.PEEK[])\r\n", it->tag, it->w.uid);
        l.flight.push_back(std::move(it));
    }
    return out;
}

bool pipeline::step(lane& l) {
    // A reader closing its message may break the lane from another thread meanwhile: what is
    // left of the literal is read under the lock, the socket outside it.
    int64_t left = 0;
    {
        std::lock_guard lock(mu_);
        if (l.broken) return false;
        left = l.left;
    }
    if (left > 0) {
        char buf[chunk];
        size_t want = static_cast<size_t>(std::min<int64_t>(left, chunk));
        l.c->renewDeadline();
        auto n = l.c->readSome(std::span<char>(buf, want));
        std::lock_guard lock(mu_);
        if (l.broken) return false;
        if (!n || *n == 0) {
            breakLane(l, n ? Error("сервер закрыл соединение посреди письма") : n.error());
            return false;
        }
        l.left -= static_cast<int64_t>(*n);
        if (!l.dropping) {
            item& t = *l.target;
            t.data.append(buf, *n);
            l.held += static_cast<int64_t>(*n);
            if (!t.claimed) l.aheadBytes += static_cast<int64_t>(*n);
            peak_ = std::max(peak_, l.held);
            if (l.left == 0) t.done = true;
            ready_.notify_all();
        }
        if (l.left == 0) {
            l.dropping = false;
            l.target.reset();
        }
        return true;
    }

    l.c->renewDeadline();
    auto line = l.c->readResponse();
    std::lock_guard lock(mu_);
    if (l.broken) return false;
    if (!line) {
        breakLane(l, line.error());
        return false;
    }
    const std::string expectedTag = l.flight.front()->tag;
    std::string_view text = line->text;
    // The rest of a line a literal interrupted belongs to the same response.
    bool continued = std::exchange(l.continued, false);
    if (!continued && !text.starts_with("*") && !text.starts_with("+")) {
        // A server may finish commands it ran side by side in any order; a tag that was never
        // sent means the answers are out of step.
        auto tag = text.substr(0, text.find(' '));
        auto it = std::find_if(l.flight.begin(), l.flight.end(), [&](auto& i) { return i->tag == tag; });
        if (it == l.flight.end() || tag.size() == text.size()) {
            breakLane(l, outOfOrder(expectedTag));
            return false;
        }
        finish(l, it, text.substr(tag.size() + 1));
        return !l.broken;
    }
    if (line->literal) {
        l.continued = true;
        l.left = static_cast<int64_t>(*line->literal);
        l.dropping = true;
        if (!continued && text.find("BODY[]") != std::string_view::npos) {
            // Answers to fetches in flight together may come in any order: each body goes to
            // the fetch of its UID, never simply to the next one waiting.
            auto uid = digitsAfter(text, "UID", true);
            auto it = std::find_if(l.flight.begin(), l.flight.end(), [&](auto& i) {
                return i->k == item::kind::body && (uid.empty() ? i->st == item::state::sent : i->w.uid == uid);
            });
            if (it == l.flight.end()) {
                breakLane(l, outOfOrder(expectedTag));
                return false;
            }
            item& t = **it;
            if (t.st != item::state::sent) {
                // A second body for the same message: read past it.
            } else if (l.folder != t.w.raw || l.validity != t.w.validity) {
                fail(t, changed(t.w.key));
            } else {
                l.target = *it;
                l.dropping = false;
                t.size = l.left;
                t.st = item::state::streaming;
                if (l.left == 0) {
                    t.done = true;
                    l.target.reset();
                }
                ready_.notify_all();
            }
        }
        // Any other literal is read past, so the answers stay in step.
        if (l.left == 0) l.dropping = false;
        return true;
    }
    item& h = *l.flight.front();
    if (h.k == item::kind::examine) {
        h.lines.emplace_back(text);
    } else if (auto v = uidValidityIn(text)) {
        // The folder was renumbered under us: bodies of the old numbering are refused.
        l.validity = std::move(*v);
    }
    return true;
}

void pipeline::finish(lane& l, std::deque<itemPtr>::iterator at, std::string_view status) {
    itemPtr keep = *at;
    item& h = *keep;
    l.flight.erase(at);
    l.wake.notify_one();
    if (h.k == item::kind::examine) {
        l.examining = false;
        if (!(status.size() > 1 && status.starts_with("OK"))) {
            breakLane(l, errorf("сервер ответил: {}", status));
            return;
        }
        auto e = conn::examinedFrom(h.w.raw, h.lines);
        if (!e) {
            breakLane(l, e.error());
            return;
        }
        l.folder = h.w.raw;
        l.validity = e->uidValidity;
        return;
    }
    // After a body the status is not examined; without one it tells why.
    if (h.st != item::state::sent) return;
    if (l.folder != h.w.raw || l.validity != h.w.validity) {
        fail(h, changed(h.w.key));
    } else if ((status.size() > 1 && status.starts_with("NO")) ||
               status.find("UNAVAILABLE") != std::string_view::npos) {
        fail(h, wrapf(errUnavailable(), "{}: {} ({})", h.w.key, errUnavailable(), status));
    } else {
        fail(h, vanished(h.w.key));
    }
}

// ---- states of an item (all under mu_) ----

void pipeline::release(item& it) {
    if (it.reserved && it.on) it.on->reserved -= it.w.listed;
    it.reserved = false;
}

void pipeline::fail(item& it, Error e) {
    it.err = std::move(e);
    it.st = item::state::failed;
    release(it);
    ready_.notify_all();
}

void pipeline::lose(item& it, const Error& why) {
    it.err = why;
    it.st = item::state::lost;
    release(it);
    if (it.on) {
        it.on->held -= it.unread();
        if (!it.claimed) it.on->aheadBytes -= it.unread();
    }
    it.data = {};
    it.off = 0;
    if (auto f = ahead_.find(it.w.key); f != ahead_.end() && f->second.get() == &it) ahead_.erase(f);
}

void pipeline::breakLane(lane& l, const Error& why) {
    if (l.broken) return;
    l.broken = true;
    l.c->close();
    // What had not begun to arrive is fetched afresh when asked for; a body cut in the
    // middle ends with the error, after the bytes that did arrive.
    for (auto& it : l.direct) lose(*it, why);
    for (auto& it : l.flight) {
        if (it->k == item::kind::examine) continue;
        if (it->st == item::state::sent) {
            lose(*it, why);
        } else if (it->st == item::state::streaming && !it->done) {
            if (it->claimed) {
                it->err = why;
            } else {
                lose(*it, why);
            }
        }
    }
    l.direct.clear();
    l.flight.clear();
    l.target.reset();
    l.left = 0;
    ready_.notify_all();
    l.wake.notify_all();
}

// ---- Open ----

Result<std::unique_ptr<conn>> pipeline::connect(std::unique_lock<std::mutex>& lock) {
    ++dialing_;
    lock.unlock();
    auto c = pooled_();
    Result<std::unique_ptr<conn>> got = c ? Result<std::unique_ptr<conn>>(std::move(c)) : dial_();
    lock.lock();
    --dialing_;
    ready_.notify_all();
    if (got && closing_) return sw::fail(Error("почтовый ящик уже закрыт"));
    return got;
}

void pipeline::addLane(std::unique_ptr<conn> c, const itemPtr& first) {
    auto l = std::make_unique<lane>();
    l->folder = l->sentFolder = c->selected;
    l->validity = c->selectedValidity;
    l->c = std::move(c);
    if (first) l->direct.push_back(first);
    lane& ref = *l;
    lanes_.push_back(std::move(l));
    ++made_;
    ready_.notify_all();
    ref.task = sw::Thread([this, &ref] { pump(ref); });
}

size_t pipeline::room() const { return std::min(static_cast<size_t>(std::max(claims_, 0)), lim_.connections); }

Status pipeline::place(std::unique_lock<std::mutex>& lock, const itemPtr& it) {
    for (;;) {
        if (closing_) return sw::fail(Error("почтовый ящик уже закрыт"));
        lane* best = nullptr;
        for (auto& l : lanes_)
            if (!l->broken && l->flight.empty() && l->direct.empty()) {
                best = l.get();
                break;
            }
        // A new connection only while fewer are open than Opens run at once (and never more
        // than the limit): no more than one command at a time would have used.
        if (!best && alive() + static_cast<size_t>(dialing_) < room()) {
            auto c = connect(lock);
            if (!c) return sw::fail(c.error());
            addLane(std::move(*c), it);
            return {};
        }
        if (!best) {
            auto load = [&](const lane& l) {
                // A lane busy with a message larger than the read-ahead is the last choice.
                return (l.reserved >= lim_.readAhead ? 1000000 : 0) + l.flight.size() + l.direct.size();
            };
            for (auto& l : lanes_)
                if (!l->broken && (!best || load(*l) < load(*best))) best = l.get();
        }
        if (best) {
            best->direct.push_back(it);
            best->wake.notify_one();
            return {};
        }
        // Every connection there may be is still being made.
        ready_.wait(lock);
    }
}

void pipeline::grow(std::unique_lock<std::mutex>& lock) {
    if (growFailed_ || closing_ || cursor_ >= expected_.size()) return;
    if (alive() + static_cast<size_t>(dialing_) >= room()) return;
    for (auto& l : lanes_)
        if (!l->broken && l->flight.empty() && l->direct.empty()) return;
    auto c = connect(lock);
    if (!c) {
        // Whoever needs a connection of their own still dials; the read-ahead makes do.
        growFailed_ = true;
        return;
    }
    addLane(std::move(*c), nullptr);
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
    std::unique_lock lock(mu_);
    if (closing_) return sw::fail(Error("почтовый ящик уже закрыт"));
    ++claims_;
    auto direct = [&]() -> Result<itemPtr> {
        auto it = std::make_shared<item>();
        it->w = w;
        it->claimed = true;
        if (auto st = place(lock, it); !st) return sw::fail(st.error());
        return it;
    };
    itemPtr it;
    if (auto f = ahead_.find(w.key); f != ahead_.end()) {
        it = std::move(f->second);
        ahead_.erase(f);
        it->claimed = true;
        if (it->on) {
            it->on->aheadBytes -= it->unread();
            it->on->wake.notify_one();
        }
    } else {
        // Fetched now, so the read-ahead must not fetch it a second time when it gets there.
        if (auto p = position_.find(w.key); p != position_.end() && p->second >= cursor_) taken_.insert(w.key);
        auto d = direct();
        if (!d) {
            --claims_;
            return sw::fail(d.error());
        }
        it = std::move(*d);
    }
    grow(lock);
    bool again = false;
    for (;;) {
        ready_.wait(lock, [&] { return it->st != item::state::queued && it->st != item::state::sent; });
        if (it->st == item::state::lost && !again && !closing_) {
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
        if (it->st != item::state::streaming) {
            --claims_;
            return sw::fail(*it->err);
        }
        mirror::Opened o;
        o.Size = it->size;
        o.ContentType = "message/rfc822";
        o.Body = std::make_unique<pipedBody>(shared_from_this(), it);
        return o;
    }
}

Result<size_t> pipeline::readBody(item& it, std::span<char> buf) {
    std::unique_lock lock(mu_);
    if (buf.empty()) return size_t{0};
    if (it.closed) return sw::fail(Error("письмо уже закрыто"));
    ready_.wait(lock, [&] { return it.unread() > 0 || it.done || it.err; });
    if (it.unread() > 0) {
        size_t n = std::min(buf.size(), static_cast<size_t>(it.unread()));
        std::memcpy(buf.data(), it.data.data() + it.off, n);
        it.off += n;
        if (it.on) {
            it.on->held -= static_cast<int64_t>(n);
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
        release(it);
        return size_t{0};
    }
    return sw::fail(*it.err);
}

void pipeline::closeBody(item& it) {
    std::lock_guard lock(mu_);
    --claims_;
    it.closed = true;
    // In the middle of a literal the connection cannot carry on: as with one command at a
    // time, it ends, and what waited behind it is fetched afresh.
    if (it.st == item::state::streaming && !it.done && !it.err && it.on && !it.on->broken)
        breakLane(*it.on, Error("письмо закрыто недочитанным"));
    if (it.on) {
        it.on->held -= it.unread();
        it.on->wake.notify_one();
    }
    it.data = {};
    it.off = 0;
    release(it);
}

void pipeline::close() {
    {
        std::lock_guard lock(mu_);
        if (closing_) return;
        closing_ = true;
        for (auto& l : lanes_) {
            if (l->broken) continue;
            if (l->flight.empty() && l->direct.empty()) {
                l->wake.notify_one();  // logs out
            } else {
                breakLane(*l, Error("почтовый ящик закрыт"));
            }
        }
        ahead_.clear();
        ready_.notify_all();
    }
    for (auto& l : lanes_)
        if (l->task.joinable()) l->task.join();
}

}  // namespace sw::imapsrc

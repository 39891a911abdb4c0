// The protocol of one connection of the pipeline: which commands it writes (an EXAMINE before
// the fetches of each folder, then UID FETCH), how it reads the answers in whatever order they
// come and hands each body to its fetch, and how it ends when the answers make no sense.
#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "imapsrc/pipeline.h"
#include "imapsrc/pipeline_parts.h"
#include "imapsrc/source.h"
#include "imapsrc/wire.h"

namespace sw::imapsrc {

namespace {

constexpr size_t chunk = 65536;

Error changed(std::string_view key) { return errorf("{}: папка изменилась, письмо уйдёт в следующий запуск", key); }
Error vanished(std::string_view key) { return errorf("{}: письма уже нет в ящике", key); }
Error outOfOrder(std::string_view tag) { return errorf("сервер ответил не по порядку: ждали ответ на {}", tag); }

}  // namespace

// ---- the connections' task ----

void pipeline::pump(connection& link) {
    for (;;) {
        std::string out;
        bool read = false, logout = false;
        {
            MutexLock lock(mu_);
            auto& cn = of(link);
            while (!cn.broken && !(closing_ && cn.flight.empty()) && !sendable(link) && !canRead(link) && !stuck(link))
                link.wake.wait(mu_);
            if (cn.broken) break;
            if (closing_ && cn.flight.empty()) {
                logout = true;
                cn.broken = true;
            } else if (stuck(link)) {
                // Only a message longer than its listed size gets here: its reader has not
                // come yet and one behind it waits. Starting afresh elsewhere beats waiting.
                breakConnection(link, Error("сервер прислал письмо длиннее заявленного"));
                break;
            } else {
                out = collect(link);
                read = canRead(link);
            }
        }
        if (logout) {
            (void)link.c->writeRaw(link.c->nextTag() + " LOGOUT\r\n");
            break;
        }
        if (!out.empty()) {
            link.c->renewDeadline();
            if (auto st = link.c->writeRaw(out); !st) {
                MutexLock lock(mu_);
                breakConnection(link, st.error());
                break;
            }
        }
        if (read && !step(link)) break;
    }
    link.c->close();
}

const wanted* pipeline::nextAhead(connection& link) {
    for (;;) {
        while (cursor_ < expected_.size() && !taken_.empty() && taken_.erase(std::string(expected_[cursor_].key)) > 0)
            ++cursor_;
        if (cursor_ >= expected_.size()) return nullptr;
        if (parsedAt_ != cursor_) {
            parsedAt_ = cursor_;
            atCursor_ = parse_(expected_[cursor_].key);
            if (atCursor_) atCursor_->listed = expected_[cursor_].listed;
        }
        if (atCursor_) break;
        ++cursor_;  // names no message: nothing to read ahead
    }
    const wanted& w = *atCursor_;
    const auto& cn = of(link);
    // A message larger than the whole read-ahead goes alone, so nothing waits behind it.
    if (cn.reserved + w.listed <= lim_.readAhead || (cn.reserved == 0 && cn.flight.empty())) return &w;
    return nullptr;
}

bool pipeline::sendable(connection& link) {
    const auto& cn = of(link);
    if (closing_ || cn.examining || cn.flight.size() >= lim_.depth) return false;
    return !cn.direct.empty() || nextAhead(link) != nullptr;
}

bool pipeline::canRead(const connection& link) const {
    const auto& cn = of(link);
    if (cn.flight.empty()) return false;
    if (cn.left == 0 || cn.dropping) return true;
    const auto& target = of(*cn.target);
    if (target.claimed) return target.unread() < lim_.streamAhead;
    return cn.aheadBytes < lim_.readAhead;
}

bool pipeline::stuck(const connection& link) const {
    const auto& cn = of(link);
    if (canRead(link) || cn.flight.empty() || !cn.target || of(*cn.target).claimed) return false;
    return std::any_of(cn.flight.begin(), cn.flight.end(),
                       [this](auto& it) REQUIRES(mu_) { return of(*it).claimed && of(*it).st == item::state::sent; });
}

std::string pipeline::collect(connection& link) {
    auto& cn = of(link);
    std::string out;
    while (!closing_ && !cn.examining && cn.flight.size() < lim_.depth) {
        const wanted* w = nullptr;
        if (!cn.direct.empty()) {
            w = &of(*cn.direct.front()).w;
        } else {
            w = nextAhead(link);
        }
        if (!w) break;
        if (w->raw != cn.sentFolder) {
            // The fetches of the folder go out once its UIDVALIDITY is known, so no old UID
            // ever reaches a renumbered folder.
            auto ex = std::make_shared<item>();
            auto& e = of(*ex);
            e.k = item::kind::examine;
            e.w.raw = w->raw;
            e.tag = link.c->nextTag();
            e.st = item::state::sent;
            e.on = &link;
            out += fmt::format("{} EXAMINE {}\r\n", e.tag, quote(w->raw));
            cn.flight.push_back(std::move(ex));
            cn.sentFolder = w->raw;
            cn.examining = true;
            break;
        }
        itemPtr next;
        if (!cn.direct.empty()) {
            next = std::move(cn.direct.front());
            cn.direct.pop_front();
        } else {
            next = std::make_shared<item>();
            of(*next).w = *w;
            of(*next).reserved = true;
            cn.reserved += w->listed;
            ahead_[w->key] = next;
            ++cursor_;
        }
        auto& it = of(*next);
        it.on = &link;
        if (cn.validity != it.w.validity) {
            fail(*next, changed(it.w.key));
            continue;
        }
        it.tag = link.c->nextTag();
        it.st = item::state::sent;
        out += fmt::format("{} UID FETCH {} (BODY.PEEK[])\r\n", it.tag, it.w.uid);
        cn.flight.push_back(std::move(next));
    }
    return out;
}

bool pipeline::step(connection& link) {
    // A reader closing its message may break the connection from another thread meanwhile: what is
    // left of the literal is read under the lock, the socket outside it.
    int64_t left = 0;
    {
        MutexLock lock(mu_);
        if (of(link).broken) return false;
        left = of(link).left;
    }
    return left > 0 ? readLiteral(link, left) : readLine(link);
}

bool pipeline::readLiteral(connection& link, int64_t left) {
    char buf[chunk];
    size_t want = static_cast<size_t>(std::min<int64_t>(left, chunk));
    link.c->renewDeadline();
    auto n = link.c->readSome(std::span<char>(buf, want));
    MutexLock lock(mu_);
    auto& cn = of(link);
    if (cn.broken) return false;
    if (!n || *n == 0) {
        breakConnection(link, n ? Error("сервер закрыл соединение посреди письма") : n.error());
        return false;
    }
    cn.left -= static_cast<int64_t>(*n);
    if (!cn.dropping) {
        auto& t = of(*cn.target);
        t.data.append(buf, *n);
        cn.held += static_cast<int64_t>(*n);
        if (!t.claimed) cn.aheadBytes += static_cast<int64_t>(*n);
        peak_ = std::max(peak_, cn.held);
        if (cn.left == 0) t.done = true;
        ready_.notify_all();
    }
    if (cn.left == 0) {
        cn.dropping = false;
        cn.target.reset();
    }
    return true;
}

bool pipeline::readLine(connection& link) {
    link.c->renewDeadline();
    auto line = link.c->readResponse();
    MutexLock lock(mu_);
    auto& cn = of(link);
    if (cn.broken) return false;
    if (!line) {
        breakConnection(link, line.error());
        return false;
    }
    std::string_view text = line->text;
    // The rest of a line a literal interrupted belongs to the same response.
    bool continued = std::exchange(cn.continued, false);
    if (!continued && !text.starts_with("*") && !text.starts_with("+")) return tagged(link, text);
    if (line->literal) return literalStarts(link, text, *line->literal, continued);
    auto& h = of(*cn.flight.front());
    if (h.k == item::kind::examine) {
        h.lines.emplace_back(text);
    } else if (auto v = uidValidityIn(text)) {
        // The folder was renumbered under us: bodies of the old numbering are refused.
        cn.validity = std::move(*v);
    }
    return true;
}

bool pipeline::tagged(connection& link, std::string_view text) {
    auto& cn = of(link);
    // A server may finish commands it ran side by side in any order; a tag that was never
    // sent means the answers are out of step.
    auto tag = text.substr(0, text.find(' '));
    auto it =
        std::find_if(cn.flight.begin(), cn.flight.end(), [&](auto& i) REQUIRES(mu_) { return of(*i).tag == tag; });
    if (it == cn.flight.end() || tag.size() == text.size()) {
        breakConnection(link, outOfOrder(of(*cn.flight.front()).tag));
        return false;
    }
    finish(link, it, text.substr(tag.size() + 1));
    return !cn.broken;
}

bool pipeline::literalStarts(connection& link, std::string_view text, uint64_t size, bool continued) {
    auto& cn = of(link);
    cn.continued = true;
    cn.left = static_cast<int64_t>(size);
    cn.dropping = true;
    if (!continued && text.find("BODY[]") != std::string_view::npos) {
        // Answers to fetches in flight together may come in any order: each body goes to
        // the fetch of its UID, never simply to the next one waiting.
        auto uid = digitsAfter(text, "UID", true);
        auto it = std::find_if(cn.flight.begin(), cn.flight.end(), [&](auto& i) REQUIRES(mu_) {
            const auto& f = of(*i);
            return f.k == item::kind::body && (uid.empty() ? f.st == item::state::sent : f.w.uid == uid);
        });
        if (it == cn.flight.end()) {
            breakConnection(link, outOfOrder(of(*cn.flight.front()).tag));
            return false;
        }
        bodyStarts(link, *it);
    }
    // Any other literal is read past, so the answers stay in step.
    if (cn.left == 0) cn.dropping = false;
    return true;
}

void pipeline::bodyStarts(connection& link, const itemPtr& at) {
    auto& cn = of(link);
    auto& t = of(*at);
    if (t.st != item::state::sent) return;  // a second body for the same message: read past it
    if (cn.folder != t.w.raw || cn.validity != t.w.validity) {
        fail(*at, changed(t.w.key));
        return;
    }
    cn.target = at;
    cn.dropping = false;
    t.size = cn.left;
    t.st = item::state::streaming;
    if (cn.left == 0) {
        t.done = true;
        cn.target.reset();
    }
    ready_.notify_all();
}

void pipeline::finish(connection& link, std::deque<itemPtr>::iterator at, std::string_view status) {
    auto& cn = of(link);
    itemPtr keep = *at;
    auto& h = of(*keep);
    cn.flight.erase(at);
    link.wake.notify_one();
    if (h.k == item::kind::examine) {
        cn.examining = false;
        if (!(status.size() > 1 && status.starts_with("OK"))) {
            breakConnection(link, errorf("сервер ответил: {}", status));
            return;
        }
        auto e = conn::examinedFrom(h.w.raw, h.lines);
        if (!e) {
            breakConnection(link, e.error());
            return;
        }
        cn.folder = h.w.raw;
        cn.validity = e->uidValidity;
        return;
    }
    // After a body the status is not examined; without one it tells why.
    if (h.st != item::state::sent) return;
    if (cn.folder != h.w.raw || cn.validity != h.w.validity) {
        fail(*keep, changed(h.w.key));
    } else if ((status.size() > 1 && status.starts_with("NO")) ||
               status.find("UNAVAILABLE") != std::string_view::npos) {
        // The folder may be gone or made anew under the selection (Cyrus answers "Mailbox does not
        // exist"): the next fetch opens it again and learns its number, rather than every
        // message of it waiting through its retries.
        cn.sentFolder.clear();
        fail(*keep, wrapf(errUnavailable(), "{}: {} ({})", h.w.key, errUnavailable(), status));
    } else {
        fail(*keep, vanished(h.w.key));
    }
}

void pipeline::breakConnection(connection& link, const Error& why) {
    auto& cn = of(link);
    if (cn.broken) return;
    cn.broken = true;
    link.c->close();
    // What had not begun to arrive is fetched afresh when asked for; a body cut in the
    // middle ends with the error, after the bytes that did arrive.
    for (auto& it : cn.direct) lose(*it, why);
    for (auto& it : cn.flight) {
        auto& f = of(*it);
        if (f.k == item::kind::examine) continue;
        if (f.st == item::state::sent) {
            lose(*it, why);
        } else if (f.st == item::state::streaming && !f.done) {
            if (f.claimed) {
                f.err = why;
            } else {
                lose(*it, why);
            }
        }
    }
    cn.direct.clear();
    cn.flight.clear();
    cn.target.reset();
    cn.left = 0;
    ready_.notify_all();
    link.wake.notify_all();
}

}  // namespace sw::imapsrc

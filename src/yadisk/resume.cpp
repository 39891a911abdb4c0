/*
 * Judges whether an HTTP answer carries on a download from a given offset, and runs the body that
 * strings such answers into one stream. resumingBody::read counts the bytes it gives out and, when
 * a piece breaks, passes that count to the reopen callback. The callback builds the request with
 * rangeHeaders and judges the answer with checkRange against the identity taken from the first
 * response. The body does not examine a new piece itself, so a callback that skips checkRange
 * could splice in bytes of another file.
 */
#include "yadisk/resume.h"

#include <fmt/format.h>

#include <charconv>

namespace sw::yadisk {

namespace {

// "bytes first-last/total"; total is -1 for "*".
struct contentRange {
    int64_t first = 0, last = 0, total = -1;
};

std::optional<int64_t> number(std::string_view s) {
    int64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so "12x" leaves end short of the
    // text and is refused. It also accepts a minus sign, hence the test of v.
    if (ec != std::errc() || end != s.data() + s.size() || s.empty() || v < 0) return std::nullopt;
    return v;
}

bool bytesUnit(std::string_view s) {
    constexpr std::string_view unit = "bytes";
    if (s.size() != unit.size()) return false;
    // Setting bit 0x20 lowers ASCII capitals, so "Bytes" matches as well.
    for (size_t i = 0; i < s.size(); ++i)
        if ((s[i] | 0x20) != unit[i]) return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::optional<contentRange> parseContentRange(std::string_view v) {
    v = trim(v);
    if (v.size() <= 5 || !bytesUnit(v.substr(0, 5))) return std::nullopt;
    v = trim(v.substr(5));
    const size_t dash = v.find('-'), slash = v.find('/');
    if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
    auto first = number(trim(v.substr(0, dash)));
    auto last = number(trim(v.substr(dash + 1, slash - dash - 1)));
    std::string_view total = trim(v.substr(slash + 1));
    if (!first || !last || *last < *first) return std::nullopt;
    contentRange r{.first = *first, .last = *last};
    if (total != "*") {
        auto t = number(total);
        // Positions count from zero, so the total must exceed last: "0-9/10" passes, "0-9/9" does
        // not.
        if (!t || *t <= *last) return std::nullopt;
        r.total = *t;
    }
    return r;
}

}  // namespace

fileIdentity identityOf(const net::Response& resp) {
    return {.size = resp.contentLength, .etag = resp.headers.get("ETag")};
}

net::Headers rangeHeaders(int64_t offset) { return {{"Range", fmt::format("bytes={}-", offset)}}; }

rangeAnswer checkRange(const net::Response& resp, int64_t offset, const fileIdentity& id) {
    const std::string etag = resp.headers.get("ETag");
    if (resp.status == 200) {
        // From the start is the rest too when nothing was handed out yet.
        const bool same = resp.contentLength == id.size && (id.etag.empty() || etag == id.etag);
        return offset == 0 && id.size >= 0 && same ? rangeAnswer::rest : rangeAnswer::ignored;
    }
    if (resp.status != 206) return rangeAnswer::other;
    auto r = parseContentRange(resp.headers.get("Content-Range"));
    if (!r || r->first != offset) return rangeAnswer::other;
    // A total the first answer did not give can only be trusted beside the same ETag.
    if (!id.etag.empty() && etag != id.etag) return rangeAnswer::other;
    if (id.size >= 0) {
        // A total of "*" is -1 here and so never equals a known size.
        if (r->total != id.size) return rangeAnswer::other;
    } else if (id.etag.empty() || r->total < 0) {
        return rangeAnswer::other;
    }
    // Only the whole rest: a shorter stretch would end the stream before the file's end.
    if (r->last != r->total - 1) return rangeAnswer::other;
    // The total is known by now. With 1000 bytes and offset 400, the range must be 400-999/1000
    // and a declared length must be 600; an undeclared one (-1) passes.
    if (resp.contentLength >= 0 && resp.contentLength != r->total - offset) return rangeAnswer::other;
    return rangeAnswer::rest;
}

Error changedWhileRead(std::string_view key) {
    return errorf("{}: файл на Диске изменился во время чтения — возьмём при следующем запуске", key);
}

Result<size_t> resumingBody::read(std::span<char> buf) {
    if (closed_) return cur_->read(buf);  // the closed body's own answer
    if (failed_) return fail(*failed_);
    // Keeps the error, so that later reads repeat it and reopen is not called again.
    auto end = [this](Error e) -> Result<size_t> {
        failed_ = std::move(e);
        return fail(*failed_);
    };
    for (;;) {
        auto n = cur_->read(buf);
        if (n) {
            offset_ += int64_t(*n);
            piece_ += int64_t(*n);
            return n;
        }
        Error broke = std::move(n.error());
        // A resumed piece that brought nothing shows the server will not give the rest now.
        if (resumes_ > 0 && piece_ == 0) return end(std::move(broke));
        // The first piece counts too: after four thin pieces in a row thin_ is 4 and the rest is
        // still asked for, the fifth makes it 5 and ends the download. One piece of a full
        // mebibyte sets the count back to 0.
        thin_ = piece_ < thinPiece ? thin_ + 1 : 0;
        if (thin_ > maxThinInARow) return end(std::move(broke));
        (void)cur_->close();
        auto next = reopen_(offset_, broke);
        if (!next) return end(std::move(next.error()));
        // Replaced only on success: after a failed reopen cur_ still holds the old piece, so
        // close() has a body to call.
        cur_ = std::move(*next);
        piece_ = 0;
        ++resumes_;
    }
}

Status resumingBody::close() {
    if (closed_) return {};
    closed_ = true;
    return cur_->close();
}

}  // namespace sw::yadisk

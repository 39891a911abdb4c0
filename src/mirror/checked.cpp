#include "mirror/checked.h"

#include <fmt/format.h>

namespace sw::mirror {

Checked::Checked(Reader& body, std::string_view key, int64_t size, std::string_view md5)
    : body_(body), key_(key), size_(size), md5_(md5OfETag(md5)) {
    if (!md5_.empty()) digest_.emplace(Digest::Kind::MD5);
}

Result<size_t> Checked::fail(Error e) {
    mismatch_ = e;
    return sw::fail(std::move(e));
}

void Checked::take(std::span<const char> bytes) {
    count_ += static_cast<int64_t>(bytes.size());
    if (digest_) digest_->update(std::string_view(bytes.data(), bytes.size()));
}

Status Checked::prove() {
    // The count is checked before the digest, so a cut body is reported by its size and not as a
    // wrong checksum. A negative size skips this check.
    if (size_ >= 0 && count_ != size_) {
        return sw::fail(
            errorf("{}: источник отдал {} байт вместо объявленных {} — копия не сохранена", key_, count_, size_));
    }
    if (digest_) {
        std::string got = hexLower(digest_->finish());
        digest_.reset();
        if (got != md5_) {
            return sw::fail(
                errorf("{}: содержимое не совпало с контрольной суммой источника (MD5 {} вместо {}) — "
                       "копия не сохранена",
                       key_, got, md5_));
        }
    }
    return {};
}

Result<size_t> Checked::read(std::span<char> buf) {
    if (mismatch_) return sw::fail(*mismatch_);
    // This zero does not mean the end; the source is not touched.
    if (buf.empty()) return size_t(0);
    for (;;) {
        if (proven_) {
            if (!holding_) return size_t(0);
            buf[0] = held_;
            holding_ = false;
            return size_t(1);
        }
        // The byte held back goes first; what is read now stands behind it.
        size_t off = 0;
        char spare = 0;
        std::span<char> into = buf;
        if (holding_) {
            if (buf.size() == 1) {
                // The held byte will fill the only place in buf, so the new byte needs one of its
                // own.
                into = std::span<char>(&spare, 1);
            } else {
                buf[0] = held_;
                off = 1;
                into = buf.subspan(1);
            }
        }
        auto got = body_.read(into);
        // This failure is not stored in mismatch_, and holding_ is unchanged, so the held byte is
        // not lost if the caller reads again.
        if (!got) return got;  // the source's own failure, as it is
        if (*got == 0) {
            if (auto st = prove(); !st) return fail(st.error());
            proven_ = true;
            // With off set, the held byte already lies in buf[0] and goes out now. Otherwise the
            // next turn of the loop hands it out through the proven_ branch.
            if (off > 0) holding_ = false;
            if (off > 0) return off;
            continue;  // hands out the held byte, or the end
        }
        take(into.first(*got));
        // A body that is too long fails at the first excess byte, without reading the rest.
        if (size_ >= 0 && count_ > size_) {
            return fail(errorf("{}: источник отдал больше объявленных {} байт — копия не сохранена", key_, size_));
        }
        if (into.data() == &spare) {
            // One byte asked for: the held one goes out, the new one is held.
            buf[0] = held_;
            held_ = spare;
            return size_t(1);
        }
        const size_t n = off + *got;
        // With a buffer of 4 and the body "abcde", the first read returns "abc" and holds "d", the
        // second returns "d" and holds "e", and the third returns "e" after the proof. When n is 1
        // the loop goes on, since returning 0 would look like the end.
        held_ = buf[n - 1];
        holding_ = true;
        if (n > 1) return n - 1;
        // Only one byte so far, and it is held: read on.
    }
}

}  // namespace sw::mirror

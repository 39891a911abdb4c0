/*
 * Packs listing entries into byte blocks and unpacks them again in the same order. Adding writes
 * shared key length, remaining length, remaining key bytes, size and raw time; draining must read
 * the fields in exactly that order, as nothing in the bytes marks them. Both sides start from an
 * empty key at each block.
 */
#include "mirror/packed.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/time.h"
#include "mirror/etag.h"
#include "mirror/varint.h"

namespace sw::mirror {

namespace {

static_assert(std::is_trivially_copyable_v<Time> && sizeof(Time) == 8, "a time is packed as its eight bytes");

void appendVarint(std::vector<uint8_t>& out, uint64_t v) {
    uint8_t b[maxVarint];
    out.insert(out.end(), b, putVarint(b, v));
}

// Sizes are never negative as listed, but nothing here depends on it.
uint64_t zigzag(int64_t v) { return (uint64_t(v) << 1) ^ uint64_t(v >> 63); }
// Undoes zigzag, where the lowest bit carries the sign: -2 is packed as 3, and 3 gives 1 ^ -1 =
// -2.
int64_t unzigzag(uint64_t v) { return int64_t(v >> 1) ^ -int64_t(v & 1); }

}  // namespace

void PackedPages::add(const Listing& page) {
    for (const Listing::Entry& e : page) {
        const std::string_view key = e.key();
        size_t shared = 0;
        const size_t most = std::min(key.size(), last_.size());
        while (shared < most && key[shared] == last_[shared]) shared++;
        // An upper bound, with each varint at its longest, so an entry that passes the check below
        // cannot outgrow the block's reserve.
        const size_t need = 3 * maxVarint + (key.size() - shared) + sizeof(Time);
        if (blocks_.empty() || (blocks_.back().entries > 0 && blocks_.back().bytes.size() + need > blockBytes)) {
            // The whole key is written, since drain clears its key between blocks. Within a block,
            // "a/b2" after "a/b1" stores 3 and "2".
            shared = 0;
            blocks_.emplace_back();
            blocks_.back().bytes.reserve(std::max(blockBytes, 3 * maxVarint + key.size() + sizeof(Time)));
        }
        std::vector<uint8_t>& out = blocks_.back().bytes;
        appendVarint(out, shared);
        appendVarint(out, key.size() - shared);
        out.insert(out.end(), key.begin() + std::ptrdiff_t(shared), key.end());
        appendVarint(out, zigzag(e.size()));
        const Time t = e.modified();
        uint8_t raw[sizeof(Time)];
        std::memcpy(raw, &t, sizeof raw);
        out.insert(out.end(), raw, raw + sizeof raw);
        last_.assign(key);
        blocks_.back().entries++;
        count_++;
    }
}

void PackedPages::drain(const std::function<void(const Listing&)>& each) {
    Listing page;
    std::string key;
    for (packedBlock& b : blocks_) {
        key.clear();
        const uint8_t* p = b.bytes.data();
        for (size_t i = 0; i < b.entries; i++) {
            uint64_t shared = 0, rest = 0, size = 0;
            p = getVarint(p, shared);
            p = getVarint(p, rest);
            // key still holds the previous entry's key; cutting it to the shared length leaves the
            // prefix the rest is appended to.
            key.resize(shared);
            key.append(reinterpret_cast<const char*>(p), rest);
            p += rest;
            p = getVarint(p, size);
            Time t;
            std::memcpy(&t, p, sizeof t);
            p += sizeof t;
            page.add(key, unzigzag(size), EntityTag{}, t);
            if (page.size() == pageSize) {
                each(page);
                page = Listing();
            }
        }
        // Swapping frees the memory at once, where clear() would keep the capacity.
        std::vector<uint8_t>().swap(b.bytes);
    }
    if (!page.empty()) each(page);
    blocks_.clear();
    last_.clear();
    count_ = 0;
}

}  // namespace sw::mirror

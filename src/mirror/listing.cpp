#include "mirror/listing.h"

#include <algorithm>
#include <cstring>
#include <ostream>
#include <utility>

#include "core/crypto.h"
#include "mirror/etag.h"
#include "mirror/varint.h"

namespace sw::mirror {

namespace {

constexpr size_t md5Bytes = 16;

std::string_view chars(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }

}  // namespace

// ---- TagView ---------------------------------------------------------------------------------

std::string TagView::str() const {
    if (empty()) return {};
    if (*p_ == md5) return plainMD5();
    uint64_t n = 0;
    const uint8_t* t = getVarint(p_ + 1, n);
    return std::string(chars(t, n));
}

size_t TagView::recordBytes() const {
    if (empty()) return 1;
    if (*p_ == md5) return 1 + md5Bytes;
    uint64_t n = 0;
    const uint8_t* t = getVarint(p_ + 1, n);
    return size_t(t - p_) + n;
}

std::string TagView::plainMD5() const {
    if (p_ == nullptr || *p_ != md5) return {};
    return hexLower(chars(p_ + 1, md5Bytes));
}

std::ostream& operator<<(std::ostream& o, const TagView& t) { return o << t.str(); }

std::string md5OfETag(const TagView& tag) {
    if (std::string plain = tag.plainMD5(); !plain.empty()) return plain;
    return md5OfETag(std::string_view(tag.str()));
}

// ---- Entry -----------------------------------------------------------------------------------

std::string_view Listing::Entry::key() const {
    uint64_t n = 0;
    const uint8_t* k = getVarint(rec_, n);
    return chars(k, n);
}

TagView Listing::Entry::etag() const {
    uint64_t n = 0;
    const uint8_t* k = getVarint(rec_, n);
    return TagView(k + n);
}

Object Listing::Entry::object() const {
    return Object{.Key = std::string(key()), .Size = size_, .ETag = etag().tag(), .LastModified = modified_};
}

// ---- Listing ---------------------------------------------------------------------------------

Listing::Listing(std::initializer_list<Object> objs) {
    for (const Object& o : objs) add(o);
}

Listing::Listing(const std::vector<Object>& objs) {
    for (const Object& o : objs) add(o);
}

Listing::Listing(const Listing& o) {
    for (const Entry& e : o) add(e);
}

Listing& Listing::operator=(const Listing& o) {
    if (this != &o) *this = Listing(o);
    return *this;
}

Listing::Listing(Listing&& o) noexcept
    : arena_(std::move(o.arena_)),
      entries_(std::move(o.entries_)),
      count_(std::exchange(o.count_, 0)),
      writeOrder_(std::exchange(o.writeOrder_, true)) {
    o.arena_.clear();
    o.entries_.clear();
}

Listing& Listing::operator=(Listing&& o) noexcept {
    if (this != &o) {
        arena_ = std::move(o.arena_);
        entries_ = std::move(o.entries_);
        count_ = std::exchange(o.count_, 0);
        writeOrder_ = std::exchange(o.writeOrder_, true);
        o.arena_.clear();
        o.entries_.clear();
    }
    return *this;
}

Listing::~Listing() = default;

uint8_t* Listing::reserve(size_t n) {
    if (arena_.empty() || arena_.back().size - arena_.back().used < n) {
        // A record never spans blocks; one larger than a block gets a block of its own size.
        const size_t size = std::max(n, bytesPerBlock);
        arena_.push_back({.bytes = std::make_unique_for_overwrite<uint8_t[]>(size), .size = size, .used = 0});
    }
    arenaBlock& b = arena_.back();
    uint8_t* p = b.bytes.get() + b.used;
    b.used += n;
    return p;
}

const uint8_t* Listing::record(std::string_view p, std::string_view key, TagView etag) {
    const size_t keyLen = p.size() + key.size();
    const size_t tagLen = etag.recordBytes();
    uint8_t* rec = reserve(varintSize(keyLen) + keyLen + tagLen);
    uint8_t* w = putVarint(rec, keyLen);
    // An empty view may have no data at all, which memcpy must not be given.
    if (!p.empty()) std::memcpy(w, p.data(), p.size());
    if (!key.empty()) std::memcpy(w + p.size(), key.data(), key.size());
    w += keyLen;
    // A tag is copied as the record holds it.
    if (etag.empty()) {
        *w = TagView::none;
    } else {
        std::memcpy(w, etag.p_, tagLen);
    }
    return rec;
}

const uint8_t* Listing::record(std::string_view key, const EntityTag& etag) {
    // The tag in the record's own form first, so that one path writes every record.
    if (const uint8_t* digest = etag.md5Digest()) {
        uint8_t tag[1 + md5Bytes];
        tag[0] = TagView::md5;
        std::memcpy(tag + 1, digest, md5Bytes);
        return record({}, key, TagView(tag));
    }
    if (etag.empty()) return record({}, key, TagView());
    // Rare (a multipart upload's tag, a server's own form): built the long way.
    const std::string text = etag.str();
    std::vector<uint8_t> buf(1 + maxVarint + text.size());
    buf[0] = TagView::text;
    std::memcpy(putVarint(buf.data() + 1, text.size()), text.data(), text.size());
    return record({}, key, TagView(buf.data()));
}

Listing::Entry& Listing::grow() {
    if (count_ % entriesPerBlock == 0 && count_ / entriesPerBlock == entries_.size())
        entries_.push_back(std::make_unique<Entry[]>(entriesPerBlock));
    return at(count_++);
}

void Listing::add(std::string_view key, int64_t size, const EntityTag& etag, Time modified) {
    const uint8_t* rec = record(key, etag);
    Entry& e = grow();
    e.rec_ = rec;
    e.size_ = size;
    e.modified_ = modified;
}

void Listing::add(const Object& o) { add(o.Key, o.Size, o.ETag, o.LastModified); }

void Listing::add(const Entry& e) {
    // The record is written before the entry: e may be one of this listing's own.
    const uint8_t* rec = record({}, e.key(), e.etag());
    const Entry copy{e};
    Entry& n = grow();
    n = copy;
    n.rec_ = rec;
}

bool Listing::sortedByKey() const {
    return std::is_sorted(begin(), end(), [](const Entry& a, const Entry& b) { return a.key() < b.key(); });
}

void Listing::sortByKey() {
    if (sortedByKey()) return;
    std::vector<uint32_t> order(count_);
    for (size_t i = 0; i < count_; i++) order[i] = uint32_t(i);
    std::stable_sort(order.begin(), order.end(),
                     [this](uint32_t a, uint32_t b) { return (*this)[a].key() < (*this)[b].key(); });
    writeOrder_ = false;
    // Position i takes the entry at order[i]: each cycle of the permutation moves round once,
    // in place, so sorting costs the order's four bytes an entry and not a second listing.
    for (size_t i = 0; i < count_; i++) {
        if (order[i] == i) continue;
        const Entry first = at(i);
        size_t j = i;
        for (;;) {
            const size_t k = order[j];
            order[j] = uint32_t(j);
            if (k == i) {
                at(j) = first;
                break;
            }
            at(j) = at(k);
            j = k;
        }
    }
}

void Listing::prependToKeys(std::string_view p) {
    if (p.empty() || count_ == 0) return;
    // The records are rewritten into a new arena in entry order. While the entries still run in
    // the order their records were written (as they do until a sort), each old block is freed
    // once the entries have moved past it, so the listing is never held twice.
    std::vector<arenaBlock> old = std::move(arena_);
    arena_.clear();
    size_t oldBlock = 0;  // every block before it is freed
    auto inBlock = [&](const uint8_t* rec, size_t b) {
        return rec >= old[b].bytes.get() && rec < old[b].bytes.get() + old[b].size;
    };
    for (size_t i = 0; i < count_; i++) {
        Entry& e = at(i);
        if (writeOrder_) {
            while (oldBlock + 1 < old.size() && !inBlock(e.rec_, oldBlock)) old[oldBlock++].bytes.reset();
        }
        e.rec_ = record(p, e.key(), e.etag());
    }
}

std::vector<Object> Listing::objects() const {
    std::vector<Object> out;
    out.reserve(count_);
    for (const Entry& e : *this) out.push_back(e.object());
    return out;
}

}  // namespace sw::mirror

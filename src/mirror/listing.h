// A listing as the engine holds it for a whole run: a million entries for a large Disk. Each
// entry is 24 bytes (a position and two integers); its key and tag go once into blocks of
// plain bytes, an MD5 tag as its 16 bytes. Nothing is ever held in one growing array, so
// gathering a listing never holds it twice, and a listing is filled page by page as it is read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"
#include "mirror/etag.h"

namespace sw::mirror {

// One listed item of a source or destination, as a value of its own: what a listing is filled
// from and what a copy of an entry gives.
struct Object {
    std::string Key;    // full key, "/" between its parts
    int64_t Size = 0;   // bytes of content
    EntityTag ETag;     // may be empty; carried along, never compared
    Time LastModified;  // zero time: not available
};

// A listed ETag, as a view into its listing.
class TagView {
public:
    TagView() = default;
    bool empty() const { return p_ == nullptr || *p_ == none; }
    // The text as listed.
    std::string str() const;
    // The content's MD5 in lowercase hexadecimal when the tag is just that, else empty.
    std::string plainMD5() const;
    EntityTag tag() const { return EntityTag(str()); }

    friend bool operator==(const TagView& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const TagView& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& o, const TagView& t);

private:
    friend class Listing;
    // The kinds of tag a record holds after its key.
    static constexpr uint8_t none = 0, md5 = 1, text = 2;
    explicit TagView(const uint8_t* p) : p_(p) {}
    // The bytes of the tag as a record holds them, its kind included.
    size_t recordBytes() const;
    const uint8_t* p_ = nullptr;  // the kind, then its bytes
};

std::string md5OfETag(const TagView& tag);

class Listing {
public:
    // One listed object. Views it hands out are valid while the listing lives.
    class Entry {
    public:
        std::string_view key() const;
        int64_t size() const { return size_; }
        TagView etag() const;
        Time modified() const { return modified_; }  // zero time: not available
        Object object() const;                       // a copy of its own

    private:
        friend class Listing;
        const uint8_t* rec_ = nullptr;  // key length, key, tag
        int64_t size_ = 0;
        Time modified_;
    };

    class iterator {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = Entry;
        using difference_type = std::ptrdiff_t;
        using pointer = const Entry*;
        using reference = const Entry&;
        iterator() = default;
        reference operator*() const { return (*l_)[i_]; }
        pointer operator->() const { return &(*l_)[i_]; }
        reference operator[](difference_type d) const { return (*l_)[i_ + size_t(d)]; }
        iterator& operator++() { return ++i_, *this; }
        iterator operator++(int) { return iterator(l_, i_++); }
        iterator& operator--() { return --i_, *this; }
        iterator operator--(int) { return iterator(l_, i_--); }
        iterator& operator+=(difference_type d) { return i_ += size_t(d), *this; }
        iterator& operator-=(difference_type d) { return i_ -= size_t(d), *this; }
        friend iterator operator+(iterator a, difference_type d) { return a += d; }
        friend iterator operator+(difference_type d, iterator a) { return a += d; }
        friend iterator operator-(iterator a, difference_type d) { return a -= d; }
        friend difference_type operator-(const iterator& a, const iterator& b) {
            return difference_type(a.i_) - difference_type(b.i_);
        }
        friend bool operator==(const iterator& a, const iterator& b) { return a.i_ == b.i_; }
        friend auto operator<=>(const iterator& a, const iterator& b) { return a.i_ <=> b.i_; }

    private:
        friend class Listing;
        iterator(const Listing* l, size_t i) : l_(l), i_(i) {}
        const Listing* l_ = nullptr;
        size_t i_ = 0;
    };

    Listing() = default;
    Listing(std::initializer_list<Object> objs);
    Listing(const std::vector<Object>& objs);  // NOLINT(google-explicit-constructor): fakes list vectors
    Listing(const Listing& o);
    Listing& operator=(const Listing& o);
    Listing(Listing&& o) noexcept;
    Listing& operator=(Listing&& o) noexcept;
    ~Listing();

    void add(std::string_view key, int64_t size, const EntityTag& etag, Time modified);
    void add(const Object& o);
    // A copy of an entry of this or another listing.
    void add(const Entry& e);

    size_t size() const { return count_; }
    bool empty() const { return count_ == 0; }
    const Entry& operator[](size_t i) const { return entries_[i / entriesPerBlock][i % entriesPerBlock]; }
    const Entry& front() const { return (*this)[0]; }
    const Entry& back() const { return (*this)[count_ - 1]; }
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, count_}; }

    bool sortedByKey() const;
    // Orders the entries by key as byte strings, a key's entries in their listed order.
    void sortByKey();
    // Puts p in front of every key.
    void prependToKeys(std::string_view p);

    // Copies of every entry, in order (for tests and small listings).
    std::vector<Object> objects() const;

private:
    static constexpr size_t entriesPerBlock = 4096;
    static constexpr size_t bytesPerBlock = 64 * 1024;

    Entry& at(size_t i) { return entries_[i / entriesPerBlock][i % entriesPerBlock]; }
    // A new entry at the end, for the caller to fill.
    Entry& grow();
    // Room for n more bytes of records, in one block.
    uint8_t* reserve(size_t n);
    // A record for key and etag (with p in front of the key), at the arena's end.
    const uint8_t* record(std::string_view p, std::string_view key, TagView etag);
    const uint8_t* record(std::string_view key, const EntityTag& etag);

    struct arenaBlock {
        std::unique_ptr<uint8_t[]> bytes;
        size_t size = 0, used = 0;
    };
    std::vector<arenaBlock> arena_;
    std::vector<std::unique_ptr<Entry[]>> entries_;
    size_t count_ = 0;
    bool writeOrder_ = true;  // the entries run in the order their records were written
};

}  // namespace sw::mirror

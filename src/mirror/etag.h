// An object's ETag (EntityTag) as its source or destination listed it. Most are the MD5 of the content in
// 32 lowercase hexadecimal digits: those are kept as their 16 bytes, without an allocation of
// their own (a listing holds one per object, a million of them for a large Disk). Any other
// text is kept exactly as it came.
#pragma once

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

namespace sw::mirror {

class EntityTag {
public:
    EntityTag() = default;
    EntityTag(std::string_view text);  // NOLINT(google-explicit-constructor): listed text becomes a tag
    EntityTag(const std::string& text) : EntityTag(std::string_view(text)) {}
    EntityTag(const char* text) : EntityTag(std::string_view(text)) {}
    EntityTag(const EntityTag& o);
    EntityTag& operator=(const EntityTag& o);
    EntityTag(EntityTag&& o) noexcept : md5_(o.md5_), text_(std::exchange(o.text_, nullptr)) {}
    EntityTag& operator=(EntityTag&& o) noexcept;
    ~EntityTag();

    bool empty() const { return text_ == nullptr; }
    // The text as listed.
    std::string str() const;
    // The content's MD5 in lowercase hexadecimal when the tag is just that, else empty.
    std::string plainMD5() const;
    // The 16 bytes of the MD5 when the tag is just that, else nullptr.
    const uint8_t* md5Digest() const { return isMD5() ? md5_.data() : nullptr; }
    void clear() { *this = EntityTag(); }

    friend bool operator==(const EntityTag& a, const EntityTag& b);
    friend bool operator==(const EntityTag& a, std::string_view b) { return a.str() == b; }
    friend bool operator==(const EntityTag& a, const std::string& b) { return a.str() == b; }
    friend bool operator==(const EntityTag& a, const char* b) { return a.str() == b; }
    friend std::ostream& operator<<(std::ostream& o, const EntityTag& t);

private:
    bool isMD5() const { return text_ == md5Marker(); }
    bool ownsText() const { return text_ != nullptr && !isMD5(); }
    // Stands in text_ for a tag kept as its MD5.
    static const std::string* md5Marker();

    std::array<uint8_t, 16> md5_{};
    // nullptr: no tag; md5Marker(): the tag is md5_; otherwise the tag's own text, owned. One
    // pointer rather than a kind and a pointer keeps the tag within a std::string's size.
    const std::string* text_ = nullptr;
};

// The content's MD5 a tag stands for, in lowercase hexadecimal, or empty: a tag is an MD5 when
// it is 32 hexadecimal digits (either case), quotes around them allowed. For listed tags and
// for plain text alike; this is the one place that decides it.
std::string md5OfETag(std::string_view etag);
std::string md5OfETag(const EntityTag& tag);
inline std::string md5OfETag(const std::string& etag) { return md5OfETag(std::string_view(etag)); }
inline std::string md5OfETag(const char* etag) { return md5OfETag(std::string_view(etag)); }

}  // namespace sw::mirror

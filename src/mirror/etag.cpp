/*
 * Converts listed ETag text to a compact tag and back. The pointer text_ alone decides the form:
 * null, the shared marker's address, or a string this object must delete, so code that frees or
 * copies asks ownsText() first. md5OfETag accepts more than the compact form does: quotes and
 * upper case too.
 */
#include "mirror/etag.h"

#include <cctype>
#include <ostream>

#include "core/crypto.h"

namespace sw::mirror {

namespace {

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // upper case too: such a tag is kept as text, so that it reads back the same
}

}  // namespace

EntityTag::EntityTag(std::string_view text) {
    if (text.empty()) return;
    if (text.size() == 2 * md5_.size()) {
        bool plain = true;
        for (size_t i = 0; i < md5_.size() && plain; i++) {
            const int hi = hexValue(text[2 * i]), lo = hexValue(text[2 * i + 1]);
            plain = hi >= 0 && lo >= 0;
            // "4f" gives 4 * 16 + 15 = 79. A bad digit stores a meaningless byte, but ends the
            // loop and md5_ is reset below.
            md5_[i] = uint8_t(hi * 16 + lo);
        }
        if (plain) {
            text_ = md5Marker();
            return;
        }
        md5_ = {};
    }
    text_ = new std::string(text);
}

// Recognised by address, never by content, so there must be just one.
const std::string* EntityTag::md5Marker() {
    static const std::string marker;
    return &marker;
}

EntityTag::EntityTag(const EntityTag& o) : md5_(o.md5_), text_(o.ownsText() ? new std::string(*o.text_) : o.text_) {}

EntityTag& EntityTag::operator=(const EntityTag& o) {
    // The copy is made before anything is freed: if its allocation throws, this tag keeps its old
    // value.
    if (this != &o) *this = EntityTag(o);
    return *this;
}

EntityTag& EntityTag::operator=(EntityTag&& o) noexcept {
    if (this != &o) {
        if (ownsText()) delete text_;
        md5_ = o.md5_;
        // Leaves the source empty, so the string has one owner and is deleted once.
        text_ = std::exchange(o.text_, nullptr);
    }
    return *this;
}

EntityTag::~EntityTag() {
    if (ownsText()) delete text_;
}

std::string EntityTag::str() const {
    if (text_ == nullptr) return {};
    if (isMD5()) return plainMD5();
    return *text_;
}

std::string EntityTag::plainMD5() const {
    if (!isMD5()) return {};
    return hexLower(std::string_view(reinterpret_cast<const char*>(md5_.data()), md5_.size()));
}

bool operator==(const EntityTag& a, const EntityTag& b) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    // The constructor stores any 32 lowercase digits as bytes, so tags of different forms cannot
    // have the same text.
    if (a.isMD5() != b.isMD5()) return false;
    return a.isMD5() ? a.md5_ == b.md5_ : *a.text_ == *b.text_;
}

std::ostream& operator<<(std::ostream& o, const EntityTag& t) { return o << t.str(); }

std::string md5OfETag(std::string_view etag) {
    if (etag.size() >= 2 && etag.front() == '"' && etag.back() == '"') etag = etag.substr(1, etag.size() - 2);
    if (etag.size() != 32) return {};
    std::string out;
    out.reserve(32);
    for (char c : etag) {
        if (!std::isxdigit(static_cast<unsigned char>(c))) return {};
        out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    return out;
}

std::string md5OfETag(const EntityTag& tag) {
    if (std::string plain = tag.plainMD5(); !plain.empty()) return plain;
    // Reached by tags kept as text, such as 32 digits in quotes, 34 characters in all.
    return md5OfETag(std::string_view(tag.str()));
}

}  // namespace sw::mirror

/*
 * Walks text as UTF-8, one character at a time, and builds mapped, trimmed, escaped or cut copies
 * of it. sequenceLength decides what counts as a character: the copying loops ask it for a length
 * and, on 0, handle a single byte and go on. Where the code point itself matters, decodeUTF8 reads
 * it and appendUTF8 writes one back.
 */
#include "core/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace sw {

namespace {

// Length of the valid UTF-8 sequence at s[pos], or 0 when it is not one.
size_t sequenceLength(std::string_view s, size_t pos) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              utf8proc_ssize_t(s.size() - pos), &c);
    return n > 0 ? size_t(n) : 0;
}

template <class Map>
std::string mapChars(std::string_view s, Map map) {
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        size_t n = sequenceLength(s, pos);
        if (n == 0) {
            out.push_back(s[pos++]);
            continue;
        }
        // decodeUTF8 moves p, while pos goes on by n, the length in s. The mapped character may
        // need another number of bytes: the Kelvin sign has three, its lower case k one.
        size_t p = pos;
        char32_t c = decodeUTF8(s, p);
        appendUTF8(out, char32_t(map(utf8proc_int32_t(c))));
        pos += n;
    }
    return out;
}

}  // namespace

bool validUTF8(std::string_view s) {
    for (size_t pos = 0; pos < s.size();) {
        size_t n = sequenceLength(s, pos);
        if (n == 0) return false;
        pos += n;
    }
    return true;
}

char32_t decodeUTF8(std::string_view s, size_t& pos) {
    utf8proc_int32_t c;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + pos),
                              utf8proc_ssize_t(s.size() - pos), &c);
    // n is 0 at the end of s and negative for a bad sequence. Callers keep pos below s.size(),
    // since a call at the end would still move it one past.
    if (n <= 0) {
        pos++;
        return 0xFFFD;
    }
    pos += size_t(n);
    return char32_t(c);
}

void appendUTF8(std::string& out, char32_t c) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(utf8proc_int32_t(c), buf);
    // utf8proc_encode_char gives 0 for a value above U+10FFFF; U+FFFD is written in its place.
    if (n == 0) n = utf8proc_encode_char(0xFFFD, buf);
    out.append(reinterpret_cast<const char*>(buf), size_t(n));
}

std::string toNFC(std::string_view s) {
    if (s.empty() || !validUTF8(s)) return std::string(s);
    utf8proc_uint8_t* raw = nullptr;
    auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), utf8proc_ssize_t(s.size()), &raw,
                          utf8proc_option_t(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // utf8proc_map allocates raw with malloc, hence free. Owned before n is tested, it is released
    // on either return; a null raw is left alone.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(raw, &std::free);
    if (n < 0) return std::string(s);
    return std::string(reinterpret_cast<const char*>(raw), size_t(n));
}

std::string toLower(std::string_view s) { return mapChars(s, utf8proc_tolower); }
std::string toUpper(std::string_view s) { return mapChars(s, utf8proc_toupper); }

std::string_view trimSpace(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(blanks);
    // For "  ab " a is 2 and b is 3, so the length is 2. The result points into the text of s and
    // must not outlive it.
    return s.substr(a, b - a + 1);
}

std::string oneLine(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    std::string out;
    out.reserve(s.size());
    bool gap = false;
    for (char c : trimSpace(s)) {
        if (blanks.find(c) != std::string_view::npos) {
            gap = true;
            continue;
        }
        // A run of blanks is written only once more text follows it: "a \r\n b" gets one blank,
        // not four.
        if (gap) out.push_back(' ');
        gap = false;
        out.push_back(c);
    }
    return out;
}

namespace {

// Marks that change how the text around them is ordered on screen: a name could show its
// extension in the middle or a line could read backwards.
bool bidiControl(char32_t c) {
    return c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

std::string escapeControls(std::string_view s) {
    constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (size_t pos = 0; pos < s.size();) {
        // Unsigned, because a plain char may be negative from 0x80 on, and b >> 4 would then index
        // before hex.
        const auto b = static_cast<unsigned char>(s[pos]);
        const size_t n = b < 0x80 ? 1 : sequenceLength(s, pos);
        if (n == 0 || b < 0x20 || b == 0x7F) {
            out += "\\x";
            out.push_back(hex[b >> 4]);
            out.push_back(hex[b & 15]);
            pos++;
            continue;
        }
        size_t p = pos;
        const char32_t c = n > 1 ? decodeUTF8(s, p) : char32_t(b);
        if ((c >= 0x80 && c <= 0x9F) || bidiControl(c)) {
            out += "\\u";
            for (int shift = 12; shift >= 0; shift -= 4) out.push_back(hex[(c >> shift) & 15]);
        } else {
            out.append(s.substr(pos, n));
        }
        pos += n;
    }
    return out;
}

std::string_view trimChar(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

bool allDigits(std::string_view s) {
    // The test for empty is needed because all_of is true for an empty range.
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendPercentHex(std::string& out, unsigned char b) {
    static constexpr char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[b >> 4];
    out += digits[b & 15];
}

std::string truncChars(std::string_view s, size_t n) {
    size_t pos = 0;
    for (size_t count = 0; count < n && pos < s.size(); count++) {
        size_t len = sequenceLength(s, pos);
        // For "éa" and n = 1, len is 2, so the cut falls after both bytes of é.
        pos += len == 0 ? 1 : len;
    }
    return std::string(s.substr(0, pos));
}

std::string utf16ToUTF8(std::u16string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        char32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The low half is used up
            // here, so i skips it.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            i++;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Replaced here because utf8proc_encode_char would turn a surrogate into three bytes
            // that are not valid UTF-8.
            c = 0xFFFD;
        }
        appendUTF8(out, c);
    }
    return out;
}

}  // namespace sw

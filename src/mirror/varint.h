// Unsigned integers in 7-bit groups, low first, the top bit saying another follows: the
// listings' compact records count most keys and sizes in one or two bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sw::mirror {

inline constexpr size_t maxVarint = 10;

inline size_t varintSize(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) n++;
    return n;
}

// Writes v at p, which has room for maxVarint bytes; returns the byte after it.
inline uint8_t* putVarint(uint8_t* p, uint64_t v) {
    for (; v >= 0x80; v >>= 7) *p++ = uint8_t(v | 0x80);
    *p++ = uint8_t(v);
    return p;
}

inline const uint8_t* getVarint(const uint8_t* p, uint64_t& v) {
    v = 0;
    for (int shift = 0;; shift += 7) {
        const uint8_t b = *p++;
        v |= uint64_t(b & 0x7f) << shift;
        if ((b & 0x80) == 0) return p;
    }
}

}  // namespace sw::mirror

// The folder store's file names: any file name decodes without harm, and every key part
// survives encoding and decoding, never encoding to a temporary or a reserved name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "localfs/name_encoding.h"

namespace {

bool reserved(std::string_view name) {
    std::string base(name.substr(0, name.find('.')));
    for (auto& c : base) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 32 : c);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    (void)sw::localfs::DecodeName(in);
    // A key part holds no "/". A part of one zero byte encodes like the empty part; the store
    // refuses such keys rather than mix them up.
    std::string part(in.substr(0, in.find('/')));
    if (part == std::string_view("\0", 1)) return 0;
    std::string enc = sw::localfs::EncodeName(part);
    if (sw::localfs::DecodeName(enc) != part) __builtin_trap();
    if (enc.empty() || enc.starts_with("%tmp-") || enc == "." || enc == ".." || reserved(enc)) __builtin_trap();
    if (enc.find('/') != std::string::npos || enc.back() == '.' || enc.back() == ' ') __builtin_trap();
    return 0;
}

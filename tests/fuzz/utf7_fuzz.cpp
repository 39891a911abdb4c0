// Folder names in modified UTF-7 as a server lists them: decoding any bytes gives valid UTF-8,
// and a LIST line of any shape is read without harm.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.h"
#include "imapsrc/source.h"
#include "imapsrc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view in(reinterpret_cast<const char*>(data), size);
    std::string name = sw::imapsrc::decodeUTF7(in);
    // Bytes outside the encoded runs pass through as sent; what is decoded is always UTF-8.
    const bool utf8In = sw::validUTF8(in);
    if (utf8In && !sw::validUTF8(name)) __builtin_trap();
    (void)sw::imapsrc::unquote(in);
    if (auto f = sw::imapsrc::parseListLine(in)) {
        if (utf8In && !sw::validUTF8(f->Name)) __builtin_trap();
        (void)sw::imapsrc::safeName(f->Name);
    }
    return 0;
}

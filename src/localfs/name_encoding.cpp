/*
 * Escapes the bytes of a key part that file systems may refuse, and turns the escapes back.
 * Encoding works byte by byte first and then checks the finished name for a reserved device name,
 * which needs only its first letter escaped. Decoding applies one rule to every escape and need
 * not know why it was made.
 */
#include "localfs/name_encoding.h"

#include <array>
#include <string_view>

#include "core/text.h"

namespace sw::localfs {

namespace {

bool alwaysEscaped(unsigned char b) {
    if (b < 32 || b == 127) return true;
    return std::string_view("%\\:*?\"<>|").find(char(b)) != std::string_view::npos;
}

// Device names that some systems refuse as a file's base name, whatever follows the first dot.
bool reservedBase(std::string_view upper) {
    static constexpr std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
    for (auto r : plain) {
        if (upper == r) return true;
    }
    if (upper.size() == 4 && (upper.starts_with("COM") || upper.starts_with("LPT"))) {
        return upper[3] >= '1' && upper[3] <= '9';
    }
    return false;
}

}  // namespace

std::string EncodeName(std::string_view part) {
    if (part.empty()) return "%00";
    bool dots = part == "." || part == "..";
    std::string out;
    out.reserve(part.size() + 8);
    for (size_t i = 0; i < part.size(); i++) {
        auto b = static_cast<unsigned char>(part[i]);
        bool last = i + 1 == part.size();
        // A dot or space is escaped only at the end, where some systems drop it: "a b " becomes "a
        // b%20". Bytes from 128 up pass unchanged, so UTF-8 names stay readable.
        if (dots || alwaysEscaped(b) || (last && (b == '.' || b == ' '))) {
            appendPercentHex(out, b);
        } else {
            out.push_back(char(b));
        }
    }
    // Only ASCII letters can make a reserved name, so ASCII upper case is enough here.
    std::string upper = out.substr(0, out.find('.'));
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    }
    // For "con.txt" the base compares as "CON" and the result is "%63on.txt"; the upper-case copy
    // serves the comparison only, and the name keeps its own case.
    if (reservedBase(upper)) {
        std::string first;
        appendPercentHex(first, static_cast<unsigned char>(out[0]));
        out.replace(0, 1, first);
    }
    return out;
}

std::string DecodeName(std::string_view name) {
    if (name == "%00") return "";
    if (name.find('%') == std::string_view::npos) return std::string(name);
    std::string out;
    out.reserve(name.size());
    for (size_t i = 0; i < name.size(); i++) {
        // A "%" without two hexadecimal digits behind it is kept as it stands, so "50%" decodes to
        // itself.
        if (name[i] == '%' && i + 2 < name.size()) {
            int hi = hexValue(name[i + 1]);
            int lo = hexValue(name[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(char(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(name[i]);
    }
    return out;
}

}  // namespace sw::localfs

#include "imapsrc/wire.h"

#include <algorithm>
#include <iterator>

#include "core/crypto.h"
#include "core/text.h"

namespace sw::imapsrc {
namespace {

std::string replaceAll(std::string s, std::string_view from, std::string_view to) {
    // An empty pattern would match at pos without moving it on, and the loop would not end.
    if (from.empty()) return s;
    std::string out;
    size_t pos = 0;
    for (;;) {
        auto hit = s.find(from, pos);
        if (hit == std::string::npos) break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    out.append(s, pos);
    return out;
}

// A server speaking the extended LIST may follow the name with a parenthesised list of extra
// data ("OLDNAME", "CHILDINFO"); that is no part of the name.
std::string_view withoutExtendedData(std::string_view name) {
    if (!name.ends_with(")")) return name;
    size_t end = 0;
    if (name.starts_with("\"")) {
        size_t i = 1;
        for (; i < name.size() && name[i] != '"'; ++i)
            if (name[i] == '\\') ++i;
        if (i >= name.size()) return name;
        end = i + 1;
    } else {
        end = name.find(' ');
        if (end == std::string_view::npos) return name;
    }
    if (name.substr(end).starts_with(" (")) return name.substr(0, end);
    return name;
}

}  // namespace

// Runs of blanks and tabs count as one separator, so no word is empty.
std::vector<std::string_view> fields(std::string_view s) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        size_t b = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
        if (i > b) out.push_back(s.substr(b, i - b));
    }
    return out;
}

// For "* OK [UIDVALIDITY 583] ok" the first word after the label is "583]", and stripping the
// bracket leaves "583".
std::optional<std::string> uidValidityIn(std::string_view line) {
    auto at = line.find("UIDVALIDITY ");
    if (at == std::string_view::npos) return std::nullopt;
    auto words = fields(line.substr(at + 12));
    if (words.empty()) return std::nullopt;
    auto v = words[0];
    while (!v.empty() && v.back() == ']') v.remove_suffix(1);
    // The value becomes part of every key of the folder: only a number is taken.
    if (!allDigits(v)) return std::nullopt;
    return std::string(v);
}

// ---- names ----

std::string quote(std::string_view s) {
    // Escapes only backslash and quote. Line breaks and NUL pass through, so a caller has to test
    // for them with breaksLine first.
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (char ch : s) {
        if (ch == '\\' || ch == '"') out += '\\';
        out += ch;
    }
    out += '"';
    return out;
}

// Text not enclosed in quotes comes back as it is, which lets atoms such as NIL through. A
// backslash is dropped only before a quote or another backslash.
std::string unquote(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::string(s);
    s = s.substr(1, s.size() - 2);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\')) {
            out += s[i + 1];
            ++i;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Copies plain characters and decodes each run from "&" to "-" as base64 of big-endian UTF-16.
// "&BB8-" holds the bytes 04 1F, which is U+041F, and "&-" stands for a plain "&".
std::string decodeUTF7(std::string_view raw) {
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
        if (raw[i] != '&') {
            out += raw[i++];
            continue;
        }
        auto dash = raw.find('-', i + 1);
        // A run that is never closed is copied as it stands, up to the end of the name.
        if (dash == std::string_view::npos) {
            out.append(raw.substr(i));
            break;
        }
        if (dash == i + 1) {
            out += '&';
            i = dash + 1;
            continue;
        }
        std::string b64(raw.substr(i + 1, dash - i - 1));
        // Modified UTF-7 writes "," where base64 has "/".
        std::replace(b64.begin(), b64.end(), ',', '/');
        // Written without fill characters; one left over after whole groups is no byte at all.
        std::optional<std::string> bytes;
        if (b64.find('=') == std::string::npos && b64.size() % 4 != 1) bytes = base64Decode(b64);
        // An odd number of bytes cannot be UTF-16, so such a run is kept in its raw form, like one
        // that fails to decode.
        if (bytes && bytes->size() % 2 == 0) {
            // The whole run is collected before conversion, so that both halves of a surrogate
            // pair are converted together.
            std::u16string units;
            for (size_t k = 0; k < bytes->size(); k += 2)
                units += static_cast<char16_t>((static_cast<unsigned char>((*bytes)[k]) << 8) |
                                               static_cast<unsigned char>((*bytes)[k + 1]));
            out += utf16ToUTF8(units);
        } else {
            out.append(raw.substr(i, dash - i + 1));
        }
        i = dash + 1;
    }
    return out;
}

// With whole set, the search goes on past unsuitable matches: in "XUID 5 UID 17" the word "UID"
// gives "17". Without it the first occurrence decides, even when no digits follow.
std::string_view digitsAfter(std::string_view line, std::string_view word, bool whole) {
    auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    auto isWordChar = [&](char c) {
        return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    };
    std::string needle = std::string(word) + " ";
    for (size_t at = line.find(needle); at != std::string_view::npos; at = line.find(needle, at + 1)) {
        if (whole && at > 0 && isWordChar(line[at - 1])) continue;
        size_t b = at + needle.size(), e = b;
        while (e < line.size() && isDigit(line[e])) ++e;
        if (e > b) return line.substr(b, e - b);
        if (!whole) return {};
    }
    return {};
}

std::optional<std::vector<std::string>> capabilitiesIn(std::string_view line) {
    std::string upper = toUpper(line);
    std::string_view words;
    if (upper.starts_with("* CAPABILITY ")) {
        words = std::string_view(upper).substr(13);
    } else if (auto at = upper.find("[CAPABILITY "); at != std::string::npos) {
        auto end = upper.find(']', at);
        if (end == std::string::npos) return std::nullopt;
        words = std::string_view(upper).substr(at + 12, end - at - 12);
    } else {
        return std::nullopt;
    }
    std::vector<std::string> out;
    for (auto w : fields(words)) out.emplace_back(w);
    return out;
}

// The explicit length 3 keeps the NUL in the set; built from the bare literal, the view would end
// before it.
bool breaksLine(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

std::optional<Folder> parseListLine(std::string_view line) {
    constexpr std::string_view head = "* LIST (";
    if (!line.starts_with(head)) return std::nullopt;
    auto rest = line.substr(head.size());
    auto close = rest.find(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::string flags = toLower(rest.substr(0, close));
    rest = rest.substr(close);
    if (!rest.starts_with(") ")) return std::nullopt;
    rest = rest.substr(2);

    std::string_view delim;
    if (rest.starts_with("NIL")) {
        delim = rest.substr(0, 3);
    } else if (rest.starts_with("\"")) {
        size_t i = 1;
        for (; i < rest.size(); ++i) {
            if (rest[i] == '\\') {
                ++i;
                continue;
            }
            if (rest[i] == '"') break;
        }
        if (i >= rest.size()) return std::nullopt;
        delim = rest.substr(0, i + 1);
    } else {
        return std::nullopt;
    }
    rest = rest.substr(delim.size());
    if (!rest.starts_with(" ") || rest.size() < 2) return std::nullopt;
    auto name = withoutExtendedData(rest.substr(1));

    // The extended listing names a parent that is no folder \NonExistent, which implies \Noselect.
    if (flags.find("\\noselect") != std::string::npos || flags.find("\\nonexistent") != std::string::npos)
        return std::nullopt;
    Folder f;
    f.Raw = unquote(trimSpace(name));
    f.delim = unquote(delim);
    std::string decoded = decodeUTF7(f.Raw);
    if (!f.delim.empty() && f.delim != "NIL" && f.delim != "/")
        decoded = replaceAll(replaceAll(std::move(decoded), "/", "_"), f.delim, "/");
    f.Name = std::move(decoded);
    static const std::string skipNames[] = {"spam", "trash", "спам", "удалённые", "удаленные"};
    std::string lower = toLower(f.Name);
    f.Skip = flags.find("\\junk") != std::string::npos || flags.find("\\trash") != std::string::npos ||
             std::find(std::begin(skipNames), std::end(skipNames), lower) != std::end(skipNames);
    return f;
}

}  // namespace sw::imapsrc

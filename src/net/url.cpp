/*
 * Escapes text for paths, queries and forms, undoes path escapes, and cuts an address into scheme,
 * host, path and query. The functions keep no state and work on bytes, so a UTF-8 letter becomes
 * several escapes. The parser narrows one view from both ends: fragment and query come off the
 * back, then scheme and authority off the front, and what is left is the path.
 */
#include "net/url.h"

#include <algorithm>
#include <cctype>
#include <string_view>

#include "core/text.h"

namespace sw::net {

namespace {

bool unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

}  // namespace

std::string pathEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    // The unsigned type keeps bytes above 0x7f from turning negative. "%" is not in the kept set,
    // so text that is already escaped gets escaped again: "%20" becomes "%2520".
    for (unsigned char c : s) {
        if (unreserved(c) || std::string_view("!$&'()*+,;=:@").find(char(c)) != std::string_view::npos)
            out += char(c);
        else
            appendPercentHex(out, c);
    }
    return out;
}

std::string queryEscape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        if (unreserved(c))
            out += char(c);
        else if (c == ' ')
            out += '+';
        else
            appendPercentHex(out, c);
    }
    return out;
}

std::string encodeForm(std::vector<std::pair<std::string, std::string>> pairs) {
    // The list is the function's own copy, so sorting leaves the caller's order alone. b=2, a=1,
    // b=1 comes out as "a=1&b=2&b=1".
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string out;
    for (const auto& [k, v] : pairs) {
        // Even an empty key with an empty value has written "=", so from the second pair on the
        // separator is there.
        if (!out.empty()) out += '&';
        out += queryEscape(k);
        out += '=';
        out += queryEscape(v);
    }
    return out;
}

std::optional<std::string> pathUnescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Two digits must follow. "%4" fails, as 0 + 2 reaches its size of 2; "%41" passes and
        // gives 4 * 16 + 1 = 65, "A".
        if (i + 2 >= s.size()) return std::nullopt;
        int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return out;
}

std::optional<URL> parseURL(std::string_view s) {
    for (unsigned char c : s)
        if (c < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
    URL u;
    // The fragment goes first, so a "?" inside it does not start a query.
    if (auto hash = s.find('#'); hash != std::string_view::npos) s = s.substr(0, hash);
    if (auto q = s.find('?'); q != std::string_view::npos) {
        u.query = std::string(s.substr(q + 1));
        s = s.substr(0, q);
    }
    // A scheme is letters, digits, "+", "-", "." before the first ":", starting with a letter.
    auto colon = s.find(':');
    auto slash = s.find('/');
    // A colon after the first slash belongs to the path: "a/b:c" is relative, while "1a:b" is
    // refused for its bad scheme.
    if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash)) {
        std::string_view scheme = s.substr(0, colon);
        bool ok = std::isalpha(static_cast<unsigned char>(scheme[0]));
        for (char c : scheme)
            ok = ok && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
        if (!ok) return std::nullopt;
        u.scheme.assign(scheme);
        std::transform(u.scheme.begin(), u.scheme.end(), u.scheme.begin(),
                       [](unsigned char c) { return char(std::tolower(c)); });
        s = s.substr(colon + 1);
    }
    if (s.starts_with("//")) {
        s = s.substr(2);
        auto end = s.find('/');
        std::string_view authority = s.substr(0, end);
        s = end == std::string_view::npos ? std::string_view() : s.substr(end);
        // User name and password are dropped. The last "@" counts, so one inside a password does
        // not end up in the host.
        if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
        // A port, when present, must be digits.
        std::string_view hostPart = authority;
        // Colons inside the brackets are part of the IPv6 address, so the port is looked for only
        // after "]": "[::1]:8080" leaves ":8080". A bare ":" with no digits passes.
        if (hostPart.starts_with("[")) {
            auto close = hostPart.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            std::string_view rest = hostPart.substr(close + 1);
            if (!rest.empty() && (rest[0] != ':' || (rest.size() > 1 && !allDigits(rest.substr(1)))))
                return std::nullopt;
        } else if (auto pc = hostPart.rfind(':'); pc != std::string_view::npos) {
            std::string_view port = hostPart.substr(pc + 1);
            if (!port.empty() && !allDigits(port)) return std::nullopt;
        }
        u.host.assign(authority);
        if (!u.scheme.empty() && u.host.empty()) return std::nullopt;
    } else if (!u.scheme.empty() && (u.scheme == "http" || u.scheme == "https")) {
        return std::nullopt;  // "https:path" has no host to talk to
    }
    u.path.assign(s);
    return u;
}

}  // namespace sw::net

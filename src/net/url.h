// Small address helpers shared by the HTTP users (Disk REST, storage nodes, WebDAV).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sw::net {

// Escapes s as one path segment: everything but A-Z a-z 0-9 - . _ ~ and the sub-delimiters
// ! $ & ' ( ) * + , ; = : @ becomes %XX (uppercase hex); "/" is escaped too.
std::string pathEscape(std::string_view s);

// Escapes s for a query component in form encoding: A-Z a-z 0-9 - . _ ~ stay, a space becomes
// "+", everything else %XX.
std::string queryEscape(std::string_view s);

// Form-encodes key=value pairs with queryEscape, sorted by key (stable for equal keys), joined
// with "&". No leading "?".
std::string encodeForm(std::vector<std::pair<std::string, std::string>> pairs);

// Undoes %XX escapes (a "+" stays a "+"). Empty when an escape is malformed.
std::optional<std::string> pathUnescape(std::string_view s);

// The parts of an absolute or relative address; nothing is resolved or unescaped.
struct URL {
    std::string scheme;  // "https", or "" for a relative address
    std::string host;    // host with ":port" when the address carries one; IPv6 in brackets
    std::string path;    // escaped path as written, "" when absent
    std::string query;   // after "?", without it
};

// Splits an address. Empty when it is not usable (control characters, spaces, a scheme with
// no host, a bad port).
std::optional<URL> parseURL(std::string_view s);

}  // namespace sw::net

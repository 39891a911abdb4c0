// Inside net only: the parts of an address that decide which connection a request may use,
// and the resolution of a redirect's target.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace sw::net {

struct Target {
    std::string scheme;  // "http" or "https"
    std::string host;    // as written, IPv6 in brackets
    std::string port;    // explicit or the scheme's default
    std::string key() const { return scheme + "://" + host + ":" + port; }
    std::string hostPort() const { return host + ":" + port; }
};

// Empty when url is not an absolute http:// or https:// address with a host.
std::optional<Target> targetOf(const std::string& url);

// Host and port as the address writes them, without user information.
std::string authorityOf(std::string_view url);

// Resolves a redirect target against the address that gave it.
std::optional<std::string> resolveRef(const std::string& base, const std::string& ref);

}  // namespace sw::net

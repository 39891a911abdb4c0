// Addresses as connections see them, parsed by curl's own URL parser so that both agree.
#include "net/target.h"

#include <curl/curl.h>

#include "net/ascii.h"
#include "net/curl_handles.h"

namespace sw::net {

std::optional<Target> targetOf(const std::string& url) {
    UrlPtr u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    auto part = [&](CURLUPart p, unsigned flags) -> std::optional<std::string> {
        char* s = nullptr;
        if (curl_url_get(u.get(), p, &s, flags) != CURLUE_OK || !s) return std::nullopt;
        CurlStrPtr hold(s);
        return std::string(s);
    };
    auto scheme = part(CURLUPART_SCHEME, 0);
    auto host = part(CURLUPART_HOST, 0);
    // Without CURLU_DEFAULT_PORT curl reports no port for an address that names none, and the
    // check below would reject it.
    auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || !port || host->empty()) return std::nullopt;
    std::string sc = lowerASCII(*scheme);
    if (sc != "http" && sc != "https") return std::nullopt;
    return Target{sc, lowerASCII(*host), *port};
}

std::string authorityOf(std::string_view url) {
    auto s = url.find("://");
    if (s == std::string_view::npos) return {};
    std::string_view rest = url.substr(s + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    return std::string(rest);
}

std::optional<std::string> resolveRef(const std::string& base, const std::string& ref) {
    UrlPtr u(curl_url());
    if (!u) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, ref.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* s = nullptr;
    if (curl_url_get(u.get(), CURLUPART_URL, &s, 0) != CURLUE_OK || !s) return std::nullopt;
    CurlStrPtr hold(s);
    return std::string(s);
}

}  // namespace sw::net

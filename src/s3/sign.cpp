/*
 * Derives the address and the AWS Signature Version 4 of a request from a provider's settings. The
 * request is reduced to a canonical text, whose hash is joined with the date and scope and signed
 * with a key derived from the secret. The caller then passes the result to authorization, with the
 * same date string that was signed. No state is kept between calls, and paths and queries must
 * arrive unencoded.
 */
#include "s3/sign.h"

#include <fmt/format.h>

#include <ctime>

#include "core/crypto.h"
#include "core/text.h"
#include "s3/provider.h"

namespace sw::s3 {

Target target(const Provider& p, std::string_view key) {
    Target t;
    if (p.VHost) {
        // An empty key gives the path "/" here, while path style gives "/bucket" without a
        // trailing slash.
        t = {fmt::format("{}.{}", p.Bucket, p.Endpoint), fmt::format("/{}", key)};
    } else if (key.empty()) {
        t = {p.Endpoint, fmt::format("/{}", p.Bucket)};
    } else {
        t = {p.Endpoint, fmt::format("/{}/{}", p.Bucket, key)};
    }
    // The HTTP layer leaves the default port out of the Host field it sends, so the signed
    // host must leave it out too.
    if (t.host.ends_with(":443")) t.host.resize(t.host.size() - 4);
    return t;
}

std::string enc(std::string_view s, bool keepSlash) {
    std::string out;
    out.reserve(s.size());
    // Reading bytes as unsigned keeps those above 127 from turning negative. UTF-8 text is encoded
    // byte by byte, and "a/b c" becomes "a/b%20c" with keepSlash or "a%2Fb%20c" without.
    for (unsigned char c : s) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                     c == '.' || c == '_' || c == '~' || (c == '/' && keepSlash);
        if (plain)
            out += static_cast<char>(c);
        else
            appendPercentHex(out, c);
    }
    return out;
}

std::string canonQuery(const Params& query) {
    // std::map orders std::string keys by unsigned bytes, which is the order wanted here.
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out += '&';
        out += enc(name, false);
        // The equals sign is written even for an empty value, as the canonical form requires.
        out += '=';
        out += enc(value, false);
    }
    return out;
}

std::string sha(std::string_view data) { return hexLower(sha256(data)); }

std::string hmacSHA(std::string_view key, std::string_view text) { return hmacSHA256(key, text); }

std::string amzDate(Time t) {
    std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
    std::tm tm{};
    gmtime_r(&secs, &tm);
    // tm_year counts from 1900 and tm_mon from 0. Second 0 gives "19700101T000000Z"; the fixed
    // width lets other functions take the day as the first eight characters.
    return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                       tm.tm_min, tm.tm_sec);
}

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Trims both ends and folds every inner run of white space into one blank.
std::string foldSpace(std::string_view v) {
    std::string out;
    bool pending = false;
    for (char c : v) {
        if (isSpace(c)) {
            // A blank is owed only after some text, so leading space vanishes, and trailing space
            // is never written because no character follows it. "  a \t b " becomes "a b".
            pending = !out.empty();
            continue;
        }
        if (pending) out += ' ';
        pending = false;
        out += c;
    }
    return out;
}

std::string signedHeaderList(const Params& headers) {
    std::string out;
    for (const auto& [name, _] : headers) {
        if (!out.empty()) out += ';';
        out += name;
    }
    return out;
}

std::string scope(const Provider& p, std::string_view date) {
    // For 2 January 2024 and region "eu" this is "20240102/eu/s3/aws4_request". authorization
    // spells out the same parts, so the two must change together.
    return fmt::format("{}/{}/s3/aws4_request", date.substr(0, 8), p.Region);
}

}  // namespace

std::string canonicalRequest(std::string_view method, std::string_view path, const Params& query, const Params& headers,
                             std::string_view payloadHash) {
    std::string block;
    // Each header line ends in a newline; with the one in the format below, this yields the
    // required empty line before the name list.
    for (const auto& [name, value] : headers) block += name + ":" + foldSpace(value) + "\n";
    // The path is encoded here once. An already encoded path would have its "%" turned into "%25"
    // and the signature would not match.
    return fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, enc(path, true), canonQuery(query), block,
                       signedHeaderList(headers), payloadHash);
}

Signed sign(const Provider& p, std::string_view date, std::string_view method, std::string_view path,
            const Params& query, const Params& headers, std::string_view payloadHash) {
    std::string toSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date, scope(p, date),
                                     sha(canonicalRequest(method, path, query, headers, payloadHash)));
    // Each HMAC result is the key of the next step, so the order is fixed: day, region, service,
    // terminator. The final key is tied to that day and region.
    std::string key = hmacSHA("AWS4" + p.Secret, date.substr(0, 8));
    key = hmacSHA(key, p.Region);
    key = hmacSHA(key, "s3");
    key = hmacSHA(key, "aws4_request");
    return {hexLower(hmacSHA(key, toSign)), signedHeaderList(headers)};
}

std::string authorization(const Provider& p, std::string_view date, const Signed& s) {
    return fmt::format("{} Credential={}/{}/{}/s3/aws4_request, SignedHeaders={}, Signature={}", "AWS4-HMAC-SHA256",
                       p.Access, date.substr(0, 8), p.Region, s.signedHeaders, s.signature);
}

}  // namespace sw::s3

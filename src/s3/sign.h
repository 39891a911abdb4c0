// AWS Signature Version 4 for the bucket client: how a bucket is addressed and which parts of
// a request enter the Authorization header. Only header authorisation with the three headers
// host, x-amz-date and x-amz-content-sha256 is used; signing cannot fail.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/time.h"

namespace sw::s3 {

class Provider;

// Query parameters and headers, ordered by the bytes of their names.
using Params = std::map<std::string, std::string>;

// Host and (not yet encoded) path of a request for key; an empty key addresses the bucket.
// An explicit ":443" is dropped from the host, as it never appears in the Host field sent.
struct Target {
    std::string host;
    std::string path;
};
Target target(const Provider& p, std::string_view key);

// Percent-encodes every byte except A-Z a-z 0-9 - . _ ~ (and "/" when keepSlash is set) as
// "%XX" with upper-case hex digits.
std::string enc(std::string_view s, bool keepSlash);

// Names sorted by their bytes, each as enc(name)=enc(value) with slashes encoded, joined by
// "&"; empty for no parameters.
std::string canonQuery(const Params& query);

// Lower-case hex SHA-256 of data.
std::string sha(std::string_view data);

// Raw 32-byte HMAC-SHA-256 of text under key.
std::string hmacSHA(std::string_view key, std::string_view text);

// The request date: UTC as YYYYMMDDTHHMMSSZ.
std::string amzDate(Time t);

// The payload hash of a streamed upload, whose body is not hashed.
inline constexpr std::string_view unsignedPayload = "UNSIGNED-PAYLOAD";

struct Signed {
    std::string signature;      // 64 lower-case hex characters
    std::string signedHeaders;  // sorted lower-case names joined by ";"
};

// Signs a request. path is the raw path from target (it is encoded here); headers maps
// lower-case names to values (the client always passes host, x-amz-date and
// x-amz-content-sha256 and nothing else).
Signed sign(const Provider& p, std::string_view date, std::string_view method, std::string_view path,
            const Params& query, const Params& headers, std::string_view payloadHash);

// The Authorization header value for a signed request.
std::string authorization(const Provider& p, std::string_view date, const Signed& s);

// The canonical request that sign hashes; exposed for tests and diagnostics.
std::string canonicalRequest(std::string_view method, std::string_view path, const Params& query, const Params& headers,
                             std::string_view payloadHash);

}  // namespace sw::s3

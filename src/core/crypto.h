// Hashes, MACs, Base64 and random bytes over OpenSSL.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

// Raw digests (32 bytes for SHA-256, 16 for MD5).
std::string sha256(std::string_view data);
std::string hmacSHA256(std::string_view key, std::string_view data);
std::string md5(std::string_view data);

// Incremental SHA-256 / MD5 for streamed content.
class Digest {
public:
    enum class Kind { SHA256, MD5 };
    explicit Digest(Kind k);
    ~Digest();
    Digest(const Digest&) = delete;
    Digest& operator=(const Digest&) = delete;
    void update(std::string_view data);
    std::string finish();  // raw digest

private:
    void* ctx_;
};

std::string hexLower(std::string_view raw);

// Standard alphabet; padded adds the closing "=" fill characters.
std::string base64Encode(std::string_view data, bool padded = true);
// Accepts input with or without the fill characters; empty on malformed input.
std::optional<std::string> base64Decode(std::string_view text);

// n bytes from the cryptographic random source.
std::string randomBytes(size_t n);

}  // namespace sw

/*
 * Checks the hash, Base64 and random helpers against fixed expected strings, and incremental
 * hashing against the one-shot call.
 */
#include "core/crypto.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(Crypto, KnownDigests) {
    EXPECT_EQ(hexLower(sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexLower(md5("abc")), "900150983cd24fb0d6963f7d28e17f72");
    // RFC 4231 test case 2
    EXPECT_EQ(hexLower(hmacSHA256("Jefe", "what do ya want for nothing?")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // Feeding "a" and then "bc" must give the digest of "abc": where the input is split between
    // updates has no effect.
    Digest d(Digest::Kind::SHA256);
    d.update("a");
    d.update("bc");
    EXPECT_EQ(d.finish(), sha256("abc"));
}

TEST(Crypto, Base64BothForms) {
    struct Case {
        const char* raw;
        const char* padded;
        const char* bare;
    } cases[] = {
        {"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"}, {"\xff\xfe", "//4=", "//4"}};
    for (const auto& c : cases) {
        EXPECT_EQ(base64Encode(c.raw, true), c.padded);
        EXPECT_EQ(base64Encode(c.raw, false), c.bare);
        EXPECT_EQ(base64Decode(c.padded), c.raw);
        EXPECT_EQ(base64Decode(c.bare), c.raw);
    }
    EXPECT_FALSE(base64Decode("Zm9v!").has_value());
    // One leftover character carries six bits, less than a byte, so it is refused; the two in "Zg"
    // carry enough for "f".
    EXPECT_FALSE(base64Decode("Z").has_value());
    EXPECT_EQ(randomBytes(16).size(), 16u);
    EXPECT_NE(randomBytes(16), randomBytes(16));
}

}  // namespace
}  // namespace sw

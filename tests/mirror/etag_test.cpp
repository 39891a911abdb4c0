// Listed ETags read back exactly as they were listed, whichever way they are kept, and give
// the MD5 they stand for.
#include "mirror/etag.h"

#include <gtest/gtest.h>

#include "mirror/object.h"

namespace sw::mirror {
namespace {

TEST(EntityTag, ReadsBackAsListedAndGivesItsMD5) {
    struct Case {
        const char* what;
        std::string text;
        std::string md5;  // what md5OfETag gives
    };
    const std::string plain = "9e107d9d372bb6826bd81d3542a419d6";
    const Case cases[] = {
        {"none", "", ""},
        {"a plain MD5", plain, plain},
        {"upper case", "9E107D9D372BB6826BD81D3542A419D6", plain},
        {"quoted", "\"" + plain + "\"", plain},
        {"a multipart upload's", plain + "-3", ""},
        {"a weak WebDAV tag", "W/\"xyz", ""},
        {"32 characters, not all hexadecimal", "9e107d9d372bb6826bd81d3542a419dg", ""},
        {"all zero bytes", std::string(32, '0'), std::string(32, '0')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EntityTag t(c.text);
        EXPECT_EQ(t.str(), c.text);
        EXPECT_EQ(t.empty(), c.text.empty());
        EXPECT_EQ(md5OfETag(t), c.md5);
        const EntityTag copied = t;
        EXPECT_TRUE(copied == t);
        EXPECT_EQ(copied.str(), c.text);
    }
    EXPECT_FALSE(EntityTag(plain) == EntityTag("9E107D9D372BB6826BD81D3542A419D6")) << "texts differ";
    EXPECT_FALSE(EntityTag(plain) == EntityTag(plain + "-3"));
    // What a listing holds for each object costs no more than a string did.
    static_assert(sizeof(EntityTag) <= sizeof(std::string));
}

}  // namespace
}  // namespace sw::mirror

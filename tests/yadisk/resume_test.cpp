// How an answer to a request for the rest of a file is judged: only exactly the rest of the
// same file lets a broken download go on.
#include "yadisk/resume.h"

#include <gtest/gtest.h>

namespace sw::yadisk {
namespace {

// Builds an answer by hand, so that checkRange can be tried without a server. An empty
// contentRange or etag leaves the header out altogether instead of sending it blank, which is how
// the cases with no Content-Range and with a dropped tag are made. A length of -1 stands for a
// reply that declared none.
net::Response answer(int status, std::string contentRange, int64_t length, std::string etag = "") {
    net::Response r;
    r.status = status;
    if (!contentRange.empty()) r.headers.add("Content-Range", std::move(contentRange));
    if (!etag.empty()) r.headers.add("ETag", std::move(etag));
    r.contentLength = length;
    return r;
}

TEST(ResumeCheck, OnlyTheWholeRestOfTheSameFileGoesOn) {
    // The three identities differ in what there is to compare: the size alone, the size with a
    // tag, and the tag alone, where size -1 means that the length is not known.
    const fileIdentity sized{.size = 1000};
    const fileIdentity tagged{.size = 1000, .etag = "\"v1\""};
    const fileIdentity tagOnly{.size = -1, .etag = "\"v1\""};
    struct Case {
        std::string name;
        fileIdentity id;
        int64_t offset;
        net::Response resp;
        rangeAnswer want;
    } cases[] = {
        {"the rest", sized, 400, answer(206, "bytes 400-999/1000", 600), rangeAnswer::rest},
        {"unit in capitals, spaces", sized, 400, answer(206, " Bytes  400-999/1000 ", 600), rangeAnswer::rest},
        {"no declared length", sized, 400, answer(206, "bytes 400-999/1000", -1), rangeAnswer::rest},
        {"same tag", tagged, 400, answer(206, "bytes 400-999/1000", 600, "\"v1\""), rangeAnswer::rest},
        {"total known by the tag only", tagOnly, 400, answer(206, "bytes 400-999/1000", 600, "\"v1\""),
         rangeAnswer::rest},
        {"whole file again", sized, 400, answer(200, "", 1000), rangeAnswer::ignored},
        {"from the start, nothing handed out", sized, 0, answer(200, "", 1000), rangeAnswer::rest},
        {"from the start, another size", sized, 0, answer(200, "", 999), rangeAnswer::ignored},
        {"from the start, another tag", tagged, 0, answer(200, "", 1000, "\"v2\""), rangeAnswer::ignored},
        {"starts elsewhere", sized, 400, answer(206, "bytes 399-999/1000", 601), rangeAnswer::other},
        {"another total", sized, 400, answer(206, "bytes 400-1099/1100", 700), rangeAnswer::other},
        {"only a stretch", sized, 400, answer(206, "bytes 400-499/1000", 100), rangeAnswer::other},
        {"length against the range", sized, 400, answer(206, "bytes 400-999/1000", 500), rangeAnswer::other},
        {"unknown total", sized, 400, answer(206, "bytes 400-999/*", 600), rangeAnswer::other},
        {"another tag", tagged, 400, answer(206, "bytes 400-999/1000", 600, "\"v2\""), rangeAnswer::other},
        {"tag dropped", tagged, 400, answer(206, "bytes 400-999/1000", 600), rangeAnswer::other},
        {"no Content-Range", sized, 400, answer(206, "", 600), rangeAnswer::other},
        {"other unit", sized, 400, answer(206, "items 400-999/1000", 600), rangeAnswer::other},
        {"garbage numbers", sized, 400, answer(206, "bytes 400-9x9/1000", 600), rangeAnswer::other},
        {"end before start", sized, 400, answer(206, "bytes 400-300/1000", 600), rangeAnswer::other},
        {"end past the total", sized, 400, answer(206, "bytes 400-1000/1000", 601), rangeAnswer::other},
    };
    // Of 1000 bytes with 400 already read, the rest is 400-999, so a declared length has to be 999
    // - 400 + 1 = 600. Where a case shifts the range, its length shifts too (399-999 is 601 bytes,
    // 400-1099 is 700), so the length cannot be what gets it refused. A 200 carries the file from
    // byte 0: it counts as the rest only at offset 0 with size and tag agreeing.
    for (const auto& c : cases) EXPECT_EQ(checkRange(c.resp, c.offset, c.id), c.want) << c.name;
}

TEST(ResumeCheck, AFileWithNeitherLengthNorTagCannotBeRecognised) {
    // With neither size nor tag there is nothing to hold the answer against, so the same 206 that
    // a size of 1000 would accept is judged as other.
    const fileIdentity none{};
    EXPECT_FALSE(none.known());
    EXPECT_EQ(checkRange(answer(206, "bytes 400-999/1000", 600), 400, none), rangeAnswer::other);
    // The range is left open at its end; where the file ends is checked in the answer, not asked
    // for.
    EXPECT_EQ(rangeHeaders(1234).get("Range"), "bytes=1234-");
}

}  // namespace
}  // namespace sw::yadisk

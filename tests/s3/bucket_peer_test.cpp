// The bucket client against s3rver, a real S3-compatible server, over TLS on loopback.
// s3rver does not check signatures; the signing is cross-checked against botocore instead.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <memory>
#include <thread>

#include "s3/provider.h"
#include "support.h"

namespace sw::s3 {
namespace {

using testing::drain;
using testing::PatternReader;

class BucketPeer : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server = std::make_unique<testing::S3rver>(std::initializer_list<std::string>{}); }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(server->port());
        p.Region = "us-east-1";
        p.Access = "S3RVER";
        p.Secret = "S3RVER";
        // A fresh bucket per test, so tests run alone (as under ctest) or together alike.
        p.Bucket = fmt::format("test-{}", ++buckets);
        auto made = p.Do("PUT", "", {}, "");
        ASSERT_TRUE(made) << made.error().message();
        (void)made->body->close();
        ASSERT_EQ(made->status, 200);
    }

    static std::vector<std::string> keys(const mirror::Listing& objs) {
        std::vector<std::string> out;
        for (const auto& o : objs) out.emplace_back(o.key());
        std::sort(out.begin(), out.end());
        return out;
    }

    static inline std::unique_ptr<testing::S3rver> server;
    static inline int buckets = 0;
    Provider p;
};

// The access check's path: write with confirmation, read back, delete; then the object is gone.
TEST_F(BucketPeer, PutGetHeadDelete) {
    const std::string key = "check/я файл+=~.txt";
    const std::string data = "stashwell: проба записи";
    ASSERT_TRUE(p.Put(key, data)) << p.Put(key, data).error().message();

    int status = 0;
    auto got = p.Get(key, &status);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, data);
    EXPECT_EQ(status, 200);
    auto length = p.Head(key, &status);
    ASSERT_TRUE(length);
    EXPECT_EQ(*length, int64_t(data.size()));
    EXPECT_EQ(status, 200);

    auto del = p.Delete(key);
    ASSERT_TRUE(del) << del.error().message();
    length = p.Head(key, &status);
    ASSERT_TRUE(length);  // HEAD does not judge the status
    EXPECT_EQ(status, 404);
    got = p.Get(key, &status);
    ASSERT_FALSE(got);
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(got.error().message().starts_with("бакет: чтение check/я файл+=~.txt: 404 <?xml"))
        << got.error().message();
    auto opened = p.Open(key);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with("бакет: чтение check/я файл+=~.txt: 404 <?xml"))
        << opened.error().message();
}

// Streamed uploads of 0 bytes, a few bytes and tens of MiB come back byte for byte through Open,
// with their content type, and are listed with their sizes.
TEST_F(BucketPeer, StreamedUploadsRoundTrip) {
    struct Case {
        std::string key;
        int64_t size;
        std::string type;
    } cases[] = {
        {"disk/u/пусто.txt", 0, "text/plain"},
        {"disk/u/a b+c=d.bin", 7, ""},
        {"mail/u/Входящие/17.42.eml", 1234, "message/rfc822"},
        {"disk/u/Видео/big.mp4", 40 << 20, "video/mp4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        PatternReader body(c.size, c.size);
        auto st = p.PutStream(c.key, body, c.size, c.type);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_FALSE(body.closed);  // the caller's reader stays the caller's

        PatternReader want(c.size, c.size);
        auto expected = drain(want);
        auto opened = p.Open(c.key);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->Size, c.size);
        if (!c.type.empty()) {
            EXPECT_EQ(opened->ContentType, c.type);
        }
        auto got = drain(*opened->Body);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(opened->Body->close());
        EXPECT_EQ(got->size, c.size);
        EXPECT_EQ(got->sha, expected->sha);
    }

    auto listed = p.List("");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), std::size(cases));
    for (const auto& c : cases) {
        auto it = std::find_if(listed->begin(), listed->end(), [&](const auto& o) { return o.key() == c.key; });
        ASSERT_NE(it, listed->end()) << c.key;
        EXPECT_EQ(it->size(), c.size);
        EXPECT_EQ(it->etag().str().size(), 32u) << it->etag();  // MD5 hex, quotes removed
        EXPECT_FALSE(it->modified().isZero());
    }
}

// A stream that ends early or runs on fails the upload before its last byte is sent, so a
// service that checks Content-Length stores nothing. (s3rver itself writes straight to the
// key and may keep the part it got from an aborted upload, so that is not asserted here.)
TEST_F(BucketPeer, WrongLengthFails) {
    struct Case {
        const char* key;
        int64_t actual;
        int64_t declared;
    } cases[] = {{"short.bin", 1000, 5000}, {"long.bin", 5000, 1000}, {"nothing.bin", 10, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        PatternReader body(c.actual);
        auto st = p.PutStream(c.key, body, c.declared, "");
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(net::errRequest())) << st.error().message();
        EXPECT_FALSE(body.closed);
    }
    // The connections of the failed uploads are not reused in a broken state.
    PatternReader body(10);
    auto st = p.PutStream("after.bin", body, 10, "");
    ASSERT_TRUE(st) << st.error().message();
}

// More objects than fit on one page (s3rver pages by 1000): every key comes back once, and a
// prefix matches by text, so "p/Photos" also takes "p/Photos2/".
TEST_F(BucketPeer, ListingPagesAndPrefixes) {
    constexpr int n = 1010;
    // A few parallel writers keep this quick.
    auto writer = [&](int from) {
        Provider q = p;
        for (int i = from; i < n; i += 4) {
            std::string data = std::to_string(i);
            StringReader r(data);
            auto st = q.PutStream(fmt::format("page/{:04}", i), r, int64_t(data.size()), "");
            if (!st) return st;
        }
        return Status{};
    };
    std::vector<std::future<Status>> writers;
    for (int w = 0; w < 4; ++w) writers.push_back(std::async(std::launch::async, writer, w));
    for (auto& f : writers) {
        auto st = f.get();
        ASSERT_TRUE(st) << st.error().message();
    }
    for (const char* key : {"p/Photos/1.jpg", "p/Photos2/2.jpg", "p/Other/3.jpg", "q.txt"}) {
        StringReader r("x");
        ASSERT_TRUE(p.PutStream(key, r, 1, ""));
    }

    auto paged = p.List("page/");
    ASSERT_TRUE(paged) << paged.error().message();
    auto got = keys(*paged);
    ASSERT_EQ(got.size(), size_t(n));
    for (int i = 0; i < n; ++i) EXPECT_EQ(got[i], fmt::format("page/{:04}", i));

    auto photos = p.List("p/Photos");
    ASSERT_TRUE(photos);
    EXPECT_EQ(keys(*photos), (std::vector<std::string>{"p/Photos/1.jpg", "p/Photos2/2.jpg"}));
    auto none = p.List("nothing/");
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    auto all = p.List("");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), size_t(n + 4));
}

// Keys with "." and ".." parts go to the bucket under exactly that key: nothing on the way
// squashes them into another key, and each reads back as its own.
TEST_F(BucketPeer, DotSegmentKeysKeepTheirExactKey) {
    const std::vector<std::string> dotted = {"a/./b.txt", "a/../c.txt", "d/e/../../f.txt", "g/.", "g/..", "h/./"};
    for (size_t i = 0; i < dotted.size(); ++i) {
        StringReader body("body " + std::to_string(i));
        auto put = p.PutStream(dotted[i], body, 6, "");
        EXPECT_TRUE(put) << dotted[i] << ": " << put.error().message();
    }
    auto listed = p.List("");
    ASSERT_TRUE(listed) << listed.error().message();
    std::vector<std::string> want = dotted;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(keys(*listed), want);
    for (size_t i = 0; i < dotted.size(); ++i) {
        auto got = p.Get(dotted[i]);
        ASSERT_TRUE(got) << dotted[i] << ": " << got.error().message();
        EXPECT_EQ(*got, "body " + std::to_string(i)) << dotted[i];
    }
}

// A bucket that does not exist is refused with the service's answer after the label.
TEST_F(BucketPeer, MissingBucket) {
    p.Bucket = "absent";
    auto listed = p.List("");
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().message().starts_with("бакет: список: 404 <?xml")) << listed.error().message();
    auto st = p.Put("k", "data");
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with("бакет: запись k: 404 <?xml")) << st.error().message();
}

}  // namespace
}  // namespace sw::s3

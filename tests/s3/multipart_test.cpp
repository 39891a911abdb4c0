// Large objects in parts, through the engine as a copy sends them: against the scripted S3 fake
// (which lists and aborts unfinished uploads, refuses a part on demand and gives S3's "-N"
// ETag) and against s3rver, a real S3-compatible server. Sizes and parts are small here: the
// threshold and the part size are fields of the provider.
#include "s3/multipart.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "fakes/s3_fake.h"
#include "mirror/earlier.h"
#include "mirror/fakes.h"
#include "mirror/sync.h"
#include "mirror/verify.h"
#include "s3/provider.h"
#include "s3/s3rver_bucket.h"
#include "support.h"

namespace sw::s3 {
namespace {

using mirror::fakes::Item;
using mirror::fakes::MemSource;

constexpr int64_t KiB = 1024;

// size bytes that differ from part to part, so that a part sent twice or out of order shows.
std::string content(int64_t size, uint64_t seed = 1) {
    testing::PatternReader r(size, seed);
    auto all = readAll(r);
    return all ? *all : std::string();
}

std::string md5Hex(const std::string& s) { return hexLower(md5(s)); }

// A source object whose listed ETag is its MD5, as the Disk lists it.
Item disk(std::string data) {
    Item it;
    it.etag = md5Hex(data);
    it.etagIsMD5 = true;
    it.data = std::move(data);
    return it;
}

// The engine's copy of every source object into the bucket: the errors, in key order.
std::vector<std::string> copyAll(MemSource& src, Provider& p) {
    mirror::Dest* d = &p;
    mirror::Options opts;
    opts.Workers = 4;
    auto out = mirror::SyncAll(src, std::span<mirror::Dest* const>(&d, 1), {}, opts);
    std::vector<std::string> errs;
    if (out.sourceError) errs.push_back(out.sourceError->message());
    if (out.errors[0]) errs.push_back(out.errors[0]->message());
    if (out.results[0])
        for (const auto& e : out.results[0]->Errors) errs.push_back(e.message());
    return errs;
}

class MultipartFake : public ::testing::Test {
protected:
    MultipartFake() : s3(testing::tlsDir().string(), "bkt") {
        p.Name = "бакет";
        p.Endpoint = s3.endpoint();
        p.Region = "ru-1";
        p.Bucket = "bkt";
        p.Access = "AK";
        p.Secret = "SK";
        p.MultipartAbove = 256 * KiB;
        p.PartSize = 64 * KiB;
        p.Parts = &budget;
    }
    ~MultipartFake() override {
        smallClient().transport()->closeIdle();
        streamClient().transport()->closeIdle();
    }

    fakes::S3Fake s3;
    PartBudget budget{1024 * KiB};
    Provider p;
};

// Above the threshold an object goes in parts and is stored whole, with its MD5 kept beside it;
// up to the threshold it is one upload. The ETag is S3's for parts, which is no MD5.
TEST_F(MultipartFake, StoresTheBodyAndKeepsItsMD5) {
    struct Case {
        const char* key;
        int64_t size;
        int parts;  // 0: one upload
    } cases[] = {
        {"disk/u/at-threshold.bin", 256 * KiB, 0},
        {"disk/u/one-byte-more.bin", 256 * KiB + 1, 5},
        {"disk/u/whole-parts.bin", 512 * KiB, 8},
        {"disk/u/Видео 2024/фильм.mkv", 300 * KiB + 17, 5},
    };
    MemSource src;
    for (const auto& c : cases) src.items[c.key] = disk(content(c.size, c.size));
    EXPECT_TRUE(copyAll(src, p).empty());

    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        auto o = s3.object(c.key);
        ASSERT_TRUE(o);
        const std::string& want = src.items[c.key].data;
        EXPECT_TRUE(o->body == want) << o->body.size() << " of " << want.size();
        if (c.parts == 0) {
            EXPECT_EQ(o->etag, md5Hex(want));
            continue;
        }
        EXPECT_EQ(o->etag.substr(32), "-" + std::to_string(c.parts));
        EXPECT_EQ(o->meta["md5"], md5Hex(want));
        EXPECT_EQ(o->contentType, "message/rfc822");
        auto kept = p.KeptMD5(c.key);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_EQ(*kept, md5Hex(want));
    }
    // A service refuses an x-amz- field left out of the signature.
    EXPECT_EQ(s3.createSignedHeaders(), "host;x-amz-content-sha256;x-amz-date;x-amz-meta-md5");
    EXPECT_EQ(s3.requests("create"), 3);
    EXPECT_EQ(s3.requests("put"), 1);
    EXPECT_TRUE(s3.unfinished().empty());
    EXPECT_EQ(budget.held(), 0);
}

// Whatever goes wrong before the last byte, the upload is aborted: no object, no parts left
// behind; and the object's error says what happened.
TEST_F(MultipartFake, AFailureAbortsTheUpload) {
    struct Case {
        const char* name;
        std::function<void(Item&)> spoil;
        int failPart;     // 0: none
        const char* has;  // in the error
    } cases[] = {
        {"a part the service refuses", [](Item&) {}, 3, "бакет: запись disk/u/f.bin, часть 3 из 10: 500"},
        {"the body fails its MD5 after every part was read", [](Item& it) { it.etag = md5Hex("другое"); }, 0,
         "содержимое не совпало с контрольной суммой источника"},
        {"the source breaks after several parts", [](Item& it) { it.breakAt = 400 * KiB; }, 0, "обрыв"},
        {"the source gives fewer bytes than it announced",
         [](Item& it) { it.openSize = int64_t(it.data.size()) + 10, it.listedSize = it.openSize; }, 0,
         "источник отдал 655360 байт вместо объявленных 655370"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::S3Fake fresh(testing::tlsDir().string(), "bkt");
        p.Endpoint = fresh.endpoint();
        if (c.failPart) fresh.failPart(c.failPart);
        MemSource src;
        Item it = disk(content(640 * KiB));
        c.spoil(it);
        src.items["disk/u/f.bin"] = it;
        auto errs = copyAll(src, p);
        ASSERT_EQ(errs.size(), 1u);
        EXPECT_NE(errs[0].find(c.has), std::string::npos) << errs[0];
        EXPECT_EQ(fresh.objectCount(), 0u);
        EXPECT_TRUE(fresh.unfinished().empty());
        EXPECT_EQ(fresh.requests("abort"), 1);
        EXPECT_EQ(fresh.requests("complete"), 0);
        // The proof fails only at the end: every part but the last had gone out by then.
        if (c.failPart == 0 && it.breakAt == std::nullopt) {
            EXPECT_GE(fresh.requests("part"), 5);
        }
        EXPECT_EQ(budget.held(), 0);
    }
}

// Uploads a killed run left under the stage's prefix are found, page by page, and aborted;
// other prefixes are not touched. A service that cannot list them is told apart.
TEST_F(MultipartFake, UploadsLeftBehindAreAborted) {
    for (const char* key : {"disk/u/a.bin", "disk/u/b/c.bin", "disk/u/b/c.bin", "disk/u2/d.bin", "mail/u/e.eml"})
        s3.beginUpload(key, "часть");
    s3.uploadsPerPage(2);
    auto left = abortLeftUploads(p, "disk/u/");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_FALSE(left->unlisted);
    EXPECT_EQ(left->found, 3);
    EXPECT_EQ(left->aborted, 3);
    EXPECT_TRUE(left->errors.empty());
    EXPECT_EQ(s3.unfinished(), (std::vector<std::string>{"disk/u2/d.bin", "mail/u/e.eml"}));
    EXPECT_GE(s3.requests("list-uploads"), 2);

    left = abortLeftUploads(p, "disk/u/");
    ASSERT_TRUE(left);
    EXPECT_EQ(left->found, 0);

    for (bool asObjects : {false, true}) {
        s3.refuseUploadListing(asObjects);
        left = abortLeftUploads(p, "mail/u/");
        ASSERT_TRUE(left) << left.error().message();
        EXPECT_TRUE(left->unlisted);
        EXPECT_EQ(left->why, asObjects ? "200" : "501");
        EXPECT_EQ(s3.unfinished().size(), 2u);
    }
}

// Several large objects at once share one budget: the parts in memory, and so those being
// sent, never exceed it, and every object still arrives whole. A part larger than the whole
// budget goes alone.
TEST_F(MultipartFake, PartsOfSeveralObjectsShareOneBudget) {
    MemSource src;
    for (int i = 0; i < 3; i++) src.items["disk/u/big" + std::to_string(i)] = disk(content(2048 * KiB, i + 7));
    p.PartsAtOnce = 4;  // three objects could otherwise hold 15 parts of 64 KiB
    PartBudget small(256 * KiB);
    p.Parts = &small;
    EXPECT_TRUE(copyAll(src, p).empty());
    EXPECT_LE(small.peak(), 256 * KiB);
    EXPECT_GT(small.peak(), 64 * KiB);
    EXPECT_EQ(small.held(), 0);
    EXPECT_LE(s3.partsAtOncePeak(), 4);
    for (const auto& [key, it] : src.items) {
        auto o = s3.object(key);
        ASSERT_TRUE(o) << key;
        EXPECT_TRUE(o->body == it.data) << key;
    }

    PartBudget tiny(16 * KiB);
    p.Parts = &tiny;
    MemSource one;
    one.items["disk/u/alone"] = disk(content(400 * KiB));
    EXPECT_TRUE(copyAll(one, p).empty());
    EXPECT_EQ(tiny.peak(), 64 * KiB);
    EXPECT_TRUE(s3.object("disk/u/alone")->body == one.items["disk/u/alone"].data);
}

TEST(PartSize, FitsTheLargestObjectInTenThousandParts) {
    EXPECT_EQ(partSizeFor(int64_t(12) << 30, defaultPartSize), defaultPartSize);
    EXPECT_EQ(partSizeFor(maxObject, defaultPartSize), int64_t(525) << 20);
    EXPECT_LE(maxObject, partSizeFor(maxObject, defaultPartSize) * maxParts);
    EXPECT_EQ(partSizeFor(defaultPartSize * maxParts + 1, defaultPartSize), int64_t(17) << 20);
}

// The check of a copy proves a multipart object by the MD5 kept beside it: equal when it is the
// source's, copied again when it is not, unproven when the object has none.
TEST_F(MultipartFake, TheCheckProvesAnObjectInParts) {
    MemSource src;
    src.items["disk/u/kept.bin"] = disk(content(300 * KiB, 1));
    src.items["disk/u/spoilt.bin"] = disk(content(300 * KiB, 2));
    src.items["disk/u/bare.bin"] = disk(content(300 * KiB, 3));
    ASSERT_TRUE(copyAll(src, p).empty());
    // An object in parts without a kept MD5 (uploaded by another tool), and one that holds
    // another content of the same size than the source lists.
    testing::PatternReader bare(300 * KiB, 3);
    ASSERT_TRUE(p.PutStreamMD5("disk/u/bare.bin", bare, 300 * KiB, "", ""));
    testing::PatternReader changed(300 * KiB, 9);
    ASSERT_TRUE(p.PutStreamMD5("disk/u/spoilt.bin", changed, 300 * KiB, "", md5Hex(content(300 * KiB, 9))));
    mirror::Dest* d = &p;
    mirror::CheckOptions opts;
    opts.Prefix = "disk/u/";
    opts.Now = Time::fromUnix(1'790'000'000);
    auto out = mirror::CheckAll(src, std::span<mirror::Dest* const>(&d, 1), opts);
    ASSERT_TRUE(out.results[0]);
    const auto& t = *out.results[0];
    EXPECT_EQ(t.Equal, 1);
    EXPECT_EQ(t.Multipart, 1);
    EXPECT_EQ(t.Mended, (std::vector<std::string>{"disk/u/spoilt.bin"}));
    EXPECT_TRUE(t.Errors.empty());
    EXPECT_EQ(s3.object("disk/u/spoilt.bin")->body, src.items["disk/u/spoilt.bin"].data);
    // The copy it replaced is kept by the service's own copy, its kept MD5 with it.
    EXPECT_EQ(t.Kept, 1);
    EXPECT_EQ(s3.requests("copy"), 1);
    const std::string earlier = "Прежние версии/" + mirror::earlierStamp(opts.Now) + "/disk/u/spoilt.bin";
    ASSERT_TRUE(s3.object(earlier));
    EXPECT_EQ(s3.object(earlier)->body, content(300 * KiB, 9));
    EXPECT_EQ(s3.object(earlier)->meta["md5"], md5Hex(content(300 * KiB, 9)));
}

// An earlier object too large for CopyObject is kept by a copy in parts, with the MD5 it kept
// beside it; a smaller one by one CopyObject.
TEST_F(MultipartFake, ALargeEarlierObjectIsKeptByACopyInParts) {
    p.CopyInPartsAbove = 200 * KiB;
    p.CopyPartSize = 64 * KiB;
    MemSource src;
    src.items["disk/u/big.bin"] = disk(content(300 * KiB, 1));
    src.items["disk/u/small.bin"] = disk(content(100 * KiB, 2));
    ASSERT_TRUE(copyAll(src, p).empty());
    const std::string bigMeta = s3.object("disk/u/big.bin")->meta["md5"];
    src.items["disk/u/big.bin"] = disk(content(310 * KiB, 3));
    src.items["disk/u/small.bin"] = disk(content(110 * KiB, 4));

    mirror::Dest* d = &p;
    mirror::Options opts;
    opts.Now = Time::fromUnix(1'790'000'000);
    auto out = mirror::SyncAll(src, std::span<mirror::Dest* const>(&d, 1), {}, opts);
    ASSERT_TRUE(out.results[0]);
    EXPECT_TRUE(out.results[0]->Errors.empty()) << out.results[0]->Errors[0].message();
    EXPECT_EQ(out.results[0]->Kept, 2);
    const std::string run = "Прежние версии/" + mirror::earlierStamp(opts.Now) + "/";
    ASSERT_TRUE(s3.object(run + "disk/u/big.bin"));
    EXPECT_EQ(s3.object(run + "disk/u/big.bin")->body, content(300 * KiB, 1));
    EXPECT_EQ(s3.object(run + "disk/u/big.bin")->meta["md5"], bigMeta);
    EXPECT_EQ(s3.object(run + "disk/u/small.bin")->body, content(100 * KiB, 2));
    EXPECT_EQ(s3.requests("copy-part"), 5);  // 300 KiB in parts of 64
    EXPECT_EQ(s3.requests("copy"), 1);
    EXPECT_EQ(s3.object("disk/u/big.bin")->body, content(310 * KiB, 3));
    EXPECT_TRUE(s3.unfinished().empty());
}

// s3rver takes uploads in parts and keeps the metadata; it cannot list unfinished uploads.
TEST(MultipartPeer, S3rverStoresTheObjectAndItsMD5) {
    testing::S3rver server({"bkt"});
    Provider p = testing::s3rverBucket(server, "bkt");
    p.MultipartAbove = 1024 * KiB;
    p.PartSize = 256 * KiB;

    MemSource src;
    src.items["disk/u/Фото/видео.mp4"] = disk(content(1500 * KiB + 3));
    EXPECT_TRUE(copyAll(src, p).empty());
    const std::string& want = src.items["disk/u/Фото/видео.mp4"].data;
    auto got = p.Get("disk/u/Фото/видео.mp4");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(*got == want) << got->size();
    auto kept = p.KeptMD5("disk/u/Фото/видео.mp4");
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_EQ(*kept, md5Hex(want));

    auto left = abortLeftUploads(p, "disk/u/");
    ASSERT_TRUE(left) << left.error().message();
    EXPECT_TRUE(left->unlisted);
    smallClient().transport()->closeIdle();
    streamClient().transport()->closeIdle();
}

}  // namespace
}  // namespace sw::s3

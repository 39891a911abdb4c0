// Earlier objects in a bucket, against s3rver: a copy made by the service before an object is
// replaced, none where the bucket's versioning keeps earlier objects anyway, and never a DELETE.
#include <gtest/gtest.h>

#include <memory>

#include "mirror/earlier.h"
#include "s3/provider.h"
#include "s3/s3rver_bucket.h"
#include "support.h"

namespace sw::s3 {
namespace {

const Time runTime = Time::fromUnix(1'790'000'000);

using testing::s3rverBucket;

TEST(BucketEarlier, TheServiceCopiesTheEarlierObjectBesideTheCopy) {
    testing::S3rver server({"keep"});
    Provider p = s3rverBucket(server, "keep");
    // Disk keys carry an "@", and names of every kind.
    const std::string keys[] = {"disk/u@yandex.ru/Фото/лето 2020.jpg", "disk/u@yandex.ru/a+b=c&d;50%.txt"};
    for (const std::string& key : keys) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(p.Put(key, "earlier " + key));
        auto kept = p.KeepEarlier(key, 9, runTime);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_TRUE(kept->kept);
        EXPECT_EQ(kept->bytes, 9) << "the listed size";
        auto copy = p.Get(mirror::earlierKey(key, runTime));
        ASSERT_TRUE(copy) << copy.error().message();
        EXPECT_EQ(*copy, "earlier " + key);
        EXPECT_TRUE(p.Get(key)) << "the object itself stays until the new copy replaces it";
    }
    // The copy source went out URL-encoded, as S3 documents it.
    bool encoded = false;
    for (const std::string& line : server.requests())
        if (line.ends_with(" /keep/disk/u%40yandex.ru/%D0%A4%D0%BE%D1%82%D0%BE/%D0%BB%D0%B5%D1%82%D0%BE%202020.jpg"))
            encoded = true;
    EXPECT_TRUE(encoded);
    EXPECT_EQ(p.KeptWhere(runTime), "в бакете keep/Прежние версии/" + mirror::earlierStamp(runTime) + "/");
    EXPECT_EQ(server.count("DELETE"), 0);
}

TEST(BucketEarlier, AnObjectThatCannotBeCopiedIsAnError) {
    testing::S3rver server({"keep"});
    Provider p = s3rverBucket(server, "keep");
    auto kept = p.KeepEarlier("disk/u/gone.txt", 3, runTime);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message().starts_with("бакет: копия disk/u/gone.txt в Прежние версии/" +
                                                   mirror::earlierStamp(runTime) + "/disk/u/gone.txt: 404"))
        << kept.error().message();
}

TEST(BucketEarlier, VersioningDecidesWhetherTheServiceCopies) {
    struct Case {
        std::string status;  // what the bucket answers; empty: s3rver's own answer (its listing)
        bool copies;
    };
    const Case cases[] = {{"Enabled", false}, {"Suspended", true}, {"", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        testing::S3rver server({"keep"}, {.versioning = c.status});
        Provider p = s3rverBucket(server, "keep");
        ASSERT_TRUE(p.Put("disk/u/a.txt", "earlier"));
        EXPECT_EQ(p.Versioned(), !c.copies);
        Provider copy = p;  // copies of a Provider share what the bucket said
        for (int i = 0; i < 3; i++) {
            auto kept = copy.KeepEarlier("disk/u/a.txt", 7, runTime + std::chrono::seconds(i));
            ASSERT_TRUE(kept) << kept.error().message();
            EXPECT_TRUE(kept->kept);
            EXPECT_EQ(kept->bytes, 7);
        }
        EXPECT_EQ(server.count("PUT", true), c.copies ? 3 : 0);
        int asked = 0;
        for (const std::string& line : server.requests())
            if (line.starts_with("GET /keep?versioning")) asked++;
        EXPECT_EQ(asked, 1) << "asked once";
        if (!c.copies) {
            EXPECT_EQ(copy.KeptWhere(runTime), "их хранит версионирование бакета");
        }
    }
}

}  // namespace
}  // namespace sw::s3

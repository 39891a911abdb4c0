// A listing gathered in blocks comes out whole and in order, across block boundaries.
#include "mirror/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sw::mirror {
namespace {

TEST(ListingBuilder, KeepsEveryEntryInOrderAcrossBlocks) {
    for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(4097), size_t(10000)}) {
        SCOPED_TRACE(n);
        ListingBuilder b;
        for (size_t i = 0; i < n; i++) {
            Object o;
            o.Key = "k/" + std::to_string(i);
            o.Size = int64_t(i);
            b.add(std::move(o));
        }
        ASSERT_EQ(b.size(), n);
        if (n > 0) EXPECT_EQ(b.back().Key, "k/" + std::to_string(n - 1));
        auto v = b.take();
        ASSERT_EQ(v.size(), n);
        EXPECT_EQ(v.capacity(), n) << "held for the whole run without slack";
        for (size_t i = 0; i < n; i++) ASSERT_EQ(v[i].Key, "k/" + std::to_string(i));
        EXPECT_TRUE(b.empty());
    }
}

}  // namespace
}  // namespace sw::mirror

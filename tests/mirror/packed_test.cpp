// Pages of a destination that wait for the source's listing come back exactly as they went in:
// every key, size and time, in order, across blocks and whatever the keys share.
#include "mirror/packed.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sw::mirror {
namespace {

struct Case {
    std::string key;
    int64_t size;
    Time modified;
};

// Keys that share all, some or none of the key before them, out of order, listed twice, empty,
// beyond a byte's length and beyond a whole block; sizes and times at their edges.
std::vector<Case> cases() {
    std::vector<Case> out = {
        {"", 0, Time()},
        {"a/b/c", 1, Time::fromUnix(1)},
        {"a/b/c", 2, Time::fromUnix(2)},  // listed twice
        {"a/b", 3, Time::fromUnix(-5, 7)},
        {"a/b/cd", INT64_MAX, Time()},
        {"Фото/2019/IMG_0001.JPG", -1, Time::fromUnix(1'700'000'000, 999'999'999)},
        {"Фото/2019/IMG_0002.JPG", 1 << 20, Time::fromUnix(1'700'000'001)},
        {"Ф", 4, Time::fromUnix(0)},
        {std::string(300, 'k'), 5, Time::fromUnix(3)},
        {std::string(300, 'k') + "x", 6, Time::fromUnix(4)},
        {std::string(300 * 1024, 'z'), 7, Time::fromUnix(5)},
        {"z", 8, Time::fromUnix(6)},
    };
    for (int i = 0; i < 30000; i++)
        out.push_back({"disk/folder" + std::to_string(i / 700) + "/file-" + std::to_string(i) + ".bin", i * 1000,
                       i % 3 ? Time::fromUnix(1'600'000'000 + i, i) : Time()});
    return out;
}

TEST(PackedPages, GiveBackEveryEntryInOrderAndHoldNothingAfter) {
    const std::vector<Case> want = cases();
    PackedPages packed;
    // Pages of uneven sizes, as a listing hands them.
    for (size_t i = 0; i < want.size();) {
        Listing page;
        for (size_t end = std::min(want.size(), i + 1 + i % 5000); i < end; i++)
            page.add(want[i].key, want[i].size, EntityTag("\"tag\""), want[i].modified);
        packed.add(page);
    }
    EXPECT_EQ(packed.size(), want.size());

    std::vector<Case> got;
    packed.drain([&](const Listing& page) {
        EXPECT_LE(page.size(), PackedPages::pageSize);
        for (const Listing::Entry& e : page) got.push_back({std::string(e.key()), e.size(), e.modified()});
    });
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        ASSERT_EQ(got[i].key, want[i].key) << i;
        EXPECT_EQ(got[i].size, want[i].size) << i;
        EXPECT_EQ(got[i].modified, want[i].modified) << i;
    }
    EXPECT_TRUE(packed.empty());

    // Used again after a drain: nothing of the earlier keys leaks into the new ones.
    packed.add(Listing{{"a/b/x", 9, {}, Time::fromUnix(9)}});
    got.clear();
    packed.drain([&](const Listing& page) {
        for (const Listing::Entry& e : page) got.push_back({std::string(e.key()), e.size(), e.modified()});
    });
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].key, "a/b/x");
}

}  // namespace
}  // namespace sw::mirror

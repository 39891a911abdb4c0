// A listing keeps every entry exactly as added, across block boundaries, through sorting,
// prefixing, copying and moving.
#include "mirror/listing.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>

namespace sw::mirror {
namespace {

const std::string md5Tag = "9e107d9d372bb6826bd81d3542a419d6";

// Keys of every length class a record can have: short, one past a one-byte length, one larger
// than a whole block of key bytes.
std::string keyOf(size_t i) {
    std::string k = "k/" + std::to_string(i);
    if (i % 1000 == 7) k += std::string(200, 'x');
    if (i == 5000) k += std::string(70 * 1024, 'y');
    return k;
}

// Tags of every kind: none, a plain MD5 (kept as bytes), other text (kept as text).
EntityTag tagOf(size_t i) {
    switch (i % 4) {
        case 0:
            return {};
        case 1:
            return md5Tag;
        case 2:
            return "9E107D9D372BB6826BD81D3542A419D6";  // upper case: text, read back as is
        default:
            return "\"multi-" + std::to_string(i) + "\"";
    }
}

void expectEntry(const Listing::Entry& e, size_t i, std::string_view prefix = {}) {
    ASSERT_EQ(e.key(), std::string(prefix) + keyOf(i));
    EXPECT_EQ(e.size(), int64_t(i) * 3 - 1);
    EXPECT_EQ(e.etag().str(), tagOf(i).str());
    EXPECT_EQ(e.etag().plainMD5(), i % 4 == 1 ? md5Tag : "");
    EXPECT_EQ(e.modified(), i % 2 ? Time::fromUnix(int64_t(i)) : Time());
}

Listing build(size_t n) {
    Listing l;
    for (size_t i = 0; i < n; i++)
        l.add(keyOf(i), int64_t(i) * 3 - 1, tagOf(i), i % 2 ? Time::fromUnix(int64_t(i)) : Time());
    return l;
}

TEST(Listing, KeepsEveryEntryAcrossBlocksCopiesAndMoves) {
    for (size_t n : {size_t(0), size_t(1), size_t(4096), size_t(4097), size_t(10000)}) {
        SCOPED_TRACE(n);
        Listing l = build(n);
        ASSERT_EQ(l.size(), n);
        for (size_t i = 0; i < n; i++) expectEntry(l[i], i);

        Listing copy = l;
        Listing moved = std::move(l);
        EXPECT_TRUE(l.empty());  // NOLINT(bugprone-use-after-move): a moved-from listing is empty
        ASSERT_EQ(copy.size(), n);
        ASSERT_EQ(moved.size(), n);
        for (size_t i = 0; i < n; i++) {
            expectEntry(copy[i], i);
            expectEntry(moved[i], i);
        }
    }
}

TEST(Listing, SortsByKeyStablyInPlace) {
    // Keys out of order, with one key listed twice: its entries keep their listed order.
    Listing l;
    for (size_t i = 0; i < 9000; i++) l.add("k/" + std::to_string((i * 7919) % 9000), int64_t(i), {}, Time());
    l.add("k/42", -5, md5Tag, Time());
    EXPECT_FALSE(l.sortedByKey());
    l.sortByKey();
    ASSERT_TRUE(l.sortedByKey());
    ASSERT_EQ(l.size(), 9001u);
    for (size_t i = 1; i < l.size(); i++) ASSERT_LE(l[i - 1].key(), l[i].key());
    size_t at = 0;
    while (l[at].key() != "k/42") at++;
    EXPECT_NE(l[at].size(), -5);
    EXPECT_EQ(l[at + 1].key(), "k/42");
    EXPECT_EQ(l[at + 1].size(), -5);
    EXPECT_EQ(l[at + 1].etag(), md5Tag);
}

TEST(Listing, PrependsToEveryKeyInWriteOrderAndAfterASort) {
    for (bool sorted : {false, true}) {
        SCOPED_TRACE(sorted);
        Listing l = build(10000);
        if (sorted) l.sortByKey();
        std::vector<std::string> before;
        for (const auto& e : l) before.emplace_back(e.key());
        l.prependToKeys("mail/user@example.com/");
        ASSERT_EQ(l.size(), before.size());
        for (size_t i = 0; i < l.size(); i++) ASSERT_EQ(l[i].key(), "mail/user@example.com/" + before[i]);
        if (!sorted)
            for (size_t i = 0; i < l.size(); i++) expectEntry(l[i], i, "mail/user@example.com/");
    }
}

}  // namespace
}  // namespace sw::mirror

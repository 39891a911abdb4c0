// Pure parts of the Disk REST source: keys of API paths, the item-id pattern, the photo slice
// and the storage-node pause bookkeeping.
#include <gtest/gtest.h>

#include "yadisk/rest.h"
#include "yadisk/rest_json.h"

namespace sw::yadisk {
namespace {

using namespace std::chrono_literals;

// "disk:" is dropped and "photounlim:" becomes the photo folder, in both cases with at most one
// slash after it. Another scheme such as "trash:" stays whole, and a path without a scheme loses
// only one leading slash.
TEST(RestKeyOf, Paths) {
    struct Case {
        std::string path, key;
    } cases[] = {
        {"disk:/Документы/отчёт.pdf", "Документы/отчёт.pdf"},
        {"disk:Документы/x", "Документы/x"},
        {"disk://a", "/a"},  // only one slash goes
        {"/plain/path", "plain/path"},
        {"plain", "plain"},
        {"photounlim:/2021-05-01 10-00-00.JPG", "Фото с телефона (безлимит)/2021-05-01 10-00-00.JPG"},
        {"photounlim:x.jpg", "Фото с телефона (безлимит)/x.jpg"},
        {"trash:/a", "trash:/a"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(REST::keyOf(c.path), c.key) << c.path;
    // The length is in bytes and includes the closing slash: 21 Cyrillic letters of two bytes each
    // make 42, and three spaces, two brackets and the slash add 6.
    EXPECT_EQ(unlimFolder.size(), 48u);
}

// A hash is exactly 64 lower-case hex digits with an underscore directly on each side. With 65
// digits the character after the 64th is not an underscore, so nothing matches; "g" is no hex
// digit, so 63 digits and a "g" fail too.
TEST(RestItemHash, FindsTheFirstHashBetweenUnderscores) {
    std::string h(64, 'a'), g(64, '7');
    struct Case {
        std::string id;
        std::string want;  // "" when no match
    } cases[] = {
        {"_" + h + "_", h},
        {"photo_" + h + "_2021_" + g + "_", h},
        {"x_" + g + "_", g},
        {h, ""},        // no underscores
        {"_" + h, ""},  // no closing underscore
        {"_" + std::string(63, 'a') + "_", ""},
        {"_" + std::string(64, 'A') + "_", ""},  // upper case is not ours
        {"_" + std::string(63, 'a') + "g_", ""},
        {"_" + std::string(65, 'a') + "_", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(restjson::itemHash(c.id), c.want) << c.id;
}

// Only 1.jpg and 5.jpg are expected. 2.jpg is not a photounlim path, 3.jpg has no hash in its id,
// 4.jpg has no id, and 6.jpg lies outside "clusters". Null or absent items are passed over, and
// the path inside "tags" must not replace that of 5.jpg.
TEST(RestSlicePhotos, KeepsOnlyUnlimitedPhotosWithAHash) {
    std::string h(64, 'a'), g(64, '7');
    std::string slice = (R"({"clusters": {"items": [
        {"items": [{"item_id": "x_)" +
                         h + R"(_", "path": "photounlim:/1.jpg"},
                   {"item_id": "x_)" +
                         g + R"(_", "path": "disk:/2.jpg"},
                   {"item_id": "no hash", "path": "photounlim:/3.jpg"},
                   {"path": "photounlim:/4.jpg"}]},
        {"items": null}, {},
        {"items": [{"item_id": "_)" +
                         g + R"(_", "path": "photounlim:5.jpg", "size": 1, "tags": [{"path": "x"}]}]}],
        "other": {"items": [{"items": [{"item_id": "_)" +
                         h + R"(_", "path": "photounlim:/6.jpg"}]}]}}})");
    using photo = std::pair<std::string, std::string>;
    // The callback gets views, which own nothing, so they are copied into strings at once.
    auto photos = [](std::string_view body) {
        std::vector<photo> out;
        restjson::slicePhotos(body,
                              [&](std::string_view path, std::string_view hash) { out.emplace_back(path, hash); });
        return out;
    };
    EXPECT_EQ(photos(slice), (std::vector<photo>{{"photounlim:/1.jpg", h}, {"photounlim:5.jpg", g}}));
    EXPECT_TRUE(photos("{}").empty());
    EXPECT_TRUE(photos("null").empty());
    EXPECT_TRUE(photos(R"({"clusters": null})").empty());
    // A field given twice counts as its last.
    EXPECT_EQ(photos(R"({"clusters": {"items": [{"items": [{"path": "disk:/a", "item_id": "_)" + h +
                     R"(_", "path": "photounlim:/b"}]}]}})"),
              (std::vector<photo>{{"photounlim:/b", h}}));
    // A value of the wrong type, a cut-off document or text after the closing brace throws instead
    // of passing for an empty slice.
    for (const char* broken : {R"({"clusters": {"items": 7}})", R"({"clusters": {"items": [{"items": [5]}]}})",
                               R"({"clusters": {"items": [{"items": [{"item_id": 5}]}]}})", R"({"clusters": [1]})",
                               "[1]", "{", R"({"clusters": null} x)"})
        EXPECT_THROW(photos(broken), restjson::DecodeError) << broken;
}

// The k-th failure in a row sets the pause to k units from now, not on top of the previous one:
// the second gives 2h, not 3h. From the twelfth on it stays at 12h. One success removes the entry
// and its count.
TEST(RestNodes, PauseGrowsWithEachFailureUpToTwelveUnits) {
    ManualClock clock;
    REST r("t", "http://127.0.0.1:1");
    r.clock = &clock;
    r.NodePause = 1h;
    const std::string node = "s1.storage.example:443";
    for (int k = 1; k <= 15; ++k) {
        r.markNode(node, false);
        EXPECT_EQ(r.pauseEnd(node), clock.Now() + r.NodePause * std::min(k, 12)) << k;
        EXPECT_TRUE(r.nodeDown(node));
    }
    r.markNode(node, true);
    EXPECT_FALSE(r.pauseEnd(node));
    EXPECT_FALSE(r.nodeDown(node));
    // The count starts again after a success.
    r.markNode(node, false);
    EXPECT_EQ(r.pauseEnd(node), clock.Now() + r.NodePause);
    // The pause ends when its time has come.
    clock.Advance(r.NodePause - 1ns);
    EXPECT_TRUE(r.nodeDown(node));
    clock.Advance(1ns);
    EXPECT_FALSE(r.nodeDown(node));
}

// Byte order puts the capital "B" before "a", and the Cyrillic name last, as its UTF-8 bytes are
// above the ASCII range.
TEST(RestNodes, DownNodesListsOnlyRunningPausesInByteOrder) {
    ManualClock clock;
    REST r("t", "http://127.0.0.1:1");
    r.clock = &clock;
    EXPECT_TRUE(r.DownNodes().empty());
    r.NodePause = 1h;
    for (std::string n : {"б.node", "b.node:8443", "B.node", "a.node"}) r.markNode(n, false);
    // The unit is applied when a node is marked, so the four pauses already running keep their
    // hour and only "ended.node" gets the tiny one.
    r.NodePause = 1ns;
    r.markNode("ended.node", false);
    clock.Advance(2ms);
    EXPECT_EQ(r.DownNodes(), (std::vector<std::string>{"B.node", "a.node", "b.node:8443", "б.node"}));
    EXPECT_FALSE(r.nodeDown("ended.node"));
    EXPECT_TRUE(r.pauseEnd("ended.node"));  // kept in the map, just not listed
}

TEST(RestErrors, FixedTexts) {
    EXPECT_EQ(errVanished().message(), "файла больше нет");
    // Wrapping adds text in front but keeps the identity, so callers can test for a vanished file
    // with is() instead of comparing messages.
    EXPECT_TRUE(Error::wrap("x", errVanished()).is(errVanished()));
    REST r("t", "http://127.0.0.1:1");
    // These values hold unless a caller sets the fields; the RestOpen fixture replaces some of
    // them.
    EXPECT_EQ(r.PageSize, 1000);
    EXPECT_EQ(r.RetryDelay, 2s);
    EXPECT_EQ(r.FirstByte, 8s);
    EXPECT_EQ(r.NodePause, 5min);
    EXPECT_EQ(r.HTTP.options().redirects, net::Redirects::follow);
    EXPECT_EQ(r.HTTP.options().timeout, Duration::zero());
    EXPECT_EQ(r.HTTP.transport()->options().responseHeaderTimeout, 5min);
    EXPECT_EQ(r.HTTP.transport()->options().maxIdlePerHost, 16);
    // This client differs in handing redirects back, which lets the source check each hop itself.
    // It shares the transport, so the header timeout and the idle connection limit above apply to
    // both.
    auto nf = r.noFollow();
    EXPECT_EQ(nf.options().redirects, net::Redirects::handBack);
    EXPECT_EQ(nf.transport(), r.HTTP.transport());
}

}  // namespace
}  // namespace sw::yadisk

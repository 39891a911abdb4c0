// Earlier copies in the folder store: a file about to be replaced moves, with its time, into
// the earlier copies beside mail/ and disk/, which no listing of the copy shows.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/stream.h"
#include "localfs/dir.h"
#include "mirror/earlier.h"
#include "mirror/sync.h"

namespace sw::localfs {
namespace {

namespace fs = std::filesystem;

// One fixed run time for the whole suite: the folder of earlier copies is named from it, so
// KeepEarlier and earlier() must be given the same value to meet in one place.
const Time runTime = Time::fromUnix(1'790'000'000);

// A file that cannot be opened reads as an empty string, so comparing with non-empty content also
// proves that the file exists.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

class FolderEarlier : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the unique suffix over the X's in place, so it needs a mutable buffer,
        // and tmpl holds the real path afterwards.
        std::string tmpl = (fs::temp_directory_path() / "keep-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        // Links in the temporary path are resolved here because the tests compare messages and
        // KeptWhere with paths built from root as text.
        root = fs::canonical(tmpl);
        auto d = New(root.string());
        ASSERT_TRUE(d) << d.error().message();
        dir = std::move(*d);
    }
    void TearDown() override { fs::remove_all(root); }

    // The ASSERT leaves only this helper: after a failed write the test is marked failed but
    // carries on.
    void put(const std::string& key, const std::string& data, Time t = Time::fromUnix(1'700'000'000)) {
        StringReader r(data);
        auto s = dir.PutStreamAt(key, r, static_cast<int64_t>(data.size()), "", t);
        ASSERT_TRUE(s) << s.error().message();
    }

    // rel is the path as it stands on disk, not a key: the caller spells out any escapes the store
    // adds to a name.
    fs::path earlier(const std::string& rel) const {
        return root / "Прежние версии" / mirror::earlierStamp(runTime) / rel;
    }

    fs::path root;
    Dir dir;
};

TEST_F(FolderEarlier, TheFileMovesAsideWithItsTime) {
    const std::string key = "disk/u@yandex.ru/Фото/50% лето.jpg";
    const Time t = Time::fromUnix(1'600'000'000, 500'000'000);
    put(key, "earlier bytes", t);
    auto kept = dir.KeepEarlier(key, 13, runTime);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_TRUE(kept->kept);
    EXPECT_EQ(kept->bytes, 13);

    EXPECT_FALSE(fs::exists(dir.path(key))) << "the name is free for the new copy";
    // The moved file keeps the escaped form of its name: "%" in the key becomes "%25", the rest
    // stays as it is.
    const fs::path moved = earlier("disk/u@yandex.ru/Фото/50%25 лето.jpg");
    EXPECT_EQ(slurp(moved), "earlier bytes");
    struct stat st;
    ASSERT_EQ(::stat(moved.c_str(), &st), 0);
#ifdef __APPLE__
    // The nanosecond-capable time field has another name on macOS. Only whole seconds are
    // compared, so the half second in t is not checked.
    EXPECT_EQ(st.st_mtimespec.tv_sec, t.unixSeconds());
#else
    EXPECT_EQ(st.st_mtim.tv_sec, t.unixSeconds());
#endif
    EXPECT_EQ(mirror::earlierStamp(runTime).find(':'), std::string::npos) << "FAT and exFAT refuse ':'";

    // Not part of the copy: the copy run lists under mail/ and disk/ only.
    auto listed = dir.List("disk/");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->size(), 0u);
    EXPECT_EQ(dir.KeptWhere(runTime), "в папке " + (root / "Прежние версии" / mirror::earlierStamp(runTime)).string());
}

TEST_F(FolderEarlier, AKeptCopyIsNeverReplaced) {
    const std::string key = "disk/u/a.txt";
    // The same key is set aside three times under one run time, so all three copies compete for
    // one name. The first gets it, and later ones take a number before the extension, starting at
    // 2.
    for (const std::string v : {"one", "two", "three"}) {
        put(key, v);
        auto kept = dir.KeepEarlier(key, 3, runTime);
        ASSERT_TRUE(kept) << kept.error().message();
    }
    EXPECT_EQ(slurp(earlier("disk/u/a.txt")), "one");
    EXPECT_EQ(slurp(earlier("disk/u/a (2).txt")), "two");
    EXPECT_EQ(slurp(earlier("disk/u/a (3).txt")), "three");
}

// A link planted where the earlier copies go is not followed: the copy stays under its name,
// nothing lands outside the store, and the error names the link.
TEST_F(FolderEarlier, ALinkInTheWayKeepsTheCopyWhereItIs) {
    // A sibling of root, so that anything written through the link would show up there. TearDown
    // removes only root, hence the separate removal at the end.
    const fs::path outside = root / ".." / (root.filename().string() + "-outside");
    fs::create_directories(outside);
    fs::create_directory_symlink(outside, root / "Прежние версии");
    put("disk/u/a.txt", "earlier");
    auto kept = dir.KeepEarlier("disk/u/a.txt", 7, runTime);
    ASSERT_FALSE(kept);
    EXPECT_TRUE(kept.error().message().starts_with((root / "Прежние версии").string())) << kept.error().message();
    EXPECT_EQ(slurp(dir.path("disk/u/a.txt")), "earlier");
    EXPECT_TRUE(fs::is_empty(outside));
    fs::remove_all(outside);
}

TEST_F(FolderEarlier, NothingThereKeepsNothing) {
    auto kept = dir.KeepEarlier("disk/u/none.txt", 3, runTime);
    ASSERT_TRUE(kept) << kept.error().message();
    EXPECT_FALSE(kept->kept);
    // Not even the top folder for earlier copies is made when there is nothing to move.
    EXPECT_FALSE(fs::exists(root / "Прежние версии"));
}

// The engine over the real store: a changed file's earlier copy is kept, the new one written.
TEST_F(FolderEarlier, ARunKeepsWhatItReplaces) {
    // Against the source's listing, a.txt differs in size (3 bytes against 5) and time, while
    // same.txt agrees in both, so only a.txt should be replaced.
    put("disk/u/a.txt", "old", Time::fromUnix(1'600'000'000));
    put("disk/u/same.txt", "same", Time::fromUnix(1'600'000'000));

    class OneSource final : public mirror::Source {
    public:
        Result<mirror::Listing> List(std::string_view) override {
            return mirror::Listing(
                std::vector<mirror::Object>{{"disk/u/a.txt", 5, "", Time::fromUnix(1'700'000'000)},
                                            {"disk/u/same.txt", 4, "", Time::fromUnix(1'600'000'000)}});
        }
        // Every key gets the same five bytes, matching the size listed for a.txt, and is recorded,
        // so the test can tell which files the run really read.
        Result<mirror::Opened> Open(std::string_view key) override {
            opened.emplace_back(key);
            return mirror::Opened{std::make_unique<StringReader>(std::string("newer")), 5, ""};
        }
        std::vector<std::string> opened;
    } src;
    mirror::Dest* dests[] = {&dir};
    mirror::Options opts;
    // The run names its folder of earlier copies from this time, which is why earlier() finds the
    // old file below.
    opts.Now = runTime;
    opts.KeepForever = true;
    auto out = mirror::SyncAll(src, dests, {}, opts);
    const mirror::Tally& r = *out.results[0];
    EXPECT_TRUE(r.Clean());
    // Both files count as held, the replaced one and the untouched one; the three bytes kept are
    // those of "old".
    EXPECT_EQ(r.Held, 2);
    EXPECT_EQ(r.Changed, 1);
    EXPECT_EQ(r.Kept, 1);
    EXPECT_EQ(r.KeptBytes, 3);
    EXPECT_EQ(slurp(dir.path("disk/u/a.txt")), "newer");
    EXPECT_EQ(slurp(earlier("disk/u/a.txt")), "old");
    // same.txt must be absent here: an unchanged file is settled from the listing without being
    // opened.
    EXPECT_EQ(src.opened, std::vector<std::string>{"disk/u/a.txt"});
}

}  // namespace
}  // namespace sw::localfs

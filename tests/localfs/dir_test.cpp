#include "localfs/dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/stream.h"
#include "core/thread.h"
#include "localfs/os_file.h"

namespace sw::localfs {
namespace {

namespace fs = std::filesystem;

// The field has another name on macOS. Nanoseconds are carried over because tests compare times
// for exact equality.
Time mtimeOf(const struct stat& st) {
#ifdef __APPLE__
    return Time::fromUnix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
    return Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
}

Time atimeOf(const struct stat& st) {
#ifdef __APPLE__
    return Time::fromUnix(st.st_atimespec.tv_sec, st.st_atimespec.tv_nsec);
#else
    return Time::fromUnix(st.st_atim.tv_sec, st.st_atim.tv_nsec);
#endif
}

// A fresh folder per test, removed afterwards. Canonical, so paths compare as New makes them
// also where the temporary folder lies behind a link (macOS).
class DirTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so it needs a writable string rather
        // than a literal.
        std::string tmpl = (fs::temp_directory_path() / "localfs-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = fs::canonical(tmpl).string();
        auto d = New(root);
        // A fatal failure here makes the test framework skip the test body, so tests can use dir
        // without checking it.
        ASSERT_TRUE(d) << d.error().message();
        dir = *d;
    }
    void TearDown() override {
        // The overload taking an error code does not throw for file system errors, so a failed
        // cleanup does not fail a test.
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // The announced size is separate from the content so that a test can announce a wrong one, or
    // -1 for none.
    Status put(std::string_view key, std::string content, int64_t size) {
        StringReader r(std::move(content));
        return dir.PutStream(key, r, size, "");
    }
    Status put(std::string_view key, const std::string& content) { return put(key, content, int64_t(content.size())); }

    // Sorting makes comparisons independent of the order in which the folder is read. A failed
    // listing is recorded as a test failure and gives an empty result, so it cannot pass for an
    // empty store.
    std::vector<std::string> keys(std::string_view prefix) {
        auto l = dir.List(prefix);
        EXPECT_TRUE(l) << l.error().message();
        std::vector<std::string> out;
        if (l) {
            for (auto& o : *l) out.emplace_back(o.key());
        }
        std::sort(out.begin(), out.end());
        return out;
    }

    // A file that cannot be opened reads as an empty string, so comparing with non-empty content
    // also proves that the file exists.
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    // Looks at one level only and gives names as they are on the drive, still encoded and with
    // temporary files included. The iterator throws when the folder is missing, so an empty result
    // means the folder exists and holds nothing.
    static std::vector<std::string> names(const std::string& folder) {
        std::vector<std::string> out;
        for (auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // The fatal assertion inside leaves only this helper; the calling test goes on, though it is
    // marked as failed.
    static void setTimes(const std::string& path, Time t) {
        struct timespec ts[2];
        ts[0] = {time_t(t.unixSeconds()), long(t.unixNanosPart())};
        // The first element is the access time and the second the modification time; both get the
        // same value.
        ts[1] = ts[0];
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
    }

    std::string root;
    Dir dir;
};

// Listed in pages, the folder hands over every entry once, the last page short; an error a page
// returns ends the listing with that error.
TEST_F(DirTest, ListsInPagesAndStopsAtAPagesError) {
    // The files are written past the store, directly into its root. The running number at the end
    // keeps names unique, as in 0-0, 1-1, 2-2, 0-3.
    for (int i = 0; i < 5000; i++) std::ofstream(root + "/" + std::to_string(i % 3) + "-" + std::to_string(i)) << "x";
    ASSERT_TRUE(put("sub/inner", "y"));  // a folder's entries page on with the rest
    std::vector<size_t> sizes;
    std::vector<std::string> paged;
    auto r = dir.ListPages("", [&](const mirror::Listing& page) -> Status {
        sizes.push_back(page.size());
        for (const auto& o : page) paged.emplace_back(o.key());
        return {};
    });
    ASSERT_TRUE(r) << r.error().message();
    // 5000 files in the root and one in the subfolder make 5001 entries: a full page of 4096 and
    // the remaining 905. The subfolder itself is not counted.
    EXPECT_EQ(sizes, (std::vector<size_t>{4096, 905}));
    std::sort(paged.begin(), paged.end());
    // Equal sorted lists show that no key was lost or repeated where one page ends and the next
    // begins.
    EXPECT_EQ(paged, keys(""));

    int pages = 0;
    // The same folder would fill two pages, so a count of one proves that the second was not
    // handed over after the error.
    r = dir.ListPages("", [&](const mirror::Listing&) -> Status {
        pages++;
        return fail("страница не принята");
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "страница не принята");
    EXPECT_EQ(pages, 1);
}

TEST_F(DirTest, NewMessages) {
    EXPECT_EQ(New("").error().message(), "папка не указана");
    EXPECT_EQ(New(root + "/диск").error().message(), "папки " + root + "/диск нет (диск отключён?)");
    std::ofstream(root + "/файл") << "x";
    EXPECT_EQ(New(root + "/файл").error().message(), root + "/файл — это файл, а не папка");

    fs::create_directory(root + "/sub");
    // The dot-dot step and the trailing slash must both disappear from Root, since file paths and
    // messages are built from it.
    auto d = New(root + "/sub/../sub/");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->Root, root + "/sub");
    // A path relative to the working directory is made absolute, so the store does not depend on a
    // later change of that directory.
    auto rel = New(fs::relative(root + "/sub").string());
    ASSERT_TRUE(rel) << rel.error().message();
    EXPECT_EQ(rel->Root, root + "/sub");
}

TEST_F(DirTest, CheckLeavesNothingAndExplainsFailures) {
    ASSERT_TRUE(dir.Check());
    // Check tries a real write, so the probe file has to be gone again afterwards.
    EXPECT_TRUE(names(root).empty());

    // Something in the way of the probe file (root may write anywhere, so no read-only folder).
    fs::create_directory(root + "/%tmp-check");
    auto err = dir.Check();
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "в папку нельзя записать: " + root + "/%tmp-check: это папка, а не файл");
    ASSERT_NE(err.error().cause(), nullptr);

    // Built with the constructor because New returns an error for a missing folder; this way Check
    // itself meets the missing folder.
    Dir gone(root + "/отключён");
    EXPECT_EQ(gone.Check().error().message(),
              "в папку нельзя записать: " + root + "/отключён/%tmp-check: нет такого файла или папки");
}

TEST_F(DirTest, KeysRoundTripThroughFiles) {
    // Each key holds something a plain path would lose or misread, or a file system may refuse: a
    // reserved device name, a colon and a question mark, a dot-dot part, the temporary file
    // prefix, a trailing dot, a lone space, an empty part, and letters outside ASCII.
    const std::vector<std::string> ks = {
        "mail/u@yandex.ru/INBOX/1700000000.42.eml",
        "disk/u/con.txt",
        "disk/u/a:b/что?.txt",
        "disk/u/../%tmp-x",
        "disk/u/dot./ ",
        "a//b",
        "disk/u/Фото/ёж.jpg",
    };
    // The content length is the key's index, so a listed size shows whether it belongs to its key.
    // Index 0 also covers an empty file.
    for (size_t i = 0; i < ks.size(); i++) ASSERT_TRUE(put(ks[i], std::string(i, 'x')));

    auto l = dir.List("");
    ASSERT_TRUE(l) << l.error().message();
    ASSERT_EQ(l->size(), ks.size());
    for (auto& o : *l) {
        // An unknown key gives an index equal to ks.size(), which the next assertion catches
        // before the index is used.
        auto i = size_t(std::find(ks.begin(), ks.end(), o.key()) - ks.begin());
        ASSERT_LT(i, ks.size()) << o.key();
        EXPECT_EQ(o.size(), int64_t(i));
        EXPECT_EQ(o.etag(), "");
        struct stat st;
        ASSERT_EQ(::stat(dir.path(o.key()).c_str(), &st), 0);
        // The listing reports the file's own time plus two seconds, so the expected value is
        // worked out from stat.
        EXPECT_EQ(o.modified(), mtimeOf(st) + std::chrono::seconds(2));
    }
    // Encoding writes a byte as a percent sign and its hex code: the letter c is 63, a dot 2E, a
    // percent sign 25. One changed letter is enough for the device name. An empty part becomes
    // %00, because a file system would merge the two slashes.
    EXPECT_EQ(dir.path("disk/u/con.txt"), root + "/disk/u/%63on.txt");
    EXPECT_EQ(dir.path("disk/u/../%tmp-x"), root + "/disk/u/%2E%2E/%25tmp-x");
    EXPECT_EQ(dir.path("a//b"), root + "/a/%00/b");
    EXPECT_EQ(read(dir.path("disk/u/Фото/ёж.jpg")), "xxxxxx");
}

TEST_F(DirTest, ListMatchesPlainTextPrefixes) {
    for (auto k : {"disk/u/Photos/a.jpg", "disk/u/Photos2/b.jpg", "disk/u/Other/c.jpg", "disk/v/d.jpg", "top"}) {
        ASSERT_TRUE(put(k, "x"));
    }
    using V = std::vector<std::string>;
    // A prefix is compared as text, not as a folder, so without a final slash it also takes in
    // Photos2.
    EXPECT_EQ(keys("disk/u/Photos"), (V{"disk/u/Photos/a.jpg", "disk/u/Photos2/b.jpg"}));
    EXPECT_EQ(keys("disk/u/Photos/"), (V{"disk/u/Photos/a.jpg"}));
    EXPECT_EQ(keys("disk/"), (V{"disk/u/Other/c.jpg", "disk/u/Photos/a.jpg", "disk/u/Photos2/b.jpg", "disk/v/d.jpg"}));
    EXPECT_EQ(keys("t"), (V{"top"}));
    EXPECT_EQ(keys("").size(), 5u);
    // First run: nothing there yet, which is not an error.
    EXPECT_EQ(keys("mail/nobody/"), V{});
    // A file where a folder of the prefix should be is reported, not taken for an empty folder.
    auto blocked = dir.List("top/x/");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message(), root + "/top/x: часть пути — это файл, а не папка");
}

TEST_F(DirTest, ListGivesComposedKeysForDecomposedNames) {
    // "Café/résumé.txt" as a file system that decomposes names keeps it.
    const std::string decomposedFolder = "Cafe\xCC\x81";
    // CC 81 is the combining acute accent after a plain e; C3 A9 is the single letter é. The key
    // must come back with the second form although the names on the drive use the first.
    const std::string decomposedFile = "re\xCC\x81sume\xCC\x81.txt";
    fs::create_directories(root + "/disk/u/" + decomposedFolder);
    std::ofstream(root + "/disk/u/" + decomposedFolder + "/" + decomposedFile) << "abc";
    EXPECT_EQ(keys("disk/"), std::vector<std::string>{"disk/u/Caf\xC3\xA9/r\xC3\xA9sum\xC3\xA9.txt"});
}

TEST_F(DirTest, ListSkipsTemporaryFilesAndRemovesOldOnes) {
    ASSERT_TRUE(put("mail/u/INBOX/1.1.eml", "m"));
    const std::string inbox = root + "/mail/u/INBOX";
    const std::string old = inbox + "/%tmp-0123456789ab", young = inbox + "/%tmp-ba9876543210";
    const std::string outside = root + "/%tmp-aaaaaaaaaaaa";
    for (auto& p : {old, young, outside}) std::ofstream(p) << "partial";
    // The times are set after the files are written, since writing would make them new again.
    setTimes(old, Time::now() - std::chrono::hours(2));
    setTimes(outside, Time::now() - std::chrono::hours(2));
    setTimes(young, Time::now() - std::chrono::minutes(30));

    // The listing itself does the cleaning up. The two-hour-old file goes, while the one of thirty
    // minutes stays, as it could belong to a write still running.
    EXPECT_EQ(keys("mail/u/"), std::vector<std::string>{"mail/u/INBOX/1.1.eml"});
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(outside));  // not below the listed folder

    EXPECT_EQ(keys(""), std::vector<std::string>{"mail/u/INBOX/1.1.eml"});
    EXPECT_FALSE(fs::exists(outside));
    EXPECT_TRUE(fs::exists(young));
}

TEST_F(DirTest, ListFollowsNoLinksBelowTheStart) {
    fs::create_directories(root + "/elsewhere");
    std::ofstream(root + "/elsewhere/secret") << "s";
    ASSERT_TRUE(put("disk/u/a.txt", "a"));
    // The link points to a folder above itself, so following it would lead to disk/u/loop/u/loop
    // and onwards without end.
    fs::create_directory_symlink(root + "/disk", root + "/disk/u/loop");
    auto l = keys("disk/");
    EXPECT_EQ(std::count(l.begin(), l.end(), "disk/u/a.txt"), 1);
    for (auto& k : l) EXPECT_FALSE(k.starts_with("disk/u/loop/")) << k;

    // The store's own folder may be a link, to another drive for instance.
    fs::create_directory_symlink(root + "/disk", root + "/linked");
    auto linked = New(root + "/linked");
    ASSERT_TRUE(linked);
    auto l2 = linked->List("");
    ASSERT_TRUE(l2);
    // Keys are counted from the store's own folder, here the target of the link, so the disk/ part
    // is absent.
    EXPECT_TRUE(std::any_of(l2->begin(), l2->end(), [](auto& o) { return o.key() == "u/a.txt"; }));
}

// A link planted anywhere below the store (a folder of the copy, or a key's own file) points at
// an outside folder that holds a file of the key's name. Nothing of the store's operations
// reaches through it: the outside file keeps its bytes and time, each operation on the key
// fails naming the link, the listing shows nothing behind it, and other keys are written as
// ever.
TEST_F(DirTest, NothingIsReachedThroughALinkBelowTheStore) {
    const std::string key = "disk/anna/Документы/отчёт.pdf";
    struct Case {
        std::string link;    // below root, made a link to outside
        std::string target;  // the outside file the link would lead the key to
    };
    const std::vector<Case> cases = {
        {"disk", "anna/Документы/отчёт.pdf"},
        {"disk/anna", "Документы/отчёт.pdf"},
        {"disk/anna/Документы", "отчёт.pdf"},
        {"disk/anna/Документы/отчёт.pdf", ""},
    };
    const Time old = Time::fromUnix(1500000000);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string outside = root + "-outside";  // beside the store, not listed with it
        const std::string victim = c.target.empty() ? outside + "/отчёт.pdf" : outside + "/" + c.target;
        fs::create_directories(parentOf(victim));
        std::ofstream(victim) << "чужой файл";
        setTimes(victim, old);
        fs::create_directories(parentOf(root + "/" + c.link));
        fs::create_symlink(c.target.empty() ? victim : outside, root + "/" + c.link);
        const std::string named =
            root + "/" + c.link + " — символическая ссылка, по ссылкам внутри папки копии не ходим";

        auto put = this->put(key, "копия с Диска");
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().message(), key + ": " + named);
        auto touched = dir.Touch(key, Time::fromUnix(1700000000));
        ASSERT_FALSE(touched);
        EXPECT_EQ(touched.error().message(), key + ": время файла не выставлено: " + named);
        auto digest = dir.MD5(key);
        ASSERT_FALSE(digest);
        EXPECT_EQ(digest.error().message(), key + ": " + named);
        auto deleted = dir.Delete(key);
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().message(), named);

        EXPECT_EQ(read(victim), "чужой файл");
        struct stat st;
        ASSERT_EQ(::stat(victim.c_str(), &st), 0);
        EXPECT_EQ(mtimeOf(st), old);
        EXPECT_EQ(names(parentOf(victim)), std::vector<std::string>{"отчёт.pdf"});
        EXPECT_TRUE(fs::is_symlink(root + "/" + c.link));

        // The run goes on with the other keys.
        ASSERT_TRUE(this->put("mail/anna/INBOX/1.1.eml", "письмо"));
        for (auto prefix : {"", "disk/", "disk/anna/", "disk/anna/Документы/"}) {
            auto l = keys(prefix);
            EXPECT_EQ(l,
                      prefix[0] == 0 ? std::vector<std::string>{"mail/anna/INBOX/1.1.eml"} : std::vector<std::string>{})
                << prefix;
        }

        fs::remove_all(root + "/disk");
        fs::remove_all(root + "/mail");
        fs::remove_all(outside);
    }
}

// The chosen folder itself may be a link (a store kept on another drive): everything works
// through it. A link planted where the store's probe file goes is not written through.
TEST_F(DirTest, TheChosenFolderMayBeALink) {
    fs::create_directory(root + "/drive");
    fs::create_directory_symlink(root + "/drive", root + "/store");
    auto linked = New(root + "/store");
    ASSERT_TRUE(linked) << linked.error().message();
    ASSERT_TRUE(linked->Check());
    StringReader r("abc");
    ASSERT_TRUE(linked->PutStream("disk/u/a.txt", r, 3, ""));
    ASSERT_TRUE(linked->Touch("disk/u/a.txt", Time::fromUnix(1700000000)));
    EXPECT_EQ(read(root + "/drive/disk/u/a.txt"), "abc");
    auto l = linked->List("disk/");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].modified(), Time::fromUnix(1700000002));
    auto d = linked->MD5("disk/u/a.txt");
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, hexLower(md5("abc")));
    ASSERT_TRUE(linked->Delete("disk/u/a.txt"));
    EXPECT_FALSE(fs::exists(root + "/drive/disk/u/a.txt"));

    std::ofstream(root + "/elsewhere") << "чужое";
    fs::create_symlink(root + "/elsewhere", root + "/drive/%tmp-check");
    auto checked = linked->Check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "в папку нельзя записать: " + root +
                                             "/store/%tmp-check — символическая ссылка, по ссылкам внутри папки "
                                             "копии не ходим");
    EXPECT_EQ(read(root + "/elsewhere"), "чужое");
}

TEST_F(DirTest, SizeMismatchLeavesNothingUnderTheKey) {
    auto err = put("mail/u/INBOX/1.2.eml", "0123456789", 12);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "mail/u/INBOX/1.2.eml: записано 10 байт из 12");
    EXPECT_FALSE(fs::exists(dir.path("mail/u/INBOX/1.2.eml")));
    // The folder made for the key stays, but the temporary file in it must be removed along with
    // the failed write.
    EXPECT_TRUE(names(root + "/mail/u/INBOX").empty());

    // Too many bytes are refused just like too few, and the message gives the full count received.
    EXPECT_EQ(put("k", "0123456789", 8).error().message(), "k: записано 10 байт из 8");
    // A failed rewrite keeps the earlier good copy as it was.
    ASSERT_TRUE(put("good", "complete"));
    EXPECT_EQ(put("good", "short", 100).error().message(), "good: записано 5 байт из 100");
    EXPECT_EQ(read(dir.path("good")), "complete");
    EXPECT_EQ(names(root), (std::vector<std::string>{"good", "mail"}));

    // No size to hold the stream to.
    ASSERT_TRUE(put("unsized", "abc", -1));
    EXPECT_EQ(read(dir.path("unsized")), "abc");
}

// Hands out some bytes, then fails the way a dropped download does.
class BrokenReader final : public Reader {
public:
    explicit BrokenReader(Error e) : err_(std::move(e)) {}
    // Gives one byte on the first call and the error on later ones, so the failure comes after
    // writing has begun. The buffer must have room for at least one byte.
    Result<size_t> read(std::span<char> buf) override {
        if (sent_) return fail(err_);
        sent_ = true;
        buf[0] = 'x';
        return 1;
    }

private:
    Error err_;
    bool sent_ = false;
};

TEST_F(DirTest, SourceFailureIsReportedUnderTheKeyAndRemovesTheTemporaryFile) {
    const Error cut = Error::fixed("соединение оборвалось");
    BrokenReader r(cut);
    auto err = dir.PutStream("disk/u/big.bin", r, 1000, "application/octet-stream");
    ASSERT_FALSE(err);
    // One byte of the announced 1000 arrived, yet the message names the source's failure rather
    // than the size mismatch.
    EXPECT_EQ(err.error().message(), "disk/u/big.bin: соединение оборвалось");
    // The key is put in front of the text without losing the identity of the original error, so a
    // caller can still recognise it.
    EXPECT_TRUE(err.error().is(cut));
    EXPECT_TRUE(names(root + "/disk/u").empty());
}

TEST_F(DirTest, KeyIsNotVisibleWhileItsContentArrives) {
    auto pipe = makePipe();
    Status result;
    // PutStream reads from the pipe on its own thread, which lets the test look at the folder
    // while the object is half written.
    sw::Thread writer([&] { result = dir.PutStream("disk/u/slow.bin", *pipe.reader, 6, ""); });
    ASSERT_TRUE(pipe.writer->write(std::span<const char>("abc", 3)));
    // This holds however far the other thread has got, so the test needs no waiting or timing.
    EXPECT_FALSE(fs::exists(dir.path("disk/u/slow.bin")));
    EXPECT_EQ(keys(""), std::vector<std::string>{});
    ASSERT_TRUE(pipe.writer->write(std::span<const char>("def", 3)));
    // Closing marks the end of the stream. The result is written by the other thread, so it may be
    // read only after the join.
    pipe.writer->close();
    writer.join();
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(read(dir.path("disk/u/slow.bin")), "abcdef");
    EXPECT_EQ(names(root + "/disk/u"), std::vector<std::string>{"slow.bin"});
}

TEST_F(DirTest, RewriteReplacesTheFile) {
    ASSERT_TRUE(put("disk/u/a.txt", "old content"));
    ASSERT_TRUE(put("disk/u/a.txt", "new"));
    EXPECT_EQ(read(dir.path("disk/u/a.txt")), "new");
    EXPECT_EQ(names(root + "/disk/u"), std::vector<std::string>{"a.txt"});
    struct stat st;
    ASSERT_EQ(::stat(dir.path("disk/u/a.txt").c_str(), &st), 0);
    // The mask can only be read by setting it, so it is set to zero and put back at once. With a
    // mask of 022 the file must have mode 0644, with 077 it must have 0600.
    mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
}

TEST_F(DirTest, FilesAndFoldersInEachOthersWay) {
    ASSERT_TRUE(put("a", "file"));
    // The key needs a folder where a file already lies; the reverse case, a file where a folder
    // lies, follows below.
    auto err = put("a/b", "x");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "a/b: папка не создаётся: " + root + "/a: часть пути — это файл, а не папка");

    ASSERT_TRUE(put("x/y", "file"));
    auto err2 = put("x", "x");
    ASSERT_FALSE(err2);
    EXPECT_TRUE(err2.error().message().starts_with("x: " + root + "/x: ")) << err2.error().message();
    // Neither refused write may leave a temporary file in the root or disturb what was there.
    EXPECT_EQ(names(root), (std::vector<std::string>{"a", "x"}));
    EXPECT_EQ(read(dir.path("x/y")), "file");
}

TEST_F(DirTest, KeyWithALoneZeroBytePartIsRefused) {
    ASSERT_TRUE(put("a//b", "empty middle part"));
    // The length is given because the string would otherwise end at the zero byte, as "a/".
    const std::string key = std::string("a/\0/b", 5);
    auto err = put(key, "zero byte part");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), key + ": имя из одного нулевого байта нельзя сохранить в папке");
    // An empty part is kept as %00, which is also how a zero byte would be encoded. Without the
    // refusal the second write would replace this file.
    EXPECT_EQ(read(dir.path("a//b")), "empty middle part");
}

TEST_F(DirTest, ConcurrentWritesShareNewFolders) {
    constexpr int threads = 16, rounds = 6;
    std::latch start(threads);
    // Each write has its own slot, so the threads need no lock: thread t in round r uses (t * 6 +
    // r) * 2 and the one after it. The last pair is 190 and 191, filling all 192.
    std::vector<Status> results(threads * rounds * 2);
    {
        // No join is called; the results are read only after this block has ended and the thread
        // objects are destroyed.
        std::vector<sw::Thread> ts;
        for (int t = 0; t < threads; t++) {
            ts.emplace_back([&, t] {
                // The latch holds the threads until all 16 have arrived, which makes them likely
                // to collide on the first new folders.
                start.arrive_and_wait();
                for (int r = 0; r < rounds; r++) {
                    // Every thread creates the same new folders at the same moment.
                    std::string deep = "disk/u/" + std::to_string(r) + "/a/b/c/d/";
                    results[size_t((t * rounds + r) * 2)] = put(deep + std::to_string(t), std::to_string(t));
                    results[size_t((t * rounds + r) * 2 + 1)] = put(deep + "e/" + std::to_string(t), "x");
                }
            });
        }
    }
    for (auto& r : results) ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(keys("disk/u/").size(), size_t(threads * rounds * 2));
    EXPECT_EQ(read(dir.path("disk/u/3/a/b/c/d/11")), "11");
    // Walks the drive directly, because a listing through the store would not show temporary files
    // left behind.
    for (auto& e : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("%tmp-")) << e.path();
    }
}

// The drive goes away after the store was opened: the folder is gone, or (a drive unmounted
// from a fixed mount point) an empty folder of the same name is left on another disk. Either
// way every operation says so and nothing is made under that name.
TEST_F(DirTest, StoreWhoseDriveWentAwayIsNotRecreated) {
    for (bool emptyMountPoint : {false, true}) {
        SCOPED_TRACE(emptyMountPoint ? "empty mount point" : "gone");
        const std::string drive = root + "/drive";
        fs::create_directory(drive);
        auto d = New(drive);
        ASSERT_TRUE(d);
        StringReader first("old");
        ASSERT_TRUE(d->PutStream("mail/u/INBOX/0.1.eml", first, 3, ""));
        // Renaming stands in for unplugging: the data lives on elsewhere, so the test can check
        // later that it was not touched.
        fs::rename(drive, root + "/unplugged");
        // Here the path exists again but is a different folder, so checking merely that the path
        // exists would not notice the change.
        if (emptyMountPoint) fs::create_directory(drive);
        const std::string gone = "папки " + drive + " нет (диск отключён?)";

        auto l = d->List("mail/u/");
        ASSERT_FALSE(l);
        EXPECT_EQ(l.error().message(), gone);
        StringReader r("message");
        auto err = d->PutStream("mail/u/INBOX/1.1.eml", r, 7, "");
        ASSERT_FALSE(err);
        EXPECT_EQ(err.error().message(), "mail/u/INBOX/1.1.eml: " + gone);
        auto touched = d->Touch("mail/u/INBOX/0.1.eml", Time::fromUnix(1700000000));
        ASSERT_FALSE(touched);
        EXPECT_EQ(touched.error().message(), "mail/u/INBOX/0.1.eml: " + gone);
        // An absent file counts as deleted, but not when the whole store is absent.
        auto deleted = d->Delete("mail/u/INBOX/0.1.eml");
        ASSERT_FALSE(deleted);
        EXPECT_EQ(deleted.error().message(), "mail/u/INBOX/0.1.eml: " + gone);

        // The folder must be neither recreated when it is gone nor filled when it is the empty
        // mount point.
        EXPECT_EQ(fs::exists(drive), emptyMountPoint);
        if (emptyMountPoint) {
            EXPECT_TRUE(fs::is_empty(drive));
        }
        EXPECT_EQ(read(root + "/unplugged/mail/u/INBOX/0.1.eml"), "old");
        // Both folders are removed because the next pass creates and renames under the same names.
        fs::remove_all(drive);
        fs::remove_all(root + "/unplugged");
    }
}

TEST_F(DirTest, TouchSetsBothTimesAndListingAddsTwoSeconds) {
    ASSERT_TRUE(put("disk/u/a.txt", "abc"));
    // The odd nanoseconds show that the time is not rounded. The temporary folder must lie on a
    // file system that keeps them.
    const Time t = Time::fromUnix(1700000000, 123456789);
    ASSERT_TRUE(dir.Touch("disk/u/a.txt", t));
    auto l = dir.List("disk/");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].modified(), t + std::chrono::seconds(2));
    // So a source object of the same size and time t does not look newer than the copy.
    EXPECT_GT((*l)[0].modified(), t);
    // The access time is read with stat, and without the two seconds, which belong to the listing
    // and are not stored in the file.
    struct stat st;
    ASSERT_EQ(::stat(dir.path("disk/u/a.txt").c_str(), &st), 0);
    EXPECT_EQ(atimeOf(st), t);

    // Unlike Delete, Touch treats an absent file as an error.
    auto err = dir.Touch("disk/u/нет.txt", t);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(),
              "disk/u/нет.txt: время файла не выставлено: " + root + "/disk/u/нет.txt: нет такого файла или папки");
    ASSERT_NE(err.error().cause(), nullptr);
}

// The file has the object's time the moment it takes its name: no later touch is needed for a
// run that is cut off to leave it current.
TEST_F(DirTest, PutWithATimeGivesTheFileThatTimeBeforeItsName) {
    const Time t = Time::fromUnix(1600000000, 500000000);
    StringReader r("abc");
    ASSERT_TRUE(dir.PutStreamAt("disk/u/a.txt", r, 3, "", t));
    struct stat st;
    ASSERT_EQ(::stat(dir.path("disk/u/a.txt").c_str(), &st), 0);
    EXPECT_EQ(mtimeOf(st), t);
    EXPECT_EQ(atimeOf(st), t);
    EXPECT_EQ(read(dir.path("disk/u/a.txt")), "abc");
    auto l = dir.List("disk/");
    ASSERT_TRUE(l);
    ASSERT_EQ(l->size(), 1u);
    EXPECT_EQ((*l)[0].modified(), t + std::chrono::seconds(2));

    // A short body still leaves nothing, time or not.
    StringReader shortBody("ab");
    auto err = dir.PutStreamAt("disk/u/b.txt", shortBody, 3, "", t);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(), "disk/u/b.txt: записано 2 байт из 3");
    EXPECT_EQ(names(root + "/disk/u"), std::vector<std::string>{"a.txt"});
}

TEST_F(DirTest, DeleteTwiceSucceedsAndKeepsTheFolder) {
    ASSERT_TRUE(put("disk/u/a.txt", "abc"));
    ASSERT_TRUE(dir.Delete("disk/u/a.txt"));
    ASSERT_TRUE(dir.Delete("disk/u/a.txt"));
    // Even missing parent folders count as already deleted, as long as the store's own folder is
    // there.
    ASSERT_TRUE(dir.Delete("never/was/there"));
    EXPECT_FALSE(fs::exists(dir.path("disk/u/a.txt")));
    EXPECT_TRUE(fs::is_directory(root + "/disk/u"));
    // The folders left behind are empty and do not appear in the listing as keys.
    EXPECT_EQ(keys(""), std::vector<std::string>{});
}

TEST_F(DirTest, ProvidesTheOptionalInterfaces) {
    // Asked through the base pointer, the way code that knows only mirror::Dest can discover the
    // extra abilities at run time.
    mirror::Dest* d = &dir;
    auto* lim = dynamic_cast<mirror::Limited*>(d);
    ASSERT_NE(lim, nullptr);
    EXPECT_EQ(lim->MaxObjectSize(), 0);
    EXPECT_NE(dynamic_cast<mirror::Toucher*>(d), nullptr);
    EXPECT_NE(dynamic_cast<mirror::TimedPut*>(d), nullptr);
    EXPECT_NE(dynamic_cast<mirror::Digester*>(d), nullptr);
}

TEST_F(DirTest, DigestIsReadFromTheFileAsItLiesOnTheDrive) {
    // Larger than one read, under a key whose name needs encoding.
    std::string content(2'500'000, '\0');
    // The pattern repeats every 251 bytes, which does not divide evenly into blocks of 4096.
    // Neighbouring blocks therefore differ, and a skipped or repeated one would change the digest.
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 % 251);
    const std::string key = "disk/u/Фото/a:b.jpg";
    ASSERT_TRUE(put(key, content, static_cast<int64_t>(content.size())));
    auto d = dir.MD5(key);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, hexLower(md5(content)));

    {  // a byte flipped on the drive behind the store's back
        // Opening for both reading and writing keeps the existing content, so one byte changes and
        // the size does not. The end of the block closes the file, which puts the byte in place
        // before the next digest.
        std::fstream f(dir.path(key), std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(1'234'567);
        f.put(static_cast<char>(content[1'234'567] ^ 1));
    }
    // The digest must be worked out anew from the file; a value remembered from the write would
    // hide the damage.
    d = dir.MD5(key);
    ASSERT_TRUE(d);
    EXPECT_NE(*d, hexLower(md5(content)));

    auto missing = dir.MD5("disk/u/нет.txt");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("disk/u/нет.txt: ")) << missing.error().message();

    fs::rename(root, root + "-unplugged");
    auto gone = dir.MD5(key);
    // The folder gets its name back before the assertions, so that a failing one cannot leave it
    // where TearDown does not look.
    fs::rename(root + "-unplugged", root);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), key + ": папки " + root + " нет (диск отключён?)");
}

// A pipe planted under a key's name (by a neighbour, or left by some tool) is no copy of the
// key: the listing leaves it out, so the key counts as missing however small its source, the
// check's read of the copy fails at once instead of waiting for a writer that never comes, and
// the next write puts the file in its place. Nor does the check of the folder wait on one.
TEST_F(DirTest, APipeUnderAKeysNameIsNoCopyAndIsNeverWaitedOn) {
    const std::string key = "disk/u/пусто.txt";
    fs::create_directories(root + "/disk/u");
    ASSERT_EQ(::mkfifo(dir.path(key).c_str(), 0644), 0);
    EXPECT_EQ(keys("disk/"), std::vector<std::string>{});
    auto d = dir.MD5(key);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), key + ": " + dir.path(key) + " — не обычный файл");
    ASSERT_TRUE(put(key, ""));
    EXPECT_TRUE(fs::is_regular_file(dir.path(key)));
    EXPECT_EQ(keys("disk/"), std::vector<std::string>{key});
    d = dir.MD5(key);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(*d, hexLower(md5("")));

    // In the place of the probe of the folder, it fails the check at once, naming it.
    ASSERT_EQ(::mkfifo((root + "/%tmp-check").c_str(), 0644), 0);
    auto checked = dir.Check();
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().message(), "в папку нельзя записать: " + root + "/%tmp-check — не обычный файл");
}

}  // namespace
}  // namespace sw::localfs

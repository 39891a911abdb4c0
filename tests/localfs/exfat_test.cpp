// The store on a real exFAT file system, as on a typical external drive: it forbids several
// characters in names and does not tell upper from lower case. Mounted through FUSE from an
// image on a loop device, so it needs root, exfatprogs and exfat-fuse; skipped without root, a loop
// device or a FUSE mount, failed without the tools.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/stream.h"
#include "localfs/dir.h"
#include "localfs/os_file.h"
#include "mirror/earlier.h"
#include "support/peer_missing.h"

extern char** environ;

namespace sw::localfs {
namespace {

namespace fs = std::filesystem;

struct Ran {
    int status = -1;
    std::string out;
    bool missing = false;  // no such program
};

// Runs a program with an argument vector, returning its exit status and, when asked, its
// standard output. A daemon that stays behind (the FUSE driver) must not hold the pipe open,
// so output is only captured from programs that end.
Ran run(const std::vector<std::string>& args, bool capture = false) {
    Ran r;
    int fds[2] = {-1, -1};
    if (capture && ::pipe(fds) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (capture) {
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
    } else {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    int e = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    // System tools live in sbin, which a test's PATH may leave out.
    for (const char* dir : {"/usr/sbin/", "/sbin/"}) {
        if (e != ENOENT) break;
        std::string full = dir + args[0];
        e = ::posix_spawn(&pid, full.c_str(), &fa, nullptr, argv.data(), environ);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.missing = e == ENOENT;
    if (capture) ::close(fds[1]);
    if (e == 0) {
        if (capture) {
            char buf[512];
            ssize_t n;
            while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
        }
        int st;
        if (::waitpid(pid, &st, 0) == pid && WIFEXITED(st)) r.status = WEXITSTATUS(st);
    }
    if (capture) ::close(fds[0]);
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r;
}

class ExfatTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "a loop device needs root";
        std::string tmpl = (fs::temp_directory_path() / "localfs-exfat-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        work = tmpl;
        std::string image = work + "/disk.img";
        { std::ofstream(image).close(); }
        fs::resize_file(image, 32 << 20);
        if (run({"mkfs.exfat", image}).status != 0) SW_PEER_MISSING("mkfs.exfat (exfatprogs) is missing");
        auto loop = run({"losetup", "-f", "--show", image}, true);
        if (loop.missing) SW_PEER_MISSING("losetup (util-linux) is missing");
        if (loop.status != 0 || loop.out.empty()) GTEST_SKIP() << "no loop device";
        loopDev = loop.out;
        mnt = work + "/mnt";
        fs::create_directory(mnt);
        auto mount = run({"mount.exfat-fuse", loopDev, mnt});
        // Not installed is an install step that failed; installed yet not mounting is the machine.
        if (mount.missing) SW_PEER_MISSING("mount.exfat-fuse (exfat-fuse) is missing");
        if (mount.status != 0) GTEST_SKIP() << "exfat-fuse cannot mount";
        mounted = true;
        auto d = New(mnt);
        ASSERT_TRUE(d) << d.error().message();
        dir = *d;
    }
    void TearDown() override {
        if (mounted) run({"umount", mnt});
        if (!loopDev.empty()) run({"losetup", "-d", loopDev});
        if (!work.empty()) {
            std::error_code ec;
            fs::remove_all(work, ec);
        }
    }

    Status put(std::string_view key, const std::string& content) {
        StringReader r(content);
        return dir.PutStream(key, r, int64_t(content.size()), "");
    }
    static std::string read(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    std::string work, loopDev, mnt;
    bool mounted = false;
    Dir dir;
};

TEST_F(ExfatTest, KeysWithCharactersTheDiskForbidsRoundTrip) {
    std::vector<std::string> ks = {
        "disk/u/a:b/что?.txt",   "disk/u/<in>|\"out\"*", "disk/u/back\\slash", "disk/u/con.txt",
        "disk/u/dot./trailing ", "disk/u/tab\there",     "disk/u/50%",         "a//b",
        "disk/u/../..",
    };
    for (auto& k : ks) ASSERT_TRUE(put(k, k)) << k;
    auto l = dir.List("");
    ASSERT_TRUE(l) << l.error().message();
    std::vector<std::string> got;
    for (auto& o : *l) {
        got.emplace_back(o.key());
        EXPECT_EQ(read(dir.path(o.key())), o.key());
    }
    std::sort(got.begin(), got.end());
    std::sort(ks.begin(), ks.end());
    EXPECT_EQ(got, ks);
}

TEST_F(ExfatTest, KeysDifferingOnlyInCaseDoNotReplaceEachOther) {
    ASSERT_TRUE(put("disk/u/Фото.JPG", "first"));
    auto err = put("disk/u/фото.jpg", "second");
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().message(),
              "disk/u/фото.jpg: диск не отличает это имя от имени файла «Фото.JPG» в той же папке, "
              "запись заменила бы тот файл");
    EXPECT_EQ(read(dir.path("disk/u/Фото.JPG")), "first");

    // The key's own file is still rewritten as usual.
    ASSERT_TRUE(put("disk/u/Фото.JPG", "third"));
    EXPECT_EQ(read(dir.path("disk/u/Фото.JPG")), "third");
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(mnt + "/disk/u")) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"Фото.JPG"});
}

// Earlier copies on exFAT: the run's folder is a name the disk takes (no ":"), the file keeps
// its time, and a second earlier copy under the same name does not replace the first, also
// where the file system has no rename that refuses to replace.
TEST_F(ExfatTest, EarlierCopiesKeepTheirNamesTimesAndEachOther) {
    const Time runTime = Time::fromUnix(1'790'000'000);
    const Time t = Time::fromUnix(1'600'000'000);
    for (const std::string v : {"первая", "вторая"}) {
        StringReader r(v);
        ASSERT_TRUE(dir.PutStreamAt("disk/u/Фото/лето.jpg", r, int64_t(v.size()), "", t));
        auto kept = dir.KeepEarlier("disk/u/Фото/лето.jpg", int64_t(v.size()), runTime);
        ASSERT_TRUE(kept) << kept.error().message();
        EXPECT_TRUE(kept->kept);
    }
    const std::string folder = mnt + "/Прежние версии/" + mirror::earlierStamp(runTime) + "/disk/u/Фото/";
    EXPECT_EQ(read(folder + "лето.jpg"), "первая");
    EXPECT_EQ(read(folder + "лето (2).jpg"), "вторая");
    struct stat st;
    ASSERT_EQ(::stat((folder + "лето.jpg").c_str(), &st), 0);
    EXPECT_EQ(modTime(st).unixSeconds(), t.unixSeconds());
    EXPECT_FALSE(fs::exists(dir.path("disk/u/Фото/лето.jpg")));
}

}  // namespace
}  // namespace sw::localfs

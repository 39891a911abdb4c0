// The folder store on a drive whose cache flushes are slow, counted, and can be lost or fail
// (peers/slow_drive_linux.h): what a copy costs in device flushes, what a power cut at any
// moment leaves, and what a failed flush does. Needs root, /dev/fuse and loop devices; skipped
// without them.
#include "peers/slow_drive_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/stream.h"
#include "core/thread.h"
#include "localfs/dir.h"
#include "support/peer_missing.h"

namespace sw::localfs {
namespace {

namespace fs = std::filesystem;
using peers::SlowDrive;

// The goal of shared flushes: a lone writer costs no more device flushes than with a flush of
// its own, 16 writers no more than 16 flushing on their own and at most this many per file (that
// last one reported, not asserted: it depends on scheduling).
constexpr double groupFlushesPerFile = 0.25;

// The name the store gives a file while it is being written.
constexpr std::string_view tmpPrefix = "%tmp-";

std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

// A copy to make: keys and their contents, of sizes from nothing to several blocks.
struct Files {
    std::vector<std::string> keys;
    std::map<std::string, std::string> content;
};

Files makeFiles(int count, uint64_t seed) {
    static constexpr size_t sizes[] = {0, 1, 700, 4096, 5000, 12288, 70000, 300000};
    std::mt19937_64 rng(seed);
    Files f;
    for (int i = 0; i < count; i++) {
        std::string key = fmt::format("mail/u/{}/{}.eml", i % 3 == 0 ? "INBOX" : "Sent", i);
        std::string body(sizes[size_t(i) % std::size(sizes)], '\0');
        for (auto& c : body) c = char(rng());
        f.keys.push_back(key);
        f.content[key] = std::move(body);
    }
    return f;
}

Status put(Dir& dir, const std::string& key, const std::string& body) {
    StringReader r(body);
    return dir.PutStream(key, r, int64_t(body.size()), "message/rfc822");
}

// Writes keys through writers tasks at once, each taking the next key, until all are written or
// stop says so after a write. Gives the first error.
template <class AfterPut>
Status copyAll(Dir& dir, const Files& files, int writers, AfterPut afterPut) {
    std::atomic<size_t> next{0};
    std::atomic<bool> stop{false};
    std::mutex mu;
    Status first;
    {
        std::vector<sw::Thread> tasks;
        for (int w = 0; w < writers; w++) {
            tasks.emplace_back([&] {
                for (size_t i = next++; i < files.keys.size() && !stop; i = next++) {
                    const std::string& key = files.keys[i];
                    auto st = put(dir, key, files.content.at(key));
                    if (!afterPut(key, st)) stop = true;
                    if (!st) {
                        std::lock_guard lock(mu);
                        if (first) first = st;
                    }
                }
            });
        }
    }
    return first;
}

// The regular files below root: final names and the store's temporary files apart.
struct OnDisk {
    std::map<fs::path, std::string> finals;
    std::vector<fs::path> temps;
};

OnDisk scan(const fs::path& root) {
    OnDisk d;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        if (e.path().filename().string().starts_with(tmpPrefix))
            d.temps.push_back(e.path());
        else
            d.finals[e.path()] = readFile(e.path());
    }
    return d;
}

// Makes a folder's entry durable (the store's root must survive the cuts to come).
void syncPath(const fs::path& p) {
    int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << p;
    ASSERT_EQ(::syncfs(fd), 0) << p;
    ::close(fd);
}

class SlowDriveTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto why = SlowDrive::machineLacks(); !why.empty()) GTEST_SKIP() << why;
        if (auto why = SlowDrive::unavailable(); !why.empty()) SW_PEER_MISSING(why);
    }

    std::unique_ptr<SlowDrive> startDrive(SlowDrive::Options opt) {
        auto d = SlowDrive::start(opt);
        EXPECT_TRUE(d) << d.error().message();
        return d ? std::move(*d) : nullptr;
    }

    // A fresh store in a new folder of the drive, that folder already durable.
    Dir newStore(SlowDrive& drive, const std::string& name) {
        fs::path root = fs::path(drive.folder()) / name;
        fs::create_directories(root);
        syncPath(root);
        auto d = New(root.string());
        EXPECT_TRUE(d) << d.error().message();
        return d ? *d : Dir{};
    }
};

// Device flushes per file, with a flush per file and with shared flushes, by 1 writer and by
// 16 (the mail workers), all on one drive in one run. With a flush per file, a file's own flush
// and its folder's are one journal commit each, and a commit is `commit` device flushes here
// (the flush before the commit block and the one standing in for its forced unit access).
TEST_F(SlowDriveTest, FlushesPerFileWithOneAndSixteenWriters) {
    auto drive = startDrive({.flushMs = 10});
    ASSERT_TRUE(drive);

    // What one journal commit costs on this drive: a change made durable by one fsync.
    fs::path probe = fs::path(drive->folder()) / "probe";
    {
        std::ofstream(probe) << "x";
        syncPath(drive->folder());
        ASSERT_TRUE(drive->resetCount());
        int fd = ::open(probe.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "y", 1), 1);
        ASSERT_EQ(::fsync(fd), 0);
        ::close(fd);
    }
    const int64_t commit = drive->flushes();
    ASSERT_GE(commit, 1);
    RecordProperty("device_flushes_per_commit", int(commit));

    constexpr int files = 200;
    const std::string body(2048, 'm');
    std::map<std::pair<bool, int>, double> perFile;  // (shared, writers)
    for (bool shared : {false, true}) {
        for (int writers : {1, 16}) {
            const std::string what =
                fmt::format("{}, {} writers", shared ? "shared flushes" : "a flush per file", writers);
            SCOPED_TRACE(what);
            Dir dir = newStore(*drive, fmt::format("{}{}", shared ? "shared" : "own", writers));
            dir.groupFlushes = shared;
            Files f;
            for (int i = 0; i < files; i++) {
                f.keys.push_back(fmt::format("mail/u/INBOX/1700000000.{}.eml", i));
                f.content[f.keys.back()] = body;
            }
            // The folders exist already, as in a later run: what is counted is the files.
            ASSERT_TRUE(put(dir, "mail/u/INBOX/first.eml", body));
            ASSERT_TRUE(drive->resetCount());
            auto st = copyAll(dir, f, writers, [](const std::string&, const Status&) { return true; });
            ASSERT_TRUE(st) << st.error().message();
            const int64_t n = drive->flushes();
            perFile[{shared, writers}] = double(n) / files;
            RecordProperty(fmt::format("device_flushes_per_file_{}_{}_writers", shared ? "shared" : "own", writers),
                           fmt::format("{:.3f}", double(n) / files));
            std::printf("[ figures  ] %s: %lld device flushes for %d files, %.3f per file (%.3f commits)\n",
                        what.c_str(), static_cast<long long>(n), files, double(n) / files,
                        double(n) / files / double(commit));
            // A file's data before its name, and its name before PutStream returns: with a
            // flush per file, at most two commits per file.
            EXPECT_LE(n, 2 * commit * files);
        }
    }
    const double own1 = perFile[{false, 1}], own16 = perFile[{false, 16}];
    const double shared1 = perFile[{true, 1}], shared16 = perFile[{true, 16}];
    RecordProperty("shared_over_own_1_writer", fmt::format("{:.3f}", shared1 / own1));
    RecordProperty("shared_over_own_16_writers", fmt::format("{:.3f}", shared16 / own16));
    // A lone writer pays no more than with a flush of its own, sixteen share. How many share one
    // commit depends on how the writers happen to be scheduled (0.13 to 0.26 per file seen here,
    // slower builds at the top), so the goal per file is reported beside the figure and measured
    // by bench/flush.sh, not asserted.
    EXPECT_LE(shared1, own1);
    EXPECT_LE(shared16, own16);
    RecordProperty("shared_16_writers_within_goal", shared16 <= groupFlushesPerFile ? "yes" : "no");
    std::printf("[ figures  ] shared flushes, 16 writers: %.3f per file, goal at most %.2f\n", shared16,
                groupFlushesPerFile);
}

// A power cut at flush k of a copy by 4 writers, for k from the first flush to past the end,
// the drive losing its whole cache or, with a seed, a random part of it, on ext4 with a journal
// (its flushes shared by the whole store) and without one (a flush per file, its folder's shared
// by the writes into it). After the image is mounted again (ext4 replays its journal, if any):
// every file under a final name is whole and right, every file whose PutStream returned while
// the drive still had power is there, and a second run into the same store completes the folder.
TEST_F(SlowDriveTest, PowerCutAtAnyFlushLeavesNoDamagedFileAndTheNextRunCompletes) {
    for (bool journal : {true, false}) {
        SCOPED_TRACE(journal ? "ext4 with a journal" : "ext4 without a journal");
        auto drive = startDrive({.flushMs = 1, .journal = journal});
        ASSERT_TRUE(drive);
        const Files files = makeFiles(40, 1);
        constexpr int writers = 4;

        // How many flushes a whole copy takes, to place the cuts.
        int64_t whole;
        {
            Dir dir = newStore(*drive, "uncut");
            ASSERT_TRUE(drive->resetCount());
            auto st = copyAll(dir, files, writers, [](const std::string&, const Status&) { return true; });
            ASSERT_TRUE(st) << st.error().message();
            whole = drive->flushes();
            ASSERT_GT(whole, 4);
        }

        struct Case {
            int64_t at;
            uint64_t seed;
        };
        std::vector<Case> cases;
        for (int64_t at :
             {int64_t(1), int64_t(2), whole / 8, whole / 3, whole / 2, whole * 3 / 4, whole - 1, whole * 2})
            for (uint64_t seed : {0, 7}) cases.push_back({std::max<int64_t>(at, 1), seed});

        int run = 0;
        for (auto c : cases) {
            SCOPED_TRACE(fmt::format("cut at flush {} of {}, seed {}", c.at, whole, c.seed));
            const std::string name = fmt::format("run{}", run++);
            Dir dir = newStore(*drive, name);
            const fs::path root = dir.Root;
            ASSERT_TRUE(drive->resetCount());
            ASSERT_TRUE(drive->cutAtFlush(c.at, c.seed));

            // A write that returned while the drive still had power must survive the cut.
            std::mutex mu;
            std::set<std::string> promised;
            auto st = copyAll(dir, files, writers, [&](const std::string& key, const Status& s) {
                if (drive->dead()) return false;
                if (s) {
                    std::lock_guard lock(mu);
                    promised.insert(key);
                }
                return true;
            });
            const bool cutMidway = drive->dead();
            if (!cutMidway) {
                EXPECT_TRUE(st) << st.error().message();
            }
            ASSERT_TRUE(drive->powerCut());
            ASSERT_TRUE(drive->remount()) << drive->log();

            const OnDisk after = scan(root);
            std::set<fs::path> present;
            for (auto& [p, content] : after.finals) {
                present.insert(p);
                auto key = std::find_if(files.keys.begin(), files.keys.end(),
                                        [&](const std::string& k) { return fs::path(dir.path(k)) == p; });
                ASSERT_NE(key, files.keys.end()) << "a file no copy wrote: " << p;
                EXPECT_TRUE(content == files.content.at(*key))
                    << *key << ": " << content.size() << " bytes, " << files.content.at(*key).size() << " written";
            }
            for (auto& key : promised) EXPECT_TRUE(present.contains(dir.path(key))) << key << " was lost";
            std::printf(
                "[ figures  ] cut at %lld/%lld seed %llu: %s, %zu of %zu promised, %zu on disk, %zu temporary\n",
                static_cast<long long>(c.at), static_cast<long long>(whole), static_cast<unsigned long long>(c.seed),
                cutMidway ? "mid-copy" : "after the copy", promised.size(), files.keys.size(), after.finals.size(),
                after.temps.size());

            // The next run: a store made anew over the same folder lists what is there and writes
            // what is missing.
            auto again = New(root.string());
            ASSERT_TRUE(again) << again.error().message();
            auto listed = again->List("");
            ASSERT_TRUE(listed) << listed.error().message();
            std::set<std::string> have;
            for (auto& o : *listed) have.emplace(o.key());
            for (auto& key : files.keys) {
                if (have.contains(key)) continue;
                auto s = put(*again, key, files.content.at(key));
                ASSERT_TRUE(s) << key << ": " << s.error().message();
            }
            OnDisk done = scan(root);
            EXPECT_EQ(done.finals.size(), files.keys.size());
            for (auto& key : files.keys) EXPECT_TRUE(done.finals[dir.path(key)] == files.content.at(key)) << key;
        }
    }
}

// A flush the drive fails is that object's error: nothing stands under its name and its
// temporary file is gone. Without a journal, ext4 stays writable and the store removes the
// temporary file itself; with one, ext4 stops writing at the failed commit, and after the
// remount neither the name nor the temporary file is there, and the object can be written.
TEST_F(SlowDriveTest, FailedFlushIsThatObjectsErrorAndLeavesNothingBehind) {
    for (bool journal : {false, true}) {
        SCOPED_TRACE(journal ? "ext4 with a journal" : "ext4 without a journal");
        auto drive = startDrive({.flushMs = 1, .journal = journal});
        ASSERT_TRUE(drive);
        Dir dir = newStore(*drive, "store");
        const fs::path root = dir.Root;
        ASSERT_TRUE(put(dir, "mail/u/INBOX/1.eml", "before"));

        const std::string key = "mail/u/INBOX/2.eml";
        ASSERT_TRUE(drive->resetCount());
        ASSERT_TRUE(drive->failNextFlushes(1));
        auto st = put(dir, key, std::string(10000, 'v'));
        EXPECT_FALSE(st);
        EXPECT_EQ(drive->failedFlushes(), 1);
        if (!st) std::printf("[ figures  ] the failed flush: %s\n", st.error().message().c_str());

        auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            const OnDisk d = scan(root);
            EXPECT_FALSE(d.finals.contains(dir.path(key)));
            EXPECT_TRUE(d.temps.empty()) << d.temps.front();
            EXPECT_EQ(d.finals.size(), 1u);
        };
        if (!journal) {
            check("at once");
            continue;
        }
        ASSERT_TRUE(drive->remount()) << drive->log();
        check("after the remount");
        EXPECT_EQ(readFile(dir.path("mail/u/INBOX/1.eml")), "before");
        auto again = New(root.string());
        ASSERT_TRUE(again);
        ASSERT_TRUE(put(*again, key, "written"));
        EXPECT_EQ(readFile(dir.path(key)), "written");
    }
}

}  // namespace
}  // namespace sw::localfs

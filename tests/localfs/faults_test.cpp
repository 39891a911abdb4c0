// The folder store against a drive that fails its calls on demand: every call a copy makes to
// the operating system is failed in turn, with each of the errors a full, read-only, failing or
// forbidding drive gives. Whatever step fails, no file under a key's name is damaged or
// partial, no temporary file is left, the error names the object and the cause, the other
// objects are copied, and the next run, on a sound drive, completes the copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/os_error.h"
#include "core/stream.h"
#include "localfs/dir.h"
#include "localfs/durable.h"
#include "localfs/os_file.h"
#include "localfs/sys.h"
#include "mirror/fakes.h"
#include "mirror/sync.h"
#include "support/failing_drive.h"

namespace sw::localfs {
namespace {

namespace fs = std::filesystem;
using sys::Call;
using testing::callNames;
using testing::describe;
using testing::driveErrors;
using testing::FailingDrive;
using testing::Installed;
using testing::Rule;

std::vector<std::string> messages(const std::vector<Error>& errors) {
    std::vector<std::string> out;
    for (const Error& e : errors) out.push_back(e.message());
    return out;
}

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
}

Time mtimeOf(const fs::path& p) {
    struct stat st;
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return modTime(st);
}

std::string bytes(size_t n, char seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) s[i] = char(seed + i * 7 % 251);
    return s;
}

const Time oldTime = Time::fromUnix(1'500'000'000);
const Time newTime = Time::fromUnix(1'600'000'000);

// A store that already holds an older version of one file, and a source with that file
// changed, a file bigger than one write in folders still to be made, and a small one beside the
// old file.
class StoreFaults : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "localfs-faults-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = fs::canonical(tmpl);
        src.items["disk/u/Фото/2019/большой.jpg"] = {.data = bytes(300 * 1024, 'a'), .mtime = newTime};
        src.items["disk/u/Фото/изменён.jpg"] = {.data = bytes(5000, 'b'), .mtime = newTime};
        src.items["disk/u/Фото/новый.txt"] = {.data = "новый", .mtime = newTime + std::chrono::seconds(5)};
        reset();
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    Dir store(bool grouped = true) {
        auto d = New(root.string());
        EXPECT_TRUE(d) << d.error().message();
        d->groupFlushes = grouped;
        return std::move(*d);
    }

    mirror::SyncOutcome copy(Dir& d, int workers = 1) {
        mirror::Options o;
        o.Prefix = "disk/u/";
        o.Workers = workers;
        o.KeepForever = true;
        mirror::State state;
        mirror::Dest* dests[] = {&d};
        mirror::State* states[] = {&state};
        return mirror::SyncAll(src, dests, states, o);
    }
    // The same run with drive standing in for the system's file calls.
    mirror::SyncOutcome copyOn(FailingDrive& drive, Dir& d, int workers = 1) {
        Installed in(drive);
        return copy(d, workers);
    }

    std::vector<fs::path> temporaries() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::recursive_directory_iterator(root)) {
            if (e.path().filename().string().starts_with("%tmp-")) out.push_back(e.path());
        }
        return out;
    }

    // Every file under a key's name is the whole source object with the source's time, or, for
    // the changed file, the whole older version with its time.
    void expectNothingDamaged(const Dir& d) const {
        for (const auto& [key, item] : src.items) {
            const fs::path p = d.path(key);
            if (!fs::exists(p)) continue;
            const std::string got = slurp(p);
            if (key == changedKey && got == oldChanged) {
                EXPECT_EQ(mtimeOf(p), oldTime) << key;
                continue;
            }
            EXPECT_TRUE(got == item.data) << key << ": " << got.size() << " bytes of " << item.data.size();
            EXPECT_EQ(mtimeOf(p), item.mtime) << key;
        }
    }

    void expectComplete(Dir& d) {
        auto again = copy(d);
        ASSERT_TRUE(again.results.at(0)) << again.errors.at(0)->message();
        EXPECT_EQ(messages(again.results[0]->Errors), std::vector<std::string>{});
        for (const auto& [key, item] : src.items) {
            EXPECT_EQ(slurp(d.path(key)), item.data) << key;
            EXPECT_EQ(mtimeOf(d.path(key)), item.mtime) << key;
        }
        EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    }

    // How many calls of each kind a copy on a sound drive makes.
    std::map<Call, int> callsOfACopy(bool grouped) {
        reset();
        FailingDrive counting;
        Dir d = store(grouped);
        {
            Installed in(counting);
            auto out = copy(d);
            EXPECT_TRUE(out.results.at(0) && out.results[0]->Clean());
        }
        shared_ = d.sharedFlushes() > 0;
        std::map<Call, int> n;
        for (const auto& [call, name] : callNames) {
            if (counting.seen(call) > 0) n[call] = counting.seen(call);
        }
        return n;
    }

    // Puts the store back as SetUp left it.
    void reset() {
        for (const auto& e : fs::directory_iterator(root)) fs::remove_all(e.path());
        Dir d = store();
        StringReader old(oldChanged);
        ASSERT_TRUE(d.PutStreamAt(changedKey, old, int64_t(oldChanged.size()), "", oldTime));
    }

    fs::path root;
    bool shared_ = false;
    mirror::fakes::MemSource src;
    const std::string changedKey = "disk/u/Фото/изменён.jpg";
    const std::string oldChanged = "старая версия";
};

// The keys an error message belongs to: the ones it starts with.
std::string keyOf(const std::string& message, const mirror::fakes::MemSource& src) {
    for (const auto& [key, item] : src.items) {
        if (message.starts_with(key + ": ")) return key;
    }
    return {};
}

// Steps whose failure must reach the user: nothing else can tell that the file is not safely
// stored under its name. Others (a folder's descriptor closed, a look whether something is a
// link) may fail harmlessly.
bool mustBeReported(Call c) {
    switch (c) {
        case Call::write:
        case Call::flush:
        case Call::flushFolder:
        case Call::fileTime:
        case Call::mkdir:
        case Call::rename:
        case Call::renameExclusive:
            return true;
        default:
            return false;
    }
}

TEST_F(StoreFaults, EveryCallOfACopyFailsInTurn) {
    for (bool grouped : {true, false}) {
        SCOPED_TRACE(grouped ? "flushes shared" : "a flush per file");
        const auto counts = callsOfACopy(grouped);
        // Where the drive cannot share flushes, both passes would take the same steps.
        if (grouped && !shared_) continue;
        // A copy reaches the drive through all of these; the table below fails each of them. (No
        // file is renamed over another: the changed file's earlier copy moves aside first.)
        for (Call c : {Call::open, Call::close, Call::write, Call::stat, Call::fileTime, Call::mkdir,
                       Call::renameExclusive, Call::readFolder, Call::flush, Call::flushFolder}) {
            EXPECT_TRUE(counts.contains(c)) << callNames.at(c);
        }
        for (const auto& [call, count] : counts) {
            for (int err : driveErrors) {
                for (int n = 1; n <= count; n++) {
                    const std::vector<Rule> rules{{call, err, n}};
                    SCOPED_TRACE(describe(rules));
                    reset();
                    Dir d = store(grouped);
                    FailingDrive drive(rules);
                    mirror::SyncOutcome out = copyOn(drive, d);
                    ASSERT_EQ(drive.hits(), 1) << "the call was not made";
                    expectNothingDamaged(d);
                    EXPECT_EQ(temporaries(), std::vector<fs::path>{});

                    const std::string cause = errnoText(err);
                    if (!out.results.at(0)) {
                        // The store's listing failed: nothing is written to it on this run.
                        const std::string msg = out.errors.at(0)->message();
                        EXPECT_TRUE(msg.starts_with("список зеркала: " + root.string())) << msg;
                        EXPECT_TRUE(msg.ends_with(": " + cause)) << msg;
                        for (const auto& [key, item] : src.items) {
                            if (key != changedKey) {
                                EXPECT_FALSE(fs::exists(d.path(key))) << key;
                            }
                        }
                    } else {
                        const mirror::Tally& t = *out.results[0];
                        EXPECT_LE(t.Errors.size(), 1u);
                        if (mustBeReported(call)) {
                            EXPECT_EQ(t.Errors.size(), 1u);
                        }
                        std::set<std::string> failed;
                        for (const Error& e : t.Errors) {
                            const std::string msg = e.message();
                            failed.insert(keyOf(msg, src));
                            EXPECT_NE(keyOf(msg, src), "") << msg;
                            EXPECT_TRUE(msg.ends_with(": " + cause)) << msg;
                        }
                        EXPECT_EQ(t.Copied + int64_t(t.Errors.size()), int64_t(src.items.size()));
                        // The others are copied.
                        for (const auto& [key, item] : src.items) {
                            if (!failed.contains(key)) {
                                EXPECT_EQ(slurp(d.path(key)), item.data) << key;
                            }
                        }
                    }
                    Dir next = store(grouped);
                    expectComplete(next);
                    if (HasFailure()) return;
                }
            }
        }
    }
}

// A drive that stays full (or over quota, or failing) from some write or flush on: every object
// from there on is an error of its own that says why, the run still tries them all and ends,
// and with the drive sound again the next run completes.
TEST_F(StoreFaults, ADriveThatStaysFullFailsEachObjectOnItsOwn) {
    const std::vector<Rule> cases[] = {
        {{Call::write, ENOSPC, 1, true}},
        {{Call::write, EDQUOT, 2, true}},  // in the middle of the first file
        {{Call::flush, EIO, 1, true}},
        {{Call::renameExclusive, EROFS, 1, true}, {Call::rename, EROFS, 1, true}},
    };
    for (const auto& rules : cases) {
        SCOPED_TRACE(describe(rules));
        reset();
        Dir d = store();
        FailingDrive drive(rules);
        mirror::SyncOutcome out = copyOn(drive, d);
        ASSERT_TRUE(out.results.at(0)) << out.errors.at(0)->message();
        const mirror::Tally& t = *out.results[0];
        EXPECT_EQ(t.Copied, 0);
        std::set<std::string> failed;
        for (const Error& e : t.Errors) {
            failed.insert(keyOf(e.message(), src));
            EXPECT_TRUE(e.message().ends_with(": " + errnoText(rules[0].err))) << e.message();
        }
        EXPECT_EQ(failed.size(), src.items.size());
        EXPECT_FALSE(failed.contains(""));
        expectNothingDamaged(d);
        EXPECT_EQ(temporaries(), std::vector<fs::path>{});
        Dir next = store();
        expectComplete(next);
    }
}

// When even the removal of a failed write's temporary file fails, the file stays behind, but
// never under a key's name: listings pass over it, the next run copies the object afresh, and
// once the file is an hour old (by its time, which may already be the source's) a listing
// removes it.
TEST_F(StoreFaults, ATemporaryFileThatCannotBeRemovedIsNeverTakenForTheObject) {
    const std::vector<Rule> cases[] = {
        {{Call::write, EIO, 2}, {Call::unlink, EIO, 1}},
        {{Call::renameExclusive, EACCES, 1}, {Call::unlink, EROFS, 1}},
        {{Call::flush, ENOSPC, 3}, {Call::unlink, EIO, 1}},
    };
    for (const auto& rules : cases) {
        SCOPED_TRACE(describe(rules));
        reset();
        Dir d = store();
        FailingDrive drive(rules);
        mirror::SyncOutcome out = copyOn(drive, d);
        ASSERT_EQ(drive.hits(), 2);
        ASSERT_TRUE(out.results.at(0));
        ASSERT_EQ(out.results[0]->Errors.size(), 1u);
        const std::string failedKey = keyOf(out.results[0]->Errors[0].message(), src);
        expectNothingDamaged(d);
        ASSERT_EQ(temporaries().size(), 1u);

        auto listed = d.List("disk/u/");
        ASSERT_TRUE(listed);
        for (const auto& o : *listed) EXPECT_FALSE(o.key().find("%tmp-") != std::string::npos) << o.key();
        auto again = copy(d);
        ASSERT_TRUE(again.results.at(0));
        EXPECT_EQ(messages(again.results[0]->Errors), std::vector<std::string>{});
        EXPECT_EQ(slurp(d.path(failedKey)), src.items.at(failedKey).data);

        ManualClock later(Time::now() + std::chrono::hours(2));
        d.clock = &later;
        ASSERT_TRUE(d.List("disk/u/"));
        EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    }
}

// A folder that cannot be read while the changed file is written tells nothing of whether the
// file answering to its name is its own: on a disk that ignores case it may be another key's, so
// the old file stays and the error says why.
TEST_F(StoreFaults, AnUnreadableFolderReplacesNoFile) {
    for (int err : driveErrors) {
        SCOPED_TRACE(errnoText(err));
        reset();
        Dir d = store();
        FailingDrive drive({{Call::readFolder, err, 1, true}});
        StringReader body(src.items.at(changedKey).data);
        Status put;
        {
            Installed in(drive);
            put = d.PutStreamAt(changedKey, body, int64_t(src.items.at(changedKey).data.size()), "", newTime);
        }
        ASSERT_FALSE(put);
        EXPECT_EQ(
            put.error().message(),
            changedKey + ": " + d.path(changedKey).substr(0, d.path(changedKey).rfind('/')) + ": " + errnoText(err));
        EXPECT_EQ(slurp(d.path(changedKey)), oldChanged);
        EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    }
}

// A drive that cannot rename without replacing (some FUSE and network file systems) has the
// target looked at by hand first; when that look fails, whatever is under the name stays, as
// when the folder cannot be read.
TEST_F(StoreFaults, AFailedLookAtTheTargetReplacesNoFile) {
    struct NoExclusiveRename final : sys::Faults {
        int err = 0;
        std::atomic<bool> asked{false};
        int fault(Call c) override {
            if (c == Call::renameExclusive) {
                asked = true;
                return EINVAL;
            }
            return c == Call::stat && asked.exchange(false) ? err : 0;  // the look that follows
        }
    };
    for (int err : driveErrors) {
        SCOPED_TRACE(errnoText(err));
        reset();
        Dir d = store();
        NoExclusiveRename drive;
        drive.err = err;
        StringReader body(src.items.at(changedKey).data);
        Status put;
        {
            Installed in(drive);
            put = d.PutStreamAt(changedKey, body, int64_t(src.items.at(changedKey).data.size()), "", newTime);
        }
        ASSERT_FALSE(put);
        EXPECT_EQ(put.error().message(), changedKey + ": " + d.path(changedKey) + ": " + errnoText(err));
        EXPECT_EQ(slurp(d.path(changedKey)), oldChanged);
        EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    }
}

// Many writers at once on a drive that fails some of every kind of step: the same holds, and
// the layer is asked safely from every writer.
TEST_F(StoreFaults, ManyWritersOnAFailingDrive) {
    for (int i = 0; i < 150; i++) {
        src.items["disk/u/п" + std::to_string(i % 10) + "/ф" + std::to_string(i)] = {
            .data = bytes(size_t(100 + i * 37), char(i)), .mtime = newTime + std::chrono::seconds(i)};
    }
    const std::vector<Rule> rules{
        {Call::write, EIO, 0, false, 7},
        {Call::flush, ENOSPC, 0, false, 11},
        {Call::renameExclusive, EACCES, 0, false, 13},
        {Call::mkdir, EROFS, 0, false, 3},
        {Call::fileTime, EDQUOT, 0, false, 17},
        {Call::flushFolder, EIO, 0, false, 19},
        {Call::open, EACCES, 0, false, 23},
    };
    Dir d = store();
    FailingDrive drive(rules);
    mirror::SyncOutcome out = copyOn(drive, d, 24);
    ASSERT_TRUE(out.results.at(0)) << out.errors.at(0)->message();
    const mirror::Tally& t = *out.results[0];
    EXPECT_GT(t.Errors.size(), 10u);
    EXPECT_EQ(t.Copied + int64_t(t.Errors.size()), int64_t(src.items.size()));
    std::set<std::string> causes;
    for (int err : driveErrors) causes.insert(errnoText(err));
    for (const Error& e : t.Errors) {
        const std::string msg = e.message();
        EXPECT_NE(keyOf(msg, src), "") << msg;
        EXPECT_TRUE(causes.contains(msg.substr(msg.rfind(": ") + 2))) << msg;
    }
    expectNothingDamaged(d);
    EXPECT_EQ(temporaries(), std::vector<fs::path>{});
    Dir next = store();
    expectComplete(next);
}

// Reading a stored file back for its checksum: a failed read is that key's error, with the file
// and the cause.
TEST_F(StoreFaults, AFailedReadBackNamesTheKeyAndTheCause) {
    Dir d = store();
    for (int err : driveErrors) {
        FailingDrive drive({{Call::read, err, 1}});
        Installed in(drive);
        auto sum = d.MD5(changedKey);
        ASSERT_FALSE(sum);
        EXPECT_EQ(sum.error().message(), changedKey + ": " + d.path(changedKey) + ": " + errnoText(err));
    }
}

// The settings and the window's files are saved the same way, with their exact permissions:
// whichever step fails, the older file stays whole or the new one is there whole, with 0600,
// and no temporary file is left.
TEST_F(StoreFaults, EveryCallOfASavedSettingsFileFailsInTurn) {
    const fs::path target = root / ".stashwell.json";
    const std::string before = R"({"old": true})", after = R"({"new": true, "secret": "s"})";
    auto save = [&] {
        StringReader body(after);
        return writeDurably(
            target.string(), body, int64_t(after.size()),
            {.tmpPrefix = ".stashwell.json.tmp-", .mode = 0600, .exactMode = true, .shownAs = target.string()});
    };
    auto restore = [&] {
        std::ofstream(target, std::ios::binary | std::ios::trunc) << before;
        fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write);
    };
    restore();
    FailingDrive counting;
    {
        Installed in(counting);
        ASSERT_TRUE(save());
    }
    EXPECT_GT(counting.seen(Call::chmod), 0);
    for (const auto& [call, name] : callNames) {
        for (int err : driveErrors) {
            for (int n = 1; n <= counting.seen(call); n++) {
                SCOPED_TRACE(describe({{call, err, n}}));
                restore();
                FailingDrive drive({{call, err, n}});
                Status s;
                {
                    Installed in(drive);
                    s = save();
                }
                ASSERT_EQ(drive.hits(), 1);
                const std::string now = slurp(target);
                EXPECT_TRUE(now == before || now == after) << now;
                EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
                          fs::perms::owner_read | fs::perms::owner_write);
                if (!s) {
                    const std::string msg = s.error().message();
                    EXPECT_TRUE(msg.starts_with(target.string() + ": ") || msg.starts_with(root.string() + ": "))
                        << msg;
                    EXPECT_TRUE(msg.ends_with(": " + errnoText(err))) << msg;
                } else {
                    EXPECT_EQ(now, after);
                }
                if (mustBeReported(call) || call == Call::chmod) {
                    EXPECT_FALSE(s);
                }
                EXPECT_EQ(temporaries(), std::vector<fs::path>{});
            }
        }
    }
}

// The check that the chosen folder can be written: whichever of its steps fails, the check
// fails with the cause, and its probe is gone unless removing it was the step that failed.
TEST_F(StoreFaults, EveryCallOfTheWritableCheckFailsInTurn) {
    Dir d = store();
    FailingDrive counting;
    {
        Installed in(counting);
        ASSERT_TRUE(d.Check());
    }
    const fs::path probe = root / "%tmp-check";
    for (const auto& [call, name] : callNames) {
        for (int err : driveErrors) {
            for (int n = 1; n <= counting.seen(call); n++) {
                SCOPED_TRACE(describe({{call, err, n}}));
                FailingDrive drive({{call, err, n}});
                Status s;
                {
                    Installed in(drive);
                    s = d.Check();
                }
                ASSERT_EQ(drive.hits(), 1);
                if (call == Call::close && s) continue;  // the folder's own descriptor
                ASSERT_FALSE(s);
                EXPECT_TRUE(s.error().message().ends_with(probe.string() + ": " + errnoText(err)))
                    << s.error().message();
                EXPECT_EQ(fs::exists(probe), call == Call::unlink) << s.error().message();
                fs::remove(probe);
            }
        }
    }
}

}  // namespace
}  // namespace sw::localfs

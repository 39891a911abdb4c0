// The built program against faults in the middle of a copy of the Disk (the scripted REST API
// and a storage node that hands files out in pieces) into s3rver and a local folder at once:
// killed with SIGKILL at several moments, the folder's file system filling up, its drive
// unplugged, the bucket's connections reset; and of the mail from a private Dovecot that is
// restarted under the copy. While it runs, the folder and the bucket are
// watched: nothing may ever show under a key but the whole object, and a folder file never
// shows with any time but its source's. Afterwards a run completes and both destinations are
// byte-equal to the source.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/thread.h"
#include "core/time.h"
#include "fakes/disk_rest_fake.h"
#include "fakes/s3_fake.h"
#include "localfs/os_file.h"
#include "peers/dovecot.h"
#include "peers/webdav_servers.h"
#include "peers/webdav_tree.h"
#include "s3/provider.h"
#include "s3/support.h"
#include "support/bytes.h"
#include "support/latency_proxy.h"
#include "support/mounts.h"
#include "support/peer_missing.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sw::fakes::ScriptedServer;
using sw::s3::testing::TempDir;

const std::string login = "anna";
const std::string token = "disk-token-k";
const std::string davPassword = "dav-pass";
const std::string mailPassword = "mail-pass";
constexpr int fileCount = 120;

using sw::testing::pattern;
using sw::testing::slurp;

std::string rfc3339(int64_t unix) {
    time_t t = static_cast<time_t>(unix);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[40];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

// The report's lines for objects the destination ("папка", "бакет") did not take, in their order.
std::vector<std::string> errorLines(const std::string& report, const std::string& dest) {
    std::vector<std::string> out;
    std::istringstream lines(report);
    for (std::string l; std::getline(lines, l);)
        if (l.starts_with("  ! " + dest + ": ")) out.push_back(l);
    return out;
}

// Everything a copy ever left wrong under a key, gathered while it runs: the bucket looked at
// from a thread of its own every 5 ms while watched, the folder added by the test's own loop.
class FaultLog {
public:
    void add(const std::vector<std::string>& found) {
        std::lock_guard lock(mu_);
        all_.insert(found.begin(), found.end());
    }
    void watch(std::function<std::vector<std::string>()> look) {
        watcher_ = sw::Thread([this, look = std::move(look)](const sw::StopFlag& stop) {
            while (!stop) {
                add(look());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    void stopWatching() {
        if (!watcher_.joinable()) return;
        watcher_.requestStop();
        watcher_.join();
    }
    std::set<std::string> all() {
        stopWatching();
        std::lock_guard lock(mu_);
        return all_;
    }

private:
    std::mutex mu_;
    std::set<std::string> all_;  // guarded by mu_
    sw::Thread watcher_;         // last: stopped before what it adds to goes
};

struct SourceFile {
    std::string bytes;
    int64_t modified = 0;  // Unix seconds
};

sw::Time mtimeOf(const struct stat& st) { return sw::localfs::modTime(st); }

using Running = sw::testing::RunningProgram;

class ProgramFaults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            s3_ = std::make_unique<sw::s3::testing::S3rver>(
                std::initializer_list<std::string>{"kill", "full", "reset", "unplug", "stall", "restart"});
        } catch (const std::exception& e) {
            startError_ = e.what();
            return;
        }
        // A quarter of the files span several copy chunks, so kills land inside writes.
        for (int i = 0; i < fileCount; i++) {
            size_t size = i % 4 == 0 ? 600000 + size_t(i) * 1000 : 2000 + size_t(i) * 211;
            std::string key = "Фото/" + std::to_string(2020 + i % 3) + "/IMG_" + std::to_string(1000 + i) + ".jpg";
            files_[key] = {pattern(size, uint64_t(i) + 1), 1600000000 + int64_t(i) * 86399};
        }

        // The storage node hands every file out in 64 KiB pieces, a little apart, as a real
        // one does over a network; the download addresses redirect to it.
        node_ = std::make_unique<ScriptedServer>();
        auto byPath = std::make_shared<std::map<std::string, std::string>>();
        node_->setHandler([byPath](const httplib::Request& req, httplib::Response& res) {
            auto it = byPath->find(req.path);
            if (it == byPath->end()) {
                res.status = 404;
                return;
            }
            const std::string* body = &it->second;
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body](size_t offset, size_t length, httplib::DataSink& sink) {
                                         std::this_thread::sleep_for(std::chrono::milliseconds(3));
                                         return sink.write(body->data() + offset, std::min<size_t>(length, 65536));
                                     });
        });
        downloads_ = std::make_unique<ScriptedServer>();
        std::string nodeBase = node_->base();
        downloads_->setHandler([nodeBase](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", nodeBase + req.path);
        });
        rest_ = std::make_unique<sw::fakes::DiskRestFake>();
        rest_->token = token;
        int n = 0;
        for (const auto& [key, f] : files_) {
            std::string id = "/f" + std::to_string(++n);
            (*byPath)[id] = f.bytes;
            rest_->files.push_back({.path = "disk:/" + key,
                                    .size = static_cast<int64_t>(f.bytes.size()),
                                    .md5 = sw::hexLower(sw::md5(f.bytes)),
                                    .modified = rfc3339(f.modified)});
            rest_->links["disk:/" + key] = downloads_->base() + id;
        }
    }

    static void TearDownTestSuite() {
        rest_.reset();
        downloads_.reset();
        node_.reset();
        s3_.reset();
    }

    void SetUp() override {
        if (!startError_.empty()) SW_PEER_MISSING("test peers unavailable: " + startError_);
        home_ = dir_.path() / "home";
        folder_ = dir_.path() / "copy";
        fs::create_directories(home_);
        fs::create_directories(folder_);
    }

    void TearDown() override {
        if (mounted_) sw::testing::detachMount(folder_);
    }

    // The settings of a copy into bucket and the folder.
    // port: where the program finds the bucket's server, 0 for s3rver itself.
    // overWebdav: the Disk is read over WebDAV (no token), from webdav_.
    // mail: the mail is on too, from imap_.
    void useBucket(const std::string& bucket, int port = 0, bool overWebdav = false, bool mail = false) {
        bucket_ = bucket;
        json j = {
            {"bucket",
             {{"endpoint", "127.0.0.1:" + std::to_string(port ? port : s3_->port())},
              {"region", "us-east-1"},
              {"bucket", bucket_},
              {"access_key", "S3RVER"},
              {"secret_key", "S3RVER"},
              {"addressing", "path"}}},
            {"local", {{"enabled", true}, {"path", folder_.string()}}},
            {"login", login},
            {"mail", {{"enabled", mail}, {"host", ""}, {"app_password", mailPassword}}},
            {"disk",
             {{"enabled", true},
              {"oauth_token", overWebdav ? "" : token},
              {"app_password", davPassword},
              {"folder", ""}}},
        };
        settings_ = dir_.path() / "settings.json";
        std::ofstream(settings_) << j.dump(2);
        fs::permissions(settings_, fs::perms::owner_read | fs::perms::owner_write);
    }

    std::unique_ptr<Running> start(int n) {
        std::vector<std::string> env{
            "HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "SSL_CERT_FILE=" + (roots_.empty() ? sw::s3::testing::tlsDir() / "ca.pem" : roots_).string(),
            "STASHWELL_NO_BROWSER=1",
            "STASHWELL_PORT=1",
            "STASHWELL_IMAP=" + imap_,
            "STASHWELL_DISK_API=" + rest_->base(),
            "STASHWELL_WEBDAV=" + webdav_,
            "STASHWELL_OAUTH=http://127.0.0.1:1",
            "STASHWELL_LOGIN_INFO=http://127.0.0.1:1/info",
        };
        env.insert(env.end(), extraEnv_.begin(), extraEnv_.end());
        std::vector<std::string> args{STASHWELL_PROGRAM, "-cli"};
        args.insert(args.end(), extraArgs_.begin(), extraArgs_.end());
        args.insert(args.end(), {"-config", settings_.string()});
        return std::make_unique<Running>(args, env, dir_.path() / ("out" + std::to_string(n)));
    }

    sw::s3::Provider provider() const {
        sw::s3::Provider p;
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(s3_->port());
        p.Region = "us-east-1";
        p.Bucket = bucket_;
        p.Access = "S3RVER";
        p.Secret = "S3RVER";
        return p;
    }

    fs::path diskRoot() const { return folder_ / "disk" / login; }

    // One look at the folder: how many finished files and temporary files it holds, and a
    // complaint for every file under a key that is not exactly its source: size and time.
    struct FolderLook {
        int finished = 0, temporary = 0;
        std::vector<std::string> faults;
    };
    // root: where the folder's files are seen, when not at folder_ (its drive, unmounted).
    FolderLook lookAtFolder(const fs::path& root = {}) const {
        FolderLook look;
        const fs::path top = root.empty() ? folder_ : root;
        std::error_code ec;
        fs::recursive_directory_iterator it(top, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            std::string name = it->path().filename().string();
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            if (name.starts_with("%tmp-")) {
                look.temporary++;
                continue;
            }
            std::string rel = fs::relative(it->path(), top / "disk" / login).generic_string();
            auto f = files_.find(rel);
            if (f == files_.end()) {
                look.faults.push_back("a file of no key: " + it->path().string());
                continue;
            }
            look.finished++;
            if (st.st_size != static_cast<off_t>(f->second.bytes.size())) {
                look.faults.push_back(rel + ": " + std::to_string(st.st_size) + " bytes of " +
                                      std::to_string(f->second.bytes.size()));
            }
            if (mtimeOf(st) != sw::Time::fromUnix(f->second.modified)) {
                look.faults.push_back(rel + ": time " + std::to_string(mtimeOf(st).unixSeconds()) + " instead of " +
                                      std::to_string(f->second.modified));
            }
        }
        return look;
    }

    // The folder and the bucket hold exactly the source, byte for byte.
    void expectComplete() const {
        auto look = lookAtFolder();
        EXPECT_EQ(look.faults, std::vector<std::string>{});
        EXPECT_EQ(look.finished, fileCount);
        auto listed = provider().List("");
        ASSERT_TRUE(listed);
        EXPECT_EQ(listed->size(), static_cast<size_t>(fileCount));
        for (const auto& [key, f] : files_) {
            EXPECT_TRUE(slurp(diskRoot() / key) == f.bytes) << key;
            auto got = provider().Get("disk/" + login + "/" + key);
            ASSERT_TRUE(got) << key;
            EXPECT_TRUE(*got == f.bytes) << key;
        }
    }

    // Every object in the bucket has its source's size.
    std::vector<std::string> lookAtBucket() const {
        std::vector<std::string> faults;
        auto listed = provider().List("disk/");
        if (!listed) return faults;  // a listing racing with a write; the next look counts
        for (const auto& o : *listed) {
            auto f = files_.find(std::string(o.key().substr(("disk/" + login + "/").size())));
            if (f == files_.end()) {
                faults.push_back("an object of no key: " + std::string(o.key()));
            } else if (o.size() != static_cast<int64_t>(f->second.bytes.size())) {
                faults.push_back(std::string(o.key()) + ": " + std::to_string(o.size()) + " bytes of " +
                                 std::to_string(f->second.bytes.size()));
            }
        }
        return faults;
    }

    TempDir dir_;
    fs::path home_, folder_, settings_;
    std::string bucket_;
    std::string webdav_ = "http://127.0.0.1:1";  // the Disk's WebDAV server
    std::string imap_ = "imaps://127.0.0.1:1";   // the mail server
    fs::path roots_;                             // the roots the program trusts, when not the bucket's alone
    std::vector<std::string> extraEnv_, extraArgs_;
    bool mounted_ = false;  // a file system of the test's own at folder_

    static inline std::unique_ptr<sw::s3::testing::S3rver> s3_;
    static inline std::unique_ptr<ScriptedServer> node_, downloads_;
    static inline std::unique_ptr<sw::fakes::DiskRestFake> rest_;
    static inline std::map<std::string, SourceFile> files_;  // Disk path -> content and time
    static inline std::string startError_;
};

TEST_F(ProgramFaults, NothingPartialAndTheNextRunCompletes) {
    // Kill moments: as soon as the first write starts, then with a third and with two thirds
    // of the files in the folder.
    const int moments[] = {0, fileCount / 3, 2 * fileCount / 3};
    useBucket("kill");
    FaultLog faults;
    int killedMidway = 0;
    for (int m = 0; m < 3; m++) {
        SCOPED_TRACE("kill " + std::to_string(m + 1));
        auto prog = start(m);
        ASSERT_TRUE(prog->started());
        faults.watch([this] { return lookAtBucket(); });
        bool killed = false;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (!prog->ended() && std::chrono::steady_clock::now() < deadline) {
            auto look = lookAtFolder();
            faults.add(look.faults);
            bool due = m == 0 ? look.temporary + look.finished > 0 : look.finished >= moments[m];
            if (due) {
                prog->kill();
                killed = true;
                break;
            }
        }
        int code = prog->wait();
        faults.stopWatching();
        // What the kill left, at rest.
        auto look = lookAtFolder();
        faults.add(look.faults);
        faults.add(lookAtBucket());
        if (killed && code == 128 + SIGKILL && look.finished < fileCount) killedMidway++;
    }
    EXPECT_EQ(faults.all(), std::set<std::string>{});
    // The node's pace makes every kill land before the copy is done.
    EXPECT_EQ(killedMidway, 3);

    // A run to the end completes the copy.
    auto last = start(9);
    EXPECT_EQ(last->wait(), 0) << slurp(dir_.path() / "out9");
    expectComplete();

    // Temporary files the kills left are not part of the copy; once an hour old, the next
    // listing removes them. That run has nothing to copy.
    std::vector<fs::path> temps;
    for (const auto& e : fs::recursive_directory_iterator(folder_)) {
        if (e.path().filename().string().starts_with("%tmp-")) temps.push_back(e.path());
    }
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(2);
    for (const auto& t : temps) fs::last_write_time(t, old);
    auto again = start(10);
    EXPECT_EQ(again->wait(), 0) << slurp(dir_.path() / "out10");
    EXPECT_NE(slurp(dir_.path() / "out10").find("скопировано сейчас: 0 "), std::string::npos)
        << slurp(dir_.path() / "out10");
    for (const auto& t : temps) EXPECT_FALSE(fs::exists(t)) << t;
    EXPECT_EQ(lookAtFolder().temporary, 0);
}

// Killed while large files go to the bucket in parts: what the kill left unfinished costs
// storage and is no object. The next run aborts it, says so, and stores every file whole with
// its MD5 beside it. (A bucket that lists unfinished uploads: the scripted one; files above
// 256 KiB go in parts of 256 KiB here.)
TEST_F(ProgramFaults, AnUploadInPartsKilledIsAbortedByTheNextRun) {
    sw::fakes::S3Fake bucket(sw::s3::testing::tlsDir().string(), "parts");
    useBucket("parts", std::stoi(bucket.endpoint().substr(bucket.endpoint().find(':') + 1)));
    extraEnv_ = {"STASHWELL_TEST_PART_KB=256"};
    auto prog = start(0);
    ASSERT_TRUE(prog->started());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!prog->ended() && std::chrono::steady_clock::now() < deadline) {
        if (!bucket.unfinished().empty() && bucket.requests("part") > 0) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    prog->kill();
    EXPECT_EQ(prog->wait(), 128 + SIGKILL);
    const std::vector<std::string> left = bucket.unfinished();
    ASSERT_FALSE(left.empty()) << "the kill came after the uploads in parts";

    auto again = start(1);
    EXPECT_EQ(again->wait(), 0) << slurp(dir_.path() / "out1");
    const std::string report = slurp(dir_.path() / "out1");
    EXPECT_NE(report.find(fmt::format("В бакете нашлись незавершённые загрузки прерванного запуска: {}, отменено {}",
                                      left.size(), left.size())),
              std::string::npos)
        << report;
    EXPECT_EQ(bucket.unfinished(), std::vector<std::string>{});
    int inParts = 0;
    for (const auto& [key, f] : files_) {
        auto o = bucket.object("disk/" + login + "/" + key);
        ASSERT_TRUE(o) << key;
        EXPECT_TRUE(o->body == f.bytes) << key;
        if (f.bytes.size() <= 256 * 1024) continue;
        inParts++;
        EXPECT_TRUE(o->etag.ends_with("-3")) << key << " " << o->etag;
        EXPECT_EQ(o->meta["md5"], sw::hexLower(sw::md5(f.bytes))) << key;
    }
    EXPECT_EQ(inParts, fileCount / 4);
    EXPECT_EQ(lookAtFolder().finished, fileCount);

    // The check proves the objects in parts by the MD5 kept beside them: every file equal.
    extraArgs_ = {"-verify"};
    auto check = start(2);
    EXPECT_EQ(check->wait(), 0) << slurp(dir_.path() / "out2");
    EXPECT_NE(slurp(dir_.path() / "out2").find(fmt::format("; совпадает с Яндексом: {}; ", fileCount)),
              std::string::npos)
        << slurp(dir_.path() / "out2");
    EXPECT_EQ(slurp(dir_.path() / "out2").find("не удалось проверить"), std::string::npos)
        << slurp(dir_.path() / "out2");
}

// The folder's file system fills up half way: every object that does not fit is an error of
// its own that says so, no partial or temporary file is left, the bucket gets everything, and
// the report and the exit code tell of the errors. With space again, the next run completes.
TEST_F(ProgramFaults, FolderFileSystemFillsUp) {
    if (int e = sw::testing::mountSmallDisk(folder_, "size=6m,mode=0755"); e != 0) {
        GTEST_SKIP() << "a small file system cannot be mounted here (needs root): " << std::strerror(e);
    }
    mounted_ = true;
    useBucket("full");

    auto first = start(0);
    EXPECT_EQ(first->wait(), 1);
    const std::string out = slurp(dir_.path() / "out0");
    auto look = lookAtFolder();
    EXPECT_EQ(look.faults, std::vector<std::string>{});
    EXPECT_EQ(look.temporary, 0);
    EXPECT_GT(look.finished, 0);
    EXPECT_LT(look.finished, fileCount);
    // The report lists the first ten errors, each under its key, and counts the rest.
    const auto errors = errorLines(out, "папка");
    const int shown = static_cast<int>(errors.size());
    for (const auto& l : errors) {
        EXPECT_TRUE(l.starts_with("  ! папка: disk/" + login + "/Фото/")) << l;
        EXPECT_TRUE(l.ends_with(": на диске нет места")) << l;
    }
    const int failed = fileCount - look.finished;
    EXPECT_EQ(shown, std::min(failed, 10)) << out;
    if (failed > 10) {
        EXPECT_NE(out.find("  ! …и ещё " + std::to_string(failed - 10) + " ошибок\n"), std::string::npos) << out;
    }
    EXPECT_NE(out.find("Не скопированное будет докопировано при следующем запуске."), std::string::npos) << out;
    EXPECT_NE(out.find("\nЗавершено с ошибками — см. выше.\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("  ! бакет: "), std::string::npos) << out;

    ASSERT_EQ(sw::testing::remountSmallDisk(folder_, "size=64m,mode=0755"), 0);
    auto second = start(1);
    EXPECT_EQ(second->wait(), 0) << slurp(dir_.path() / "out1");
    expectComplete();
    EXPECT_EQ(lookAtFolder().temporary, 0);
}

// The bucket's network breaks once the copy is under way: open connections are cut and new
// ones reset. Every object the bucket did not get is an error of its own under its key, the
// folder gets everything, nothing partial shows in the bucket, and once the network is whole
// the next run completes the bucket.
TEST_F(ProgramFaults, BucketConnectionsResetForAWhile) {
    sw::testing::LatencyProxy net(s3_->port(), std::chrono::milliseconds(0));
    ASSERT_NE(net.port(), 0);
    useBucket("reset", net.port());

    auto first = start(0);
    ASSERT_TRUE(first->started());
    bool broke = false;
    while (!first->ended()) {
        if (!broke && lookAtFolder().finished > 0) {
            net.setFault(sw::testing::LatencyProxy::Fault::reset);
            broke = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(broke) << "the run ended before its first file";
    EXPECT_EQ(first->wait(), 1);
    const std::string out = slurp(dir_.path() / "out0");
    auto look = lookAtFolder();
    EXPECT_EQ(look.faults, std::vector<std::string>{});
    EXPECT_EQ(look.finished, fileCount);
    EXPECT_EQ(lookAtBucket(), std::vector<std::string>{});
    auto listed = provider().List("");
    ASSERT_TRUE(listed);
    const int failed = fileCount - static_cast<int>(listed->size());
    EXPECT_GT(failed, 0);
    int shown = 0;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l);) {
        if (!l.starts_with("  ! бакет: ")) continue;
        shown++;
        // A transport error comes as the HTTP layer words it, with the object's address.
        EXPECT_NE(l.find("/" + bucket_ + "/disk/" + login + "/"), std::string::npos) << l;
    }
    EXPECT_EQ(shown, std::min(failed, 10)) << out;
    EXPECT_EQ(out.find("  ! папка: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nЗавершено с ошибками — см. выше.\n"), std::string::npos) << out;

    net.setFault(sw::testing::LatencyProxy::Fault::none);
    auto second = start(1);
    EXPECT_EQ(second->wait(), 0) << slurp(dir_.path() / "out1");
    expectComplete();
}

// The folder's drive is unplugged half way (a lazy unmount, as when a drive goes away under
// open files): its empty mount point stays under the folder's name, on another disk. Nothing
// may be written there; every object the folder did not get is an error of its own under its
// key, the bucket gets everything, and with the drive back the next run completes.
TEST_F(ProgramFaults, FolderDriveUnpluggedDuringACopy) {
    const fs::path drive = dir_.path() / "drive";
    fs::create_directories(drive);
    if (int e = sw::testing::bindMount(drive, folder_); e != 0) {
        GTEST_SKIP() << "a drive cannot be mounted here (needs root): " << std::strerror(e);
    }
    mounted_ = true;
    useBucket("unplug");

    auto first = start(0);
    ASSERT_TRUE(first->started());
    while (!first->ended() && lookAtFolder().finished == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(sw::testing::detachMount(folder_), 0);
    mounted_ = false;
    EXPECT_EQ(first->wait(), 1);
    const std::string out = slurp(dir_.path() / "out0");

    std::vector<std::string> written;
    for (const auto& e : fs::recursive_directory_iterator(folder_)) written.push_back(e.path().string());
    EXPECT_EQ(written, std::vector<std::string>{}) << "written under the empty mount point";
    auto look = lookAtFolder(drive);
    EXPECT_EQ(look.faults, std::vector<std::string>{});
    EXPECT_GT(look.finished, 0);
    EXPECT_LT(look.finished, fileCount);
    // Each error names its key and says the drive is gone, also for the writes under way.
    const auto errors = errorLines(out, "папка");
    const int shown = static_cast<int>(errors.size());
    for (const auto& l : errors) {
        EXPECT_TRUE(l.starts_with("  ! папка: disk/" + login + "/Фото/")) << l;
        EXPECT_TRUE(l.ends_with(": папки " + folder_.string() + " нет (диск отключён?)")) << l;
    }
    const int failed = fileCount - look.finished;
    EXPECT_EQ(shown, std::min(failed, 10)) << out;
    EXPECT_EQ(out.find("  ! бакет: "), std::string::npos) << out;
    EXPECT_NE(out.find("\nЗавершено с ошибками — см. выше.\n"), std::string::npos) << out;

    ASSERT_EQ(sw::testing::bindMount(drive, folder_), 0);
    mounted_ = true;
    auto second = start(1);
    EXPECT_EQ(second->wait(), 0) << slurp(dir_.path() / "out1");
    expectComplete();
}

// The Disk's WebDAV server (Apache mod_dav) stalls once the copy is under way: the replies on
// their way stop in the middle and their connections stay open. Each reply that stopped is given
// up after the idle limit (shortened for the test); a file whose body had begun goes on from
// where it stopped on a new connection, one whose reply stopped before its body is an error of
// its own in both destinations. Nothing partial is left, the rest is copied and the run ends;
// the next run completes.
TEST_F(ProgramFaults, WebdavServerStallsInMidReply) {
    sw::yadisk::testing::TreeDir tree;  // readable by the server's own user
    for (const auto& [key, f] : files_) {
        const fs::path p = tree.path() / key;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << f.bytes;
        fs::permissions(p, fs::perms(0644));
        const struct timespec t[2] = {{f.modified, 0}, {f.modified, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, 0), 0);
    }
    for (const auto& e : fs::recursive_directory_iterator(tree.path()))
        if (e.is_directory()) fs::permissions(e.path(), fs::perms(0755));
    auto dav = sw::peers::WebdavServer::start(sw::peers::WebdavKind::apache, tree.path(), login, davPassword);
    ASSERT_TRUE(dav) << dav.error().message();
    sw::testing::LatencyProxy net((*dav)->port(), std::chrono::milliseconds(1));
    ASSERT_NE(net.port(), 0);
    webdav_ = "http://127.0.0.1:" + std::to_string(net.port());
    extraEnv_ = {"STASHWELL_TEST_STALL_MS=300"};
    useBucket("stall", 0, true);

    auto first = start(0);
    ASSERT_TRUE(first->started());
    bool stalled = false;
    // A hang guard, not a time budget: without an idle limit the run never ends.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!first->ended() && std::chrono::steady_clock::now() < guard) {
        // Once files arrive, until a reply is caught in the middle.
        if (!stalled && lookAtFolder().finished > 0) {
            net.setFault(sw::testing::LatencyProxy::Fault::stall);
            stalled = net.stalled() > 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(first->ended()) << "the run hangs on the stalled server";
    EXPECT_TRUE(stalled) << "the run ended before a reply was caught";
    const int code = first->wait();
    const std::string out = slurp(dir_.path() / "out0");
    auto look = lookAtFolder();
    EXPECT_EQ(look.faults, std::vector<std::string>{});
    EXPECT_EQ(look.temporary, 0);
    EXPECT_EQ(lookAtBucket(), std::vector<std::string>{});
    const int failed = fileCount - look.finished;
    EXPECT_EQ(code, failed > 0 ? 1 : 0) << out;
    for (const std::string dest : {"бакет", "папка"}) {
        int shown = 0;
        std::istringstream lines(out);
        for (std::string l; std::getline(lines, l);) {
            if (!l.starts_with("  ! " + dest + ": ")) continue;
            shown++;
            // A reply that stopped before its body is the source's own error, under its own key.
            EXPECT_NE(l.find("Фото/"), std::string::npos) << l;
            EXPECT_TRUE(l.ends_with(": Яндекс Диск перестал отдавать данные — файл возьмём при следующем запуске"))
                << l;
        }
        EXPECT_EQ(shown, std::min(failed, 10)) << dest << "\n" << out;
    }
    if (failed > 0) {
        EXPECT_NE(out.find("\nЗавершено с ошибками — см. выше.\n"), std::string::npos) << out;
    }

    net.setFault(sw::testing::LatencyProxy::Fault::none);
    // The normal idle limit again: on a loaded machine a healthy download may pause longer than
    // the shortened one, and this run must complete.
    extraEnv_.clear();
    auto second = start(1);
    EXPECT_EQ(second->wait(), 0) << slurp(dir_.path() / "out1");
    expectComplete();
}

// A mailbox as Dovecot holds it: per folder (its name in keys) the messages by size, every size
// its own, so a file or an object shows by its size alone whether it is a whole message.
using Mailbox = std::map<std::string, std::map<int64_t, std::string>>;

// A message of exactly n bytes with CR LF lines.
std::string messageOf(size_t n, int seq) {
    std::string m = "From: Anna <" + login + "@example.ru>\r\nTo: " + login +
                    "@example.ru\r\nSubject: =?utf-8?B?0J/QuNGB0YzQvNC+?= " + std::to_string(seq) +
                    "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\n\r\n";
    const std::string noise = pattern(n, uint64_t(seq) + 1000);
    size_t left = n - m.size(), at = 0;
    while (left > 0) {
        // Lines of 76 letters; the last takes what is left (at least its line end).
        size_t line = left >= 80 ? 76 : left - 2;
        for (size_t i = 0; i < line; i++) m += char('a' + static_cast<unsigned char>(noise[at++]) % 26);
        m += "\r\n";
        left -= line + 2;
    }
    return m;
}

// The server restarts while the mail is copied into the bucket and the folder: the connections
// the run holds end under it, and for a moment no new one is taken. Nothing is retried but a
// message whose fetch had not begun to answer: every message that failed is an error in both
// destinations alike, in the words of the network error or, for a body cut off, under its key;
// what the run held already is copied, the run goes on to its last message and its report, and
// nothing partial shows anywhere. The next run completes.
TEST_F(ProgramFaults, MailServerRestartedDuringACopy) {
    sw::peers::Dovecot::Options opt;
    opt.users = {{login, mailPassword}};
    auto started = sw::peers::Dovecot::start(opt);
    ASSERT_TRUE(started) << started.error().message();
    auto& dovecot = **started;
    // Several folders of messages from 16 to 140 KB, so the copy is well under way when the
    // first messages arrive.
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"", "INBOX"},
        {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Отправленные"},
        {"&BCAEMAQxBD4EQgQw-.&BB8EQAQ+BDUEOgRCBEs-", "Работа/Проекты"},
        {"Archive", "Archive"},
    };
    constexpr int perFolder = 90;
    Mailbox mailbox;
    int seq = 0;
    for (const auto& [raw, name] : folders) {
        for (int i = 0; i < perFolder; i++, seq++) {
            const size_t size = 16000 + size_t(seq) * 347;
            std::string m = messageOf(size, seq);
            dovecot.addMessage(login, raw, m);
            mailbox[name][static_cast<int64_t>(size)] = std::move(m);
        }
    }
    const int total = static_cast<int>(folders.size()) * perFolder;

    roots_ = dir_.path() / "roots.pem";
    std::ofstream(roots_, std::ios::binary) << slurp(sw::s3::testing::tlsDir() / "ca.pem") << slurp(dovecot.caFile());
    imap_ = "imaps://" + dovecot.addr();
    extraArgs_ = {"-only", "mail"};
    useBucket("restart", 0, false, true);
    static const std::regex keyForm("mail/" + login + "/(.+)/([0-9]+)\\.([0-9]+)\\.eml");

    // A key's folder and whether its size is a whole message of that folder.
    auto whole = [&](const std::string& key, int64_t size) {
        std::smatch m;
        if (!std::regex_match(key, m, keyForm)) return false;
        auto f = mailbox.find(m[1].str());
        return f != mailbox.end() && f->second.contains(size);
    };
    struct MailLook {
        int finished = 0, temporary = 0;
        std::vector<std::string> faults;
    };
    auto lookAtMailFolder = [&] {
        MailLook look;
        std::error_code ec;
        fs::recursive_directory_iterator it(folder_, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            struct stat st;
            if (::lstat(it->path().c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
            if (it->path().filename().string().starts_with("%tmp-")) {
                look.temporary++;
                continue;
            }
            const std::string key = fs::relative(it->path(), folder_).generic_string();
            if (whole(key, st.st_size)) {
                look.finished++;
            } else {
                look.faults.push_back(key + ": " + std::to_string(st.st_size) + " bytes");
            }
        }
        return look;
    };
    auto lookAtMailBucket = [&] {
        std::vector<std::string> faults;
        auto listed = provider().List("");
        if (!listed) return faults;  // a listing racing with a write; the next look counts
        for (const auto& o : *listed)
            if (!whole(std::string(o.key()), o.size()))
                faults.push_back(std::string(o.key()) + ": " + std::to_string(o.size()) + " bytes");
        return faults;
    };
    // Every message is in the folder and the bucket once, byte for byte.
    auto expectMailComplete = [&] {
        Mailbox inFolder, inBucket;
        for (const auto& e : fs::recursive_directory_iterator(folder_)) {
            if (!e.is_regular_file()) continue;
            std::smatch m;
            const std::string key = fs::relative(e.path(), folder_).generic_string();
            ASSERT_TRUE(std::regex_match(key, m, keyForm)) << key;
            std::string bytes = slurp(e.path());
            const auto size = static_cast<int64_t>(bytes.size());
            EXPECT_TRUE(inFolder[m[1].str()].emplace(size, std::move(bytes)).second) << "twice: " << key;
        }
        auto listed = provider().List("");
        ASSERT_TRUE(listed);
        for (const auto& o : *listed) {
            std::smatch m;
            const std::string key(o.key());
            ASSERT_TRUE(std::regex_match(key, m, keyForm)) << key;
            auto got = provider().Get(o.key());
            ASSERT_TRUE(got) << o.key();
            const auto size = static_cast<int64_t>(got->size());
            EXPECT_TRUE(inBucket[m[1].str()].emplace(size, std::move(*got)).second) << "twice: " << o.key();
        }
        EXPECT_TRUE(inFolder == mailbox);
        EXPECT_TRUE(inBucket == mailbox);
    };

    auto first = start(0);
    ASSERT_TRUE(first->started());
    FaultLog faults;
    faults.watch(lookAtMailBucket);
    int atRestart = -1;
    sw::Status restarted;
    // A hang guard, not a time budget: a run that waits on a dead connection never ends.
    const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (!first->ended() && std::chrono::steady_clock::now() < guard) {
        auto look = lookAtMailFolder();
        faults.add(look.faults);
        if (atRestart < 0 && look.finished > 0) {
            atRestart = look.finished;
            restarted = dovecot.restart();
            if (!restarted) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const bool ended = first->ended();
    faults.stopWatching();
    ASSERT_TRUE(restarted) << restarted.error().message();
    ASSERT_TRUE(ended) << "the run hangs after the mail server's restart";
    const int code = first->wait();
    const std::string out = slurp(dir_.path() / "out0");
    EXPECT_GT(atRestart, 0) << "the run ended before its first message\n" << out;
    EXPECT_LT(atRestart, total) << "the restart came after the copy";

    auto look = lookAtMailFolder();
    faults.add(look.faults);
    faults.add(lookAtMailBucket());
    EXPECT_EQ(faults.all(), std::set<std::string>{});
    EXPECT_EQ(look.temporary, 0);
    auto listed = provider().List("");
    ASSERT_TRUE(listed);
    // A message the restart cost is lost to both destinations alike: its reading failed.
    const int failed = total - look.finished;
    EXPECT_EQ(total - static_cast<int>(listed->size()), failed);
    // How a failure reads: a body cut off names its message; a connection that ended or
    // could not be made is the network's own error, as the connection gives it.
    const std::string server = dovecot.addr();
    const std::vector<std::string> networkErrors = {
        "не удалось подключиться к " + server + ": ",
        "TLS-соединение с " + server + " не установлено: ",
        "сервер закрыл соединение",
        "ошибка чтения из сети: ",
        "ошибка отправки в сеть: ",
    };
    for (const std::string dest : {"бакет", "папка"}) {
        // The stage ends with its summary: the run went on to the last message.
        EXPECT_NE(out.find("\n  " + dest + ": всего " + std::to_string(total) + " писем, "), std::string::npos) << out;
        const auto errors = errorLines(out, dest);
        const int shown = static_cast<int>(errors.size());
        for (const auto& l : errors) {
            const std::string text = l.substr(("  ! " + dest + ": ").size());
            const auto cut = text.find(": чтение из источника оборвалось: ");
            if (cut != std::string::npos) {
                const std::string key = text.substr(0, cut);
                EXPECT_TRUE(std::regex_match(key, keyForm)) << l;
                if (dest == "папка") {
                    EXPECT_FALSE(fs::exists(folder_ / key)) << l;
                }
                if (dest == "бакет") {
                    EXPECT_FALSE(provider().Get(key)) << l;
                }
                continue;
            }
            // A reconnection the restart cut off during its login says so in front.
            constexpr std::string_view atLogin = "вход не принят: ";
            std::string_view network = text;
            if (network.starts_with(atLogin)) network.remove_prefix(atLogin.size());
            EXPECT_TRUE(std::any_of(networkErrors.begin(), networkErrors.end(), [&](const std::string& e) {
                return network.starts_with(e);
            })) << l;
        }
        EXPECT_EQ(shown, std::min(failed, 10)) << dest << "\n" << out;
    }
    if (failed > 10) {
        EXPECT_NE(out.find("  ! …и ещё " + std::to_string(failed - 10) + " ошибок\n"), std::string::npos) << out;
    }
    if (failed > 0) {
        EXPECT_EQ(code, 1) << out;
        EXPECT_NE(out.find("Не скопированное будет докопировано при следующем запуске."), std::string::npos) << out;
        EXPECT_NE(out.find("\nЗавершено с ошибками — см. выше.\n"), std::string::npos) << out;
    } else {
        EXPECT_EQ(code, 0) << out;
    }

    auto second = start(1);
    EXPECT_EQ(second->wait(), 0) << slurp(dir_.path() / "out1");
    expectMailComplete();
    EXPECT_EQ(lookAtMailFolder().temporary, 0);
}

}  // namespace

// Earlier copies, as a user meets them with the built program: a Disk file that changed on
// Yandex never overwrites its earlier copy in the folder or in s3rver, not after a kill at any
// step either, the check of the copy keeps what it mends, much changed at once is said plainly,
// and a bucket whose key cannot delete is never sent a DELETE. The Disk is the scripted REST API
// with a storage node that counts the downloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "s3/provider.h"
#include "s3/support.h"
#include "support/bytes.h"
#include "support/piped_run.h"
#include "support/running_program.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sw::fakes::DiskRestFake;
using sw::fakes::ScriptedServer;
using sw::s3::testing::S3rver;
using sw::s3::testing::TempDir;
using sw::testing::slurp;

const std::string login = "anna@yandex.ru";
const std::string token = "disk-token";
const std::string report = "Документы/отчёт.txt";  // the file that changes
const std::string reportKey = "disk/" + login + "/" + report;

std::string isoTime(int64_t unix) {
    std::time_t t = unix;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
    return buf;
}

// The Disk: files by path with their content and time, served by one storage node that counts
// every download by file.
class Disk {
public:
    Disk() {
        rest.token = token;
        node.setHandler([this](const httplib::Request& req, httplib::Response& res) {
            ScriptedServer::Handler special;
            std::optional<std::string> content;
            {
                std::lock_guard lock(mu_);
                if (auto b = behaviour_.find(req.path); b != behaviour_.end()) special = b->second;
                if (auto it = byID_.find(req.path); it != byID_.end()) content = it->second;
            }
            if (special) return special(req, res);
            if (!content) {
                res.status = 404;
                return;
            }
            res.set_content(*content, "application/octet-stream");
        });
    }

    // Sets a file; the listing and the node follow at once.
    void set(const std::string& path, const std::string& content, int64_t modified) {
        std::lock_guard lock(mu_);
        files_[path] = {content, modified};
        rest.files.clear();
        byID_.clear();
        int n = 0;
        for (const auto& [p, f] : files_) {
            const std::string id = idOf(p, n++);
            byID_[id] = f.first;
            rest.files.push_back({.path = "disk:/" + p,
                                  .size = static_cast<int64_t>(f.first.size()),
                                  .md5 = sw::hexLower(sw::md5(f.first)),
                                  .modified = isoTime(f.second)});
            rest.links["disk:/" + p] = node.base() + id;
        }
    }
    // The node answers downloads of path this way instead (silence, a stall), until cleared.
    void behave(const std::string& path, ScriptedServer::Handler h) {
        std::lock_guard lock(mu_);
        if (h)
            behaviour_[idFor(path)] = std::move(h);
        else
            behaviour_.erase(idFor(path));
    }
    size_t downloads(const std::string& path) {
        std::string id;
        {
            std::lock_guard lock(mu_);
            id = idFor(path);
        }
        return node.count(id);
    }

    DiskRestFake rest;
    ScriptedServer node;

private:
    // Ids by the file's position in path order, made by name so they stay when files are added
    // behind it: the tests add files only after the changing one.
    static std::string idOf(const std::string& path, int) { return "/f-" + sw::hexLower(sw::md5(path)); }
    std::string idFor(const std::string& path) const { return idOf(path, 0); }

    std::mutex mu_;
    std::map<std::string, std::pair<std::string, int64_t>> files_;
    std::map<std::string, std::string> byID_;
    std::map<std::string, ScriptedServer::Handler> behaviour_;
};

using Running = sw::testing::RunningProgram;

class ProgramEarlierCopies : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        plain_ = std::make_unique<S3rver>(std::vector<std::string>{"plain", "kill1", "kill2", "kill3", "much"});
        locked_ = std::make_unique<S3rver>(std::vector<std::string>{"locked"},
                                           S3rver::Options{.versioning = "Enabled", .refuseDeletes = "ObjectLock"});
    }
    static void TearDownTestSuite() {
        plain_.reset();
        locked_.reset();
    }

    void SetUp() override {
        home_ = dir_.path() / "home";
        fs::create_directories(home_);
        folder_ = dir_.path() / "folder";
        fs::create_directories(folder_);
    }

    std::vector<std::string> env() const {
        return {
            "HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "SSL_CERT_FILE=" + (sw::s3::testing::tlsDir() / "ca.pem").string(),
            "STASHWELL_NO_BROWSER=1",
            "STASHWELL_PORT=1",
            "STASHWELL_IMAP=imaps://127.0.0.1:1",
            "STASHWELL_DISK_API=" + disk_.rest.base(),
            "STASHWELL_WEBDAV=http://127.0.0.1:1",
            "STASHWELL_OAUTH=http://127.0.0.1:1",
            "STASHWELL_LOGIN_INFO=http://127.0.0.1:1/info",
        };
    }

    // The settings of a Disk-only copy into the bucket (when given) and the folder.
    std::string settings(const S3rver* server, const std::string& bucket) const {
        json j = {
            {"bucket",
             {{"endpoint", server ? "127.0.0.1:" + std::to_string(server->port()) : ""},
              {"region", "us-east-1"},
              {"bucket", bucket},
              {"access_key", "S3RVER"},
              {"secret_key", server ? "S3RVER" : ""},
              {"addressing", "path"}}},
            {"local", {{"enabled", true}, {"path", folder_.string()}}},
            {"login", login},
            {"mail", {{"enabled", false}}},
            {"disk", {{"enabled", true}, {"oauth_token", token}, {"client_id", ""}, {"folder", ""}}},
        };
        fs::path p = dir_.path() / "settings.json";
        std::ofstream(p) << j.dump(2);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p.string();
    }

    sw::testing::PipedRun copy(const std::string& cfg, const std::vector<std::string>& more = {}) {
        std::vector<std::string> args{"-cli", "-config", cfg};
        args.insert(args.end(), more.begin(), more.end());
        return sw::testing::runPiped(STASHWELL_PROGRAM, args, env());
    }

    static sw::s3::Provider bucketOf(const S3rver& server, const std::string& bucket) {
        sw::s3::Provider p;
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(server.port());
        p.Region = "us-east-1";
        p.Bucket = bucket;
        p.Access = "S3RVER";
        p.Secret = "S3RVER";
        return p;
    }

    // The earlier copies of the changing file in the folder, in the order they were kept.
    std::vector<std::string> folderEarlier() const {
        std::vector<std::pair<std::string, std::string>> found;  // path, content
        const fs::path tree = folder_ / "Прежние версии";
        if (!fs::exists(tree)) return {};
        for (const auto& e : fs::recursive_directory_iterator(tree))
            if (e.is_regular_file() && e.path().filename().string().starts_with("отчёт"))
                found.emplace_back(e.path().string(), slurp(e.path()));
        std::sort(found.begin(), found.end());
        std::vector<std::string> out;
        for (auto& [p, c] : found) out.push_back(c);
        return out;
    }

    // The same in a bucket.
    static std::vector<std::string> bucketEarlier(sw::s3::Provider& p) {
        std::vector<std::string> out;
        auto listed = p.List("Прежние версии/");
        EXPECT_TRUE(listed);
        if (!listed) return out;
        std::vector<std::string> keys;
        for (const auto& o : *listed)
            if (o.key().ends_with(report)) keys.emplace_back(o.key());
        std::sort(keys.begin(), keys.end());
        for (const auto& k : keys) out.push_back(p.Get(k).value_or("<unreadable>"));
        return out;
    }

    TempDir dir_;
    fs::path home_, folder_;
    Disk disk_;
    static inline std::unique_ptr<S3rver> plain_, locked_;
};

const int64_t day0 = 1'714'557'600;  // 2024-05-01

TEST_F(ProgramEarlierCopies, ThreeChangesInFourRunsLeaveThreeEarlierCopiesEverywhere) {
    const std::string versions[] = {"первый вариант\n", "второй, длиннее\n", "третий!\n", "четвёртый вариант\n"};
    const std::string cfg = settings(plain_.get(), "plain");
    for (int run = 0; run < 4; run++) {
        SCOPED_TRACE("run " + std::to_string(run + 1));
        disk_.set(report, versions[run], day0 + run * 3600);
        disk_.set("Документы/план.txt", "не меняется\n", day0);
        auto r = copy(cfg);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        if (run > 0) {
            EXPECT_NE(r.out.find("  бакет: сохранено прежних версий: 1 ("), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("  папка: сохранено прежних версий: 1 ("), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("— в папке " + (folder_ / "Прежние версии").string() + "/"), std::string::npos)
                << r.out;
        }
        // Every run leaves a wait of a second, so that each run's earlier copies have a folder of
        // their own as people would have them.
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    }
    const std::vector<std::string> earlier(versions, versions + 3);
    EXPECT_EQ(folderEarlier(), earlier);
    auto bucket = bucketOf(*plain_, "plain");
    EXPECT_EQ(bucketEarlier(bucket), earlier);
    EXPECT_EQ(slurp(folder_ / "disk" / login / report), versions[3]);
    EXPECT_EQ(bucket.Get(reportKey).value_or(""), versions[3]);
    EXPECT_EQ(disk_.downloads(report), 4u) << "one download per version, none for keeping";
    EXPECT_EQ(disk_.downloads("Документы/план.txt"), 1u);

    // The check finds copies damaged in both places, keeps them, and mends them from the Disk.
    std::ofstream(folder_ / "disk" / login / report, std::ios::trunc) << "испорчено в папке";
    ASSERT_TRUE(bucket.Put(reportKey, "испорчено в бакете"));
    auto checked = copy(cfg, {"-verify"});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_NE(checked.out.find("сохранено прежних версий: 1 ("), std::string::npos) << checked.out;
    EXPECT_EQ(folderEarlier().back(), "испорчено в папке");
    EXPECT_EQ(bucketEarlier(bucket).back(), "испорчено в бакете");
    EXPECT_EQ(slurp(folder_ / "disk" / login / report), versions[3]);
    EXPECT_EQ(bucket.Get(reportKey).value_or(""), versions[3]);
    EXPECT_EQ(plain_->count("DELETE"), 0);
}

// A bucket whose versioning is on keeps earlier objects itself: nothing is copied there, and a
// key that cannot delete (Object Lock) serves copy and check without a DELETE ever sent.
TEST_F(ProgramEarlierCopies, AVersionedBucketWithObjectLockKeepsThemItself) {
    const std::string cfg = settings(locked_.get(), "locked");
    disk_.set(report, "раньше\n", day0);
    ASSERT_EQ(copy(cfg).code, 0);
    disk_.set(report, "потом, иначе\n", day0 + 3600);
    auto r = copy(cfg);
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("  бакет: сохранено прежних версий: 1 (13 Б) — их хранит версионирование бакета"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(folderEarlier(), std::vector<std::string>{"раньше\n"});

    auto bucket = bucketOf(*locked_, "locked");
    ASSERT_TRUE(bucket.Put(reportKey, "испорчено в бакете"));
    auto checked = copy(cfg, {"-verify"});
    EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
    EXPECT_EQ(bucket.Get(reportKey).value_or(""), "потом, иначе\n");
    EXPECT_EQ(locked_->count("PUT", true), 0) << "no copy made by the service";
    EXPECT_EQ(locked_->count("DELETE"), 0);
}

// Killed at every step of a replacement, the program leaves the earlier copy under its name or
// kept (the folder's name then missing until the next run copies it), never lost; the next run
// completes.
TEST_F(ProgramEarlierCopies, AKillAtAnyStepOfAReplacementLosesNothing) {
    const std::string earlierV = "прежний текст отчёта\n", later = std::string(600000, 'n');
    const fs::path name = folder_ / "disk" / login / report;
    struct Step {
        const char* name;
        std::string bucket;
        // Holds the run at that step; the run is killed once there says it is there.
        std::function<void(Disk&)> hold;
        std::function<bool(Disk&, const S3rver&)> there;
    };
    const Step steps[] = {
        {"listing the Disk", "kill1",
         [](Disk& d) {
             d.rest.intercept = [&d](const httplib::Request& req, httplib::Response&) {
                 if (req.path == "/v1/disk/resources/files") d.rest.server.hold();
                 return false;
             };
         },
         [](Disk& d, const S3rver&) { return d.rest.server.count("/v1/disk/resources/files") > 0; }},
        {"kept, not yet written", "kill2", [](Disk& d) { d.behave(report, d.node.silent()); },
         [this](Disk&, const S3rver& s) { return !folderEarlier().empty() && s.count("PUT", true) > 0; }},
        {"half written", "kill3", [&later](Disk& d) { d.behave(report, d.node.stallAfter(later, later.size() / 2)); },
         [&name](Disk&, const S3rver&) {
             for (const auto& e : fs::directory_iterator(name.parent_path()))
                 if (e.path().filename().string().starts_with("%tmp-")) return true;
             return false;
         }},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.name);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        Disk d;
        std::vector<std::string> e = env();
        for (auto& v : e)
            if (v.starts_with("STASHWELL_DISK_API=")) v = "STASHWELL_DISK_API=" + d.rest.base();
        const std::string cfg = settings(plain_.get(), s.bucket);
        d.set(report, earlierV, day0);
        ASSERT_EQ(sw::testing::runPiped(STASHWELL_PROGRAM, {"-cli", "-config", cfg}, e).code, 0);
        d.set(report, later, day0 + 3600);
        d.rest.server.clearSeen();

        s.hold(d);
        {
            Running prog({STASHWELL_PROGRAM, "-cli", "-config", cfg}, e, dir_.path() / "killed.txt");
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            bool there = false;
            while (!there && std::chrono::steady_clock::now() < deadline && !prog.ended()) {
                there = s.there(d, *plain_);
                if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            ASSERT_TRUE(there) << slurp(dir_.path() / "killed.txt");
            prog.kill();
        }
        d.rest.intercept = nullptr;
        d.behave(report, nullptr);
        d.rest.server.release();
        d.node.release();

        // At rest after the kill: the earlier copy is under its name or kept.
        const std::vector<std::string> keptInFolder = folderEarlier();
        EXPECT_TRUE((fs::exists(name) && slurp(name) == earlierV) ||
                    std::count(keptInFolder.begin(), keptInFolder.end(), earlierV) == 1);
        auto bucket = bucketOf(*plain_, s.bucket);
        const std::string under = bucket.Get(reportKey).value_or("");
        const std::vector<std::string> keptInBucket = bucketEarlier(bucket);
        EXPECT_TRUE(under == earlierV ||
                    (under == later && std::count(keptInBucket.begin(), keptInBucket.end(), earlierV) >= 1));

        // The next run completes, and the earlier copy is still there, whole.
        auto r = sw::testing::runPiped(STASHWELL_PROGRAM, {"-cli", "-config", cfg}, e);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        EXPECT_EQ(slurp(name), later);
        EXPECT_EQ(bucket.Get(reportKey).value_or(""), later);
        const std::vector<std::string> folderAfter = folderEarlier(), bucketAfter = bucketEarlier(bucket);
        EXPECT_EQ(folderAfter, std::vector<std::string>{earlierV});
        EXPECT_FALSE(bucketAfter.empty());
        for (const auto& v : bucketAfter) EXPECT_EQ(v, earlierV) << "only whole earlier copies";
    }
    EXPECT_EQ(plain_->count("DELETE"), 0);
}

// More than a quarter of the files a copy held (and at least 50) changed at once: the report
// says so plainly, with the counts and where the earlier copies are. A quarter exactly is not
// much.
TEST_F(ProgramEarlierCopies, MuchChangedAtOnceIsSaidPlainly) {
    struct Case {
        int changed;
        bool warned;
    };
    const Case cases[] = {{50, false}, {51, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.changed);
        fs::remove_all(folder_);
        fs::create_directories(folder_);
        const std::string cfg = settings(nullptr, "");
        auto name = [](int i) { return "Много/файл " + std::to_string(1000 + i) + ".txt"; };
        for (int i = 0; i < 200; i++) disk_.set(name(i), "содержимое\n", day0);
        ASSERT_EQ(copy(cfg).code, 0);
        for (int i = 0; i < c.changed; i++) disk_.set(name(i), "зашифровано: ###########\n", day0 + 60);
        auto r = copy(cfg);
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        const std::string warning =
            "  ! Изменилось сразу много файлов: " + std::to_string(c.changed) + " из 200, что уже были в копии.";
        EXPECT_EQ(r.out.find(warning) != std::string::npos, c.warned) << r.out;
        if (c.warned) {
            EXPECT_NE(r.out.find("Прежние версии сохранены — в папке " + (folder_ / "Прежние версии").string()),
                      std::string::npos)
                << r.out;
        }
        EXPECT_NE(r.out.find("  сохранено прежних версий: " + std::to_string(c.changed) + " ("), std::string::npos)
            << r.out;
    }
}

}  // namespace

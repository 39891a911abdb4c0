// The window's real operations against the test peers: a private Dovecot, s3rver over TLS, the
// scripted Disk REST API with its storage node and the scripted login-information service.
// Copies run through jobs, as the page starts them, and land in a bucket and a folder at once.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/human.h"
#include "app/sources.h"
#include "app/ui/ui.h"
#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "fakes/login_info_fake.h"
#include "peers/dovecot.h"
#include "s3/s3rver_bucket.h"
#include "s3/support.h"
#include "support/bytes.h"
#include "support/peer_missing.h"

extern char** environ;

namespace sw::app {
namespace {

namespace fs = std::filesystem;
using fakes::ScriptedServer;
using s3::testing::TempDir;
using sw::testing::pattern;
using sw::testing::slurp;
using Contents = std::map<std::string, std::string>;  // key -> bytes

const std::string login = "anna";
const std::string mailPassword = "mail-pass-1";
const std::string diskToken = "disk-token-3";
const std::string bigKey = "Видео/большой.bin";

std::string message(const std::string& subject) {
    return "From: Anna <anna@example.ru>\r\nTo: anna@example.ru\r\nSubject: " + subject +
           "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\n\r\nТекст.\r\n";
}

int64_t bytesOf(const Contents& c) {
    int64_t n = 0;
    for (const auto& [k, v] : c) n += static_cast<int64_t>(v.size());
    return n;
}

// Every finished file below root by its key; the folder store's temporary files apart.
struct Folder {
    Contents files;
    int temporary = 0;
};
Folder folderContents(const fs::path& root) {
    Folder out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (!e.is_regular_file()) continue;
        if (e.path().filename().string().starts_with("%tmp-"))
            ++out.temporary;
        else
            out.files[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
    }
    return out;
}

class WindowPeers : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            s3_ = std::make_unique<s3::testing::S3rver>(std::initializer_list<std::string>{"copy", "check", "cut"});
        } catch (const std::exception& e) {
            startError_ = e.what();
            return;
        }
        peers::Dovecot::Options opt;
        opt.users = {{login, mailPassword}};
        auto d = peers::Dovecot::start(opt);
        if (!d) {
            startError_ = "Dovecot: " + d.error().message();
            return;
        }
        dovecot_ = std::move(*d);
        for (const char* subject : {"Привет", "Счёт", "Ответ"}) {
            const std::string m = message(subject);
            dovecot_->addMessage(login, "", m);
            mail_.push_back(m);
        }
        std::sort(mail_.begin(), mail_.end());

        disk_ = {
            {"Документы/отчёт 2024.txt", "Отчёт за год.\n"},
            {"Фото/море.jpg", pattern(200000, 7)},
            {bigKey, pattern(300000, 8)},
        };
        for (int i = 0; i < 20; ++i) disk_["Заметки/" + std::to_string(i) + ".txt"] = pattern(1000 + i, i);

        // The storage node serves every file; the big one can be made to stop half way.
        node_ = std::make_unique<ScriptedServer>();
        auto byPath = std::make_shared<std::map<std::string, std::string>>();
        auto stall = std::make_shared<ScriptedServer::Handler>(node_->stallAfter(disk_[bigKey], 150000));
        node_->setHandler([byPath, stall](const httplib::Request& req, httplib::Response& res) {
            if (req.path == "/big" && stallBig_) return (*stall)(req, res);
            auto it = byPath->find(req.path);
            if (it == byPath->end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        rest_ = std::make_unique<fakes::DiskRestFake>();
        rest_->token = diskToken;
        rest_->usedSpace = 5'000'000;
        rest_->trashSize = 1'000'000;
        rest_->photounlimSize = 2048;
        int n = 0;
        for (const auto& [key, content] : disk_) {
            const std::string id = key == bigKey ? "/big" : "/f" + std::to_string(++n);
            (*byPath)[id] = content;
            rest_->files.push_back(
                {.path = "disk:/" + key, .size = static_cast<int64_t>(content.size()), .md5 = hexLower(md5(content))});
            rest_->links["disk:/" + key] = node_->base() + id;
        }

        info_ = std::make_unique<fakes::LoginInfoFake>(s3::testing::tlsDir().string());
        info_->answer(200, R"({"login":"anna","default_email":"anna@yandex.ru"})");

        // One file of roots: the bucket's and the login service's CA, and the mail server's.
        roots_ = std::make_unique<TempDir>();
        std::ofstream(roots_->path() / "roots.pem")
            << slurp(s3::testing::tlsDir() / "ca.pem") + slurp(dovecot_->caFile());
        ::setenv("SSL_CERT_FILE", (roots_->path() / "roots.pem").c_str(), 1);
        ::setenv("STASHWELL_IMAP", ("imaps://" + dovecot_->addr()).c_str(), 1);
        ::setenv("STASHWELL_DISK_API", rest_->base().c_str(), 1);
        ::setenv("STASHWELL_LOGIN_INFO", info_->address().c_str(), 1);
    }

    static void TearDownTestSuite() {
        dovecot_.reset();
        rest_.reset();
        node_.reset();
        info_.reset();
        s3_.reset();
        roots_.reset();
    }

    void SetUp() override {
        if (!startError_.empty()) SW_PEER_MISSING("test peers unavailable: " + startError_);
        home_ = dir_.path() / "home";
        fs::create_directories(home_);
    }

    config settings(const std::string& bucket, const fs::path& folder) const {
        config c;
        c.Login = login;
        c.Bucket = {.Endpoint = "127.0.0.1:" + std::to_string(s3_->port()),
                    .Region = "us-east-1",
                    .Name = bucket,
                    .Access = "S3RVER",
                    .Secret = "S3RVER",
                    .Addressing = "path"};
        c.Local = {.Enabled = !folder.empty(), .Path = folder.string()};
        c.Mail = {.Enabled = true, .Host = "", .Password = mailPassword};
        c.Disk = {.Enabled = true, .Token = diskToken};
        return c;
    }

    static Contents bucketContents(const std::string& bucket) {
        s3::Provider p = s3::testing::s3rverBucket(*s3_, bucket);
        Contents out;
        auto listed = p.List("");
        EXPECT_TRUE(listed) << (listed ? "" : listed.error().message());
        if (!listed) return out;
        for (const auto& o : *listed) {
            auto body = p.Get(o.key());
            EXPECT_TRUE(body) << o.key();
            if (body) out[std::string(o.key())] = *body;
        }
        return out;
    }

    static Contents diskKeys() {
        Contents out;
        for (const auto& [k, v] : disk_) out["disk/" + login + "/" + k] = v;
        return out;
    }
    static int64_t mailBytes() {
        int64_t n = 0;
        for (const auto& m : mail_) n += static_cast<int64_t>(m.size());
        return n;
    }
    // The messages under mail/<login>/, sorted.
    static std::vector<std::string> mailOf(const Contents& c) {
        std::vector<std::string> out;
        for (const auto& [k, v] : c)
            if (k.starts_with("mail/" + login + "/INBOX/") && k.ends_with(".eml")) out.push_back(v);
        std::sort(out.begin(), out.end());
        return out;
    }
    static Contents diskOf(const Contents& c) {
        Contents out;
        for (const auto& [k, v] : c)
            if (k.starts_with("disk/")) out[k] = v;
        return out;
    }

    std::unique_ptr<ui> window() {
        auto u = newUI(home_.string());
        EXPECT_TRUE(u);
        return u ? std::move(*u) : nullptr;
    }

    TempDir dir_;
    fs::path home_;

    static inline std::unique_ptr<s3::testing::S3rver> s3_;
    static inline std::unique_ptr<peers::Dovecot> dovecot_;
    static inline std::unique_ptr<ScriptedServer> node_;
    static inline std::unique_ptr<fakes::DiskRestFake> rest_;
    static inline std::unique_ptr<fakes::LoginInfoFake> info_;
    static inline std::unique_ptr<TempDir> roots_;
    static inline std::vector<std::string> mail_;  // sorted
    static inline Contents disk_;                  // Disk path -> bytes
    static inline std::atomic<bool> stallBig_ = false;
    static inline std::string startError_;
};

TEST_F(WindowPeers, ChecksReachTheRealServices) {
    auto u = window();
    ASSERT_TRUE(u);
    config good = settings("check", "");
    EXPECT_TRUE(u->ops.checkMail(good));
    config wrong = good;
    wrong.Mail.Password = "nope";
    EXPECT_FALSE(u->ops.checkMail(wrong));

    EXPECT_TRUE(u->ops.checkDisk(diskToken));
    EXPECT_FALSE(u->ops.checkDisk("not-the-token"));

    EXPECT_TRUE(u->ops.checkBucket(good));
    wrong = good;
    wrong.Bucket.Name = "absent";
    EXPECT_FALSE(u->ops.checkBucket(wrong));

    auto who = u->ops.whoAmI("any-token");
    ASSERT_TRUE(who) << who.error().message();
    EXPECT_EQ(*who, "anna@yandex.ru");
    EXPECT_EQ(info_->authorization(), "OAuth any-token");

    fs::create_directories(dir_.path() / "dest");
    auto folder = u->ops.checkFolder((dir_.path() / "dest" / ".." / "dest").string());
    EXPECT_TRUE(folder.second);
    EXPECT_EQ(folder.first, (dir_.path() / "dest").string());
    EXPECT_TRUE(u->ops.freeSpace(dir_.path().string()));
}

TEST_F(WindowPeers, AJobCopiesMailAndDiskIntoBucketAndFolderWhileThePageWatches) {
    auto u = window();
    ASSERT_TRUE(u);
    const fs::path folder = dir_.path() / "copy";
    fs::create_directories(folder);
    std::shared_ptr<account> a;
    {
        sw::MutexLock lock(u->mu);
        a = u->accounts.at("stashwell");
        u->of(*a).cfg = settings("copy", folder);
        u->of(*a).repeat = true;
        ASSERT_TRUE(u->start(a, false));
    }
    // The page asks for the state while the copy runs.
    int views = 0;
    for (bool running = true; running; ++views) {
        sw::MutexLock lock(u->mu);
        running = u->of(*u->of(*a).job).Running;
        toJSON(u->view(*a)).dump();
    }
    u->waitTasks();
    EXPECT_GT(views, 0);

    sw::MutexLock lock(u->mu);
    const job& j = u->of(*u->of(*a).job);
    EXPECT_TRUE(j.OK);
    ASSERT_EQ(j.Parts.size(), 2u);
    EXPECT_EQ(j.Parts[0].Title, "Почта");
    EXPECT_EQ(j.Parts[1].Title, "Диск");
    for (const auto& p : j.Parts) {
        EXPECT_EQ(p.Stage, "done") << p.Summary;
        EXPECT_TRUE(p.Errors.empty()) << p.Errors.front();
    }
    EXPECT_TRUE(j.Parts[0].Summary.starts_with("Всего 3 писем, ")) << j.Parts[0].Summary;
    EXPECT_NE(j.Parts[1].Summary.find("в бакет — 23 ("), std::string::npos) << j.Parts[1].Summary;
    EXPECT_EQ(j.Parts[1].Total, 23);
    EXPECT_EQ(j.Parts[1].TotalBytes, bytesOf(disk_));
    EXPECT_EQ(u->of(*a).nextRun, j.Finished + u->repeatEvery);

    const Contents bucket = bucketContents("copy");
    EXPECT_EQ(mailOf(bucket), mail_);
    EXPECT_EQ(diskOf(bucket), diskKeys());
    const Folder files = folderContents(folder);
    EXPECT_EQ(mailOf(files.files), mail_);
    EXPECT_EQ(diskOf(files.files), diskKeys());
    EXPECT_EQ(files.temporary, 0);
}

TEST_F(WindowPeers, VolumeCountsAreThePeersFigures) {
    auto u = window();
    ASSERT_TRUE(u);
    std::shared_ptr<account> a;
    {
        sw::MutexLock lock(u->mu);
        a = u->accounts.at("stashwell");
        u->of(*a).cfg = settings("", "");
        u->measure(a);
    }
    u->waitTasks();
    sw::MutexLock lock(u->mu);
    const volume& v = u->of(*u->of(*a).volume);
    EXPECT_FALSE(v.Busy);
    EXPECT_EQ(v.MailErr, "");
    EXPECT_EQ(v.DiskErr, "");
    EXPECT_EQ(v.Mail, "3 писем, " + human(mailBytes()));
    EXPECT_EQ(v.Disk, human(4'000'000));
    EXPECT_EQ(v.Unlim, "2 КБ");
    EXPECT_EQ(v.TotalB, mailBytes() + 4'000'000 + 2048);
}

// The window process ends while a copy runs (the user quit it, the computer shut down). The
// folder holds only whole files: the one being written is a temporary file that listings
// ignore. The bucket holds whole objects and no finished part of the one being written. The
// next copy completes everything.
TEST_F(WindowPeers, ACopyCutOffWithTheProcessLeavesOnlyWholeObjects) {
#if defined(__SANITIZE_THREAD__)
    // About the end of a process, not about threads; the instrumented helper is too slow to
    // reach the big file in time.
    GTEST_SKIP() << "not under ThreadSanitizer";
#endif
    const fs::path folder = dir_.path() / "cut";
    fs::create_directories(folder);
    config cfg = settings("cut", folder);
    cfg.Mail.Enabled = false;
    ASSERT_TRUE(save((home_ / ".stashwell.json").string(), cfg));
    node_->clearSeen();
    stallBig_ = true;

    std::string helper = UI_CUTOFF_HELPER, home = home_.string();
    char* argv[] = {helper.data(), home.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
    // Wait until the big file is half written (a hang guard only, not a time budget).
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    const fs::path bigDir = folder / "disk" / login / "Видео";
    bool halfWay = false;
    while (!halfWay && std::chrono::steady_clock::now() < giveUp) {
        std::error_code ec;
        for (fs::directory_iterator it(bigDir, ec), end; !ec && it != end; it.increment(ec))
            if (it->path().filename().string().starts_with("%tmp-") && it->file_size(ec) > 0) halfWay = true;
        if (!halfWay) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    stallBig_ = false;
    node_->release();  // the held reply of the big file ends; later requests get it whole
    ASSERT_TRUE(halfWay) << "the copy never reached the big file";
    EXPECT_TRUE(WIFSIGNALED(status));

    const Contents want = diskKeys();
    const std::string big = "disk/" + login + "/" + bigKey;
    // A bucket keeps no part of an upload that did not end: a real S3 refuses a body shorter
    // than its announced length. s3rver keeps what arrived; such a part is shorter than the
    // source, so the next copy takes it again. Whatever has the source's size is whole.
    // One look at the bucket: an upload the killed process had sent whole may still land while
    // the test looks, so a second listing could name a key the first look did not see.
    for (const auto& [key, body] : bucketContents("cut")) {
        ASSERT_TRUE(want.contains(key)) << key;
        const std::string& source = want.at(key);
        EXPECT_LE(body.size(), source.size()) << key;
        if (body.size() == source.size()) {
            EXPECT_TRUE(body == source) << key;
        }
    }
    Folder files = folderContents(folder);
    EXPECT_FALSE(files.files.contains(big));
    EXPECT_GE(files.temporary, 1);
    for (const auto& [k, v] : files.files) EXPECT_TRUE(v == want.at(k)) << k;

    // The next copy finds what is missing and completes it.
    auto u = window();
    ASSERT_TRUE(u);
    {
        sw::MutexLock lock(u->mu);
        ASSERT_TRUE(u->start(u->accounts.at("stashwell"), false));
    }
    u->waitTasks();
    {
        sw::MutexLock lock(u->mu);
        EXPECT_TRUE(u->of(*u->of(*u->accounts.at("stashwell")).job).OK);
    }
    EXPECT_EQ(bucketContents("cut"), want);
    files = folderContents(folder);
    EXPECT_EQ(files.files, want);
}

}  // namespace
}  // namespace sw::app

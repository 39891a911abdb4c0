// Whole copy runs of the built program, started as a user starts it with a settings file:
// mail from a private Dovecot, the Disk from the scripted REST API with its storage nodes or,
// without a token, from Apache mod_dav, into s3rver over TLS and a local folder at once. Each
// scenario checks what landed in both destinations byte for byte, what the user saw and the
// exit code.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "peers/dovecot.h"
#include "peers/loopback.h"
#include "peers/webdav_servers.h"
#include "s3/provider.h"
#include "s3/support.h"
#include "support/bytes.h"
#include "support/fd.h"
#include "support/peer_missing.h"
#include "support/piped_run.h"
#include "support/pty_process.h"

namespace {

namespace fs = std::filesystem;
using sw::testing::pattern;
using sw::testing::slurp;
using json = nlohmann::json;
using sw::fakes::ScriptedServer;
using sw::s3::testing::TempDir;

const std::string login = "anna";
const std::string mailPassword = "mail-pass-1";
const std::string davPassword = "dav-pass-2";
const std::string diskToken = "disk-token-3";

// Folders in Dovecot's modified UTF-7, levels joined by ".".
const std::string sentRaw = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-";            // Отправленные
const std::string projectsRaw = "&BCAEMAQxBD4EQgQw-.&BB8EQAQ+BDUEOgRCBEs-";  // Работа.Проекты
const std::string spamRaw = "&BCEEPwQwBDw-";                                 // Спам

using Contents = std::map<std::string, std::string>;  // key or path -> bytes

void writeFile(const fs::path& p, std::string_view data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

std::string message(const std::string& subject, const std::string& body) {
    return "From: Anna <anna@example.ru>\r\nTo: anna@example.ru\r\nSubject: " + subject +
           "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\n\r\n" + body + "\r\n";
}

// human() of the terminal report for the sizes used here, with the point whatever the locale.
std::string kb(int64_t n) {
    if (n < 1024) return std::to_string(n) + " Б";
    return std::to_string(static_cast<int64_t>(static_cast<double>(n) / 1024 + 0.5)) + " КБ";
}

int64_t total(const std::vector<std::string>& v) {
    int64_t n = 0;
    for (const auto& s : v) n += static_cast<int64_t>(s.size());
    return n;
}

// The folder store's file name for a key: only "%" of the names used here needs escaping.
std::string fileNameOf(const std::string& key) {
    std::string out;
    for (char c : key) out += c == '%' ? std::string("%25") : std::string(1, c);
    return out;
}

// Every file below root by its relative path.
Contents folderContents(const fs::path& root) {
    Contents out;
    if (!fs::exists(root)) return out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
    }
    return out;
}

// The same keys as a folder would hold them.
Contents asFiles(const Contents& keys) {
    Contents out;
    for (const auto& [k, v] : keys) out[fileNameOf(k)] = v;
    return out;
}

Contents withPrefix(const std::string& prefix, const Contents& c) {
    Contents out;
    for (const auto& [k, v] : c) {
        if (k.starts_with(prefix)) out[k] = v;
    }
    return out;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

bool hasLine(const std::string& text, const std::string& line) {
    for (const auto& l : lines(text)) {
        if (l == line) return true;
    }
    return false;
}

int countOf(const std::string& text, std::string_view needle) {
    int n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
}

using Outcome = sw::testing::PipedRun;

Outcome runPiped(const std::vector<std::string>& args, const std::vector<std::string>& env, bool readerGone = false) {
    return sw::testing::runPiped(STASHWELL_PROGRAM, args, env, readerGone);
}

// What the settings file of one scenario holds.
struct RunSettings {
    std::string bucket{};  // empty: no bucket
    std::string folder{};  // empty: no folder
    bool mail = true;
    bool disk = true;
    std::string mailPass = mailPassword;
    std::string token = diskToken;  // empty: the Disk over WebDAV
    std::string diskFolder{};
};

class ProgramCopyRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            s3_ = std::make_unique<sw::s3::testing::S3rver>(
                std::initializer_list<std::string>{"full", "dav", "tty", "dry", "only", "nodrive", "fail", "gone"});
        } catch (const std::exception& e) {
            startError_ = e.what();
            return;
        }

        sw::peers::Dovecot::Options opt;
        opt.users = {{login, mailPassword}};
        auto d = sw::peers::Dovecot::start(opt);
        if (!d) {
            startError_ = "Dovecot: " + d.error().message();
            return;
        }
        dovecot_ = std::move(*d);
        auto add = [](const std::string& raw, const std::string& folder, const std::string& content) {
            dovecot_->addMessage(login, raw, content);
            if (!folder.empty()) mail_[folder].push_back(content);
        };
        add("", "INBOX", message("Привет", "Первое письмо."));
        add("", "INBOX", message("Счёт", "Второе письмо."));
        add(sentRaw, "Отправленные", message("Ответ", "Отправленное."));
        add(projectsRaw, "Работа/Проекты", message("Проект", "Вложенная папка."));
        add(spamRaw, "", message("Реклама", "Спам не копируется."));
        dovecot_->addFolder(login, "&BCAEMAQxBD4EQgQw-");  // Работа itself, empty
        for (auto& [f, v] : mail_) std::sort(v.begin(), v.end());

        // The Disk: the same ordinary files through the REST API and over WebDAV; the REST API
        // also has a photo of the unlimited area.
        disk_ = {
            {"Документы/отчёт 2024.txt", "Отчёт за год.\n"},
            {"Документы/план.txt", "План на весну.\n"},
            {"Фото/лето/море.jpg", pattern(300000, 7)},
            {"50% скидка.txt", "Скидка!\n"},
        };
        unlim_ = {{"Фото с телефона (безлимит)/IMG_0001.jpg", pattern(2000, 9)}};

        // Storage node and the download addresses the API hands out, which redirect to it.
        node_ = std::make_unique<ScriptedServer>();
        auto byPath = std::make_shared<std::map<std::string, std::string>>();
        node_->setHandler([byPath](const httplib::Request& req, httplib::Response& res) {
            auto it = byPath->find(req.path);
            if (it == byPath->end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        downloads_ = std::make_unique<ScriptedServer>();
        std::string nodeBase = node_->base();
        downloads_->setHandler([nodeBase](const httplib::Request& req, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", nodeBase + req.path);
        });
        rest_ = std::make_unique<sw::fakes::DiskRestFake>();
        rest_->token = diskToken;
        int n = 0;
        for (const auto& [key, content] : disk_) {
            std::string id = "/f" + std::to_string(++n);
            (*byPath)[id] = content;
            rest_->files.push_back({.path = "disk:/" + key,
                                    .size = static_cast<int64_t>(content.size()),
                                    .md5 = sw::hexLower(sw::md5(content))});
            rest_->links["disk:/" + key] = downloads_->base() + id;
        }
        for (const auto& [key, content] : unlim_) {
            std::string id = "/f" + std::to_string(++n);
            (*byPath)[id] = content;
            std::string name = key.substr(key.rfind('/') + 1);
            rest_->addPhoto(name, static_cast<int64_t>(content.size()), downloads_->base() + id,
                            sw::hexLower(sw::md5(content)));
        }

        // WebDAV over a tree readable by the server's own user.
        davRoot_ = std::make_unique<TempDir>();
        for (const auto& [key, content] : disk_) writeFile(davRoot_->path() / key, content);
        fs::create_directories(davRoot_->path() / "Пусто");
        const auto everyoneReads = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec;
        fs::permissions(davRoot_->path(), everyoneReads);
        for (const auto& e : fs::recursive_directory_iterator(davRoot_->path()))
            fs::permissions(e.path(), e.is_directory() ? everyoneReads
                                                       : fs::perms::owner_read | fs::perms::owner_write |
                                                             fs::perms::group_read | fs::perms::others_read);
        auto w = sw::peers::WebdavServer::start(sw::peers::WebdavKind::apache, davRoot_->path(), login, davPassword);
        if (!w) {
            startError_ = "Apache: " + w.error().message();
            return;
        }
        dav_ = std::move(*w);

        // One file of roots the program trusts: the bucket's CA and the mail server's.
        roots_ = std::make_unique<TempDir>();
        writeFile(roots_->path() / "roots.pem",
                  slurp(sw::s3::testing::tlsDir() / "ca.pem") + slurp(dovecot_->caFile()));
    }

    static void TearDownTestSuite() {
        dav_.reset();
        dovecot_.reset();
        rest_.reset();
        downloads_.reset();
        node_.reset();
        s3_.reset();
        davRoot_.reset();
        roots_.reset();
    }

    void SetUp() override {
        if (!startError_.empty()) SW_PEER_MISSING("test peers unavailable: " + startError_);
        home_ = dir_.path() / "home";
        fs::create_directories(home_);
    }

    // A fresh folder destination of this test.
    fs::path newFolder(const std::string& name) {
        fs::path p = dir_.path() / name;
        fs::create_directories(p);
        return p;
    }

    std::vector<std::string> env(const std::string& restBase = "") const {
        return {
            "HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "SSL_CERT_FILE=" + (roots_->path() / "roots.pem").string(),
            "STASHWELL_NO_BROWSER=1",
            "STASHWELL_PORT=1",
            "STASHWELL_IMAP=imaps://" + dovecot_->addr(),
            "STASHWELL_DISK_API=" + (restBase.empty() ? rest_->base() : restBase),
            "STASHWELL_WEBDAV=" + dav_->base(),
            "STASHWELL_OAUTH=http://127.0.0.1:1",
            "STASHWELL_LOGIN_INFO=http://127.0.0.1:1/info",
        };
    }

    // Writes the settings file and gives its path.
    std::string settings(const RunSettings& s) const {
        json j = {
            {"bucket",
             {{"endpoint", "127.0.0.1:" + std::to_string(s3_->port())},
              {"region", "us-east-1"},
              {"bucket", s.bucket},
              {"access_key", "S3RVER"},
              {"secret_key", s.bucket.empty() ? "" : "S3RVER"},
              {"addressing", "path"}}},
            {"local", {{"enabled", !s.folder.empty()}, {"path", s.folder}}},
            {"login", login},
            {"mail",
             {{"enabled", s.mail}, {"host", ""}, {"app_password", s.mailPass}, {"include_spam_and_trash", false}}},
            {"disk",
             {{"enabled", s.disk},
              {"oauth_token", s.token},
              {"client_id", ""},
              {"app_password", davPassword},
              {"folder", s.diskFolder}}},
        };
        fs::path p = dir_.path() / "settings.json";
        std::ofstream(p) << j.dump(2);
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);  // as the program writes it
        return p.string();
    }

    static Contents bucketContents(const std::string& bucket) {
        sw::s3::Provider p;
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(s3_->port());
        p.Region = "us-east-1";
        p.Bucket = bucket;
        p.Access = "S3RVER";
        p.Secret = "S3RVER";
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

    // The mailbox as the run must have copied it: every message once, under
    // mail/<login>/<folder>/<UIDVALIDITY>.<UID>.eml, the skipped spam folder left out.
    static void expectMail(const Contents& got) {
        static const std::regex keyForm("mail/" + login + "/(.+)/([0-9]+)\\.([0-9]+)\\.eml");
        std::map<std::string, std::vector<std::string>> byFolder;
        for (const auto& [key, bytes] : got) {
            std::smatch m;
            if (!key.starts_with("mail/")) continue;
            EXPECT_TRUE(std::regex_match(key, m, keyForm)) << key;
            if (m.size() == 4) byFolder[m[1].str()].push_back(bytes);
        }
        for (auto& [f, v] : byFolder) std::sort(v.begin(), v.end());
        EXPECT_EQ(byFolder, mail_);
    }

    static Contents diskKeys(const Contents& files, bool withUnlim) {
        Contents out;
        for (const auto& [k, v] : files) out["disk/" + login + "/" + k] = v;
        if (withUnlim) {
            for (const auto& [k, v] : unlim_) out["disk/" + login + "/" + k] = v;
        }
        return out;
    }

    static int64_t mailBytes() {
        int64_t n = 0;
        for (const auto& [f, v] : mail_) n += total(v);
        return n;
    }
    static int64_t mailCount() {
        int64_t n = 0;
        for (const auto& [f, v] : mail_) n += static_cast<int64_t>(v.size());
        return n;
    }
    static int64_t bytesOf(const Contents& c) {
        int64_t n = 0;
        for (const auto& [k, v] : c) n += static_cast<int64_t>(v.size());
        return n;
    }

    TempDir dir_;
    fs::path home_;

    static inline std::unique_ptr<sw::s3::testing::S3rver> s3_;
    static inline std::unique_ptr<sw::peers::Dovecot> dovecot_;
    static inline std::unique_ptr<ScriptedServer> node_, downloads_;
    static inline std::unique_ptr<sw::fakes::DiskRestFake> rest_;
    static inline std::unique_ptr<TempDir> davRoot_, roots_;
    static inline std::unique_ptr<sw::peers::WebdavServer> dav_;
    static inline std::map<std::string, std::vector<std::string>> mail_;  // folder -> sorted messages
    static inline Contents disk_, unlim_;                                 // Disk key -> bytes
    static inline std::string startError_;
};

// The report line of one destination after a copy; the time it took is whatever it was.
std::regex copiedLine(const std::string& name, int64_t n, const std::string& unit, int64_t bytes, int64_t copied,
                      int64_t copiedBytes) {
    return std::regex("  " + name + "всего " + std::to_string(n) + " " + unit + ", " + kb(bytes) +
                      "; скопировано сейчас: " + std::to_string(copied) + " \\(" + kb(copiedBytes) +
                      "\\), за [0-9]+ с");
}

int matchingLines(const std::string& text, const std::regex& re) {
    int n = 0;
    for (const auto& l : lines(text)) n += std::regex_match(l, re);
    return n;
}

// The first run copies the whole mailbox and the whole Disk (REST) into the bucket and the
// folder at once; the second finds everything there and copies nothing, without downloading a
// single file again.
TEST_F(ProgramCopyRun, FirstRunCopiesEverythingAndTheSecondNothing) {
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.bucket = "full", .folder = copy.string()});
    Contents disk = diskKeys(disk_, true);
    const int64_t diskCount = static_cast<int64_t>(disk.size());
    const int64_t diskBytes = bytesOf(disk);

    Outcome r = runPiped({"-config", cfg}, env());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    const std::string mailHead =
        "== Почта → бакет full/mail/" + login + "/ и папка " + copy.string() + "/mail/" + login + " ==";
    const std::string diskHead =
        "== Диск → бакет full/disk/" + login + "/ и папка " + copy.string() + "/disk/" + login + " ==";
    EXPECT_NE(r.out.find("\n" + mailHead + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n" + diskHead + "\n"), std::string::npos) << r.out;
    EXPECT_LT(r.out.find(mailHead), r.out.find(diskHead)) << "mail comes first";
    for (std::string name : {"бакет: ", "папка: "}) {
        EXPECT_EQ(matchingLines(r.out, copiedLine(name, mailCount(), "писем", mailBytes(), mailCount(), mailBytes())),
                  1)
            << r.out;
        EXPECT_EQ(matchingLines(r.out, copiedLine(name, diskCount, "файлов", diskBytes, diskCount, diskBytes)), 1)
            << r.out;
    }
    // Into a pipe a stage prints its first progress report and the one that completes it;
    // listing texts are not printed at all.
    EXPECT_EQ(countOf(r.out, "  Почта: скопировано "), 2) << r.out;
    EXPECT_EQ(countOf(r.out, "  Диск: скопировано "), 2) << r.out;
    EXPECT_EQ(matchingLines(r.out, std::regex("  Почта: скопировано 4 из 4 писем · " + kb(mailBytes()) + " из " +
                                              kb(mailBytes()) + " \\(100%\\)( · .+/с)?")),
              1)
        << r.out;
    EXPECT_EQ(r.out.find("читаю список"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Узлы хранения"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("! "), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\nГотово.\n")) << r.out;
    // s3rver cannot list unfinished uploads: said once a run, not once a stage.
    EXPECT_EQ(countOf(r.out, "  Бакет не показывает незавершённые загрузки (ответ 501): "), 1) << r.out;

    Contents bucket = bucketContents("full");
    expectMail(bucket);
    EXPECT_EQ(withPrefix("disk/", bucket), disk);
    // Every letter and file went up with Content-MD5, as a bucket with Object Lock demands.
    EXPECT_EQ(s3_->uploadsWithoutMD5("full"), 0);
    // The folder holds the same keys with the same bytes.
    EXPECT_EQ(folderContents(copy), asFiles(bucket));
    // A Disk file in the folder carries the Disk's time.
    struct stat st {};
    ASSERT_EQ(::stat((copy / "disk" / login / "Документы" / "план.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1714557600);  // 2024-05-01T10:00:00Z

    const size_t nodeRequests = node_->total();
    Outcome again = runPiped({"-cli", "-config", cfg}, env());
    EXPECT_EQ(again.code, 0) << again.out << again.err;
    for (std::string name : {"бакет: ", "папка: "}) {
        EXPECT_EQ(matchingLines(again.out, copiedLine(name, mailCount(), "писем", mailBytes(), 0, 0)), 1) << again.out;
        EXPECT_EQ(matchingLines(again.out, copiedLine(name, diskCount, "файлов", diskBytes, 0, 0)), 1) << again.out;
    }
    EXPECT_EQ(countOf(again.out, "скопировано сейчас: 0 (0 Б)"), 4) << again.out;
    EXPECT_EQ(again.out.find(": скопировано "), std::string::npos) << "no progress without copies\n" << again.out;
    EXPECT_TRUE(again.out.ends_with("\n\nГотово.\n")) << again.out;
    EXPECT_EQ(node_->total(), nodeRequests) << "nothing downloaded again";
    EXPECT_EQ(bucketContents("full"), bucket);
    EXPECT_EQ(folderContents(copy), asFiles(bucket));
}

// Without a token the Disk is read over WebDAV. A run limited to one Disk folder (written with
// slashes around it) copies only that folder under its own prefix; a later run of the whole
// Disk adds the rest and leaves that folder's files alone.
TEST_F(ProgramCopyRun, DiskOverWebdavWithAFolderAndThenWhole) {
    fs::path copy = newFolder("copy");
    std::string cfg =
        settings({.bucket = "dav", .folder = copy.string(), .mail = false, .token = "", .diskFolder = "/Документы/"});
    Outcome r = runPiped({"-config", cfg}, env());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\n== Диск → бакет dav/disk/" + login + "/Документы и папка " + copy.string() + "/disk/" +
                         login + "/Документы ==\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("Почта"), std::string::npos) << r.out;
    Contents docs;
    for (const auto& [k, v] : disk_) {
        if (k.starts_with("Документы/")) docs[k] = v;
    }
    Contents want = diskKeys(docs, false);
    EXPECT_EQ(bucketContents("dav"), want);
    EXPECT_EQ(folderContents(copy), asFiles(want));

    cfg = settings({.bucket = "dav", .folder = copy.string(), .mail = false, .token = ""});
    Outcome whole = runPiped({"-config", cfg}, env());
    EXPECT_EQ(whole.code, 0) << whole.out << whole.err;
    Contents all = diskKeys(disk_, false);
    for (std::string name : {"бакет: ", "папка: "}) {
        EXPECT_EQ(matchingLines(whole.out, copiedLine(name, static_cast<int64_t>(all.size()), "файлов", bytesOf(all),
                                                      static_cast<int64_t>(all.size() - want.size()),
                                                      bytesOf(all) - bytesOf(want))),
                  1)
            << whole.out;
    }
    EXPECT_EQ(bucketContents("dav"), all);
    EXPECT_EQ(folderContents(copy), asFiles(all));
    EXPECT_TRUE(fs::exists(copy / "disk" / login / "50%25 скидка.txt"));
}

// On a terminal the progress line is redrawn in place and the listing texts show; the closing
// report follows a cleared line.
TEST_F(ProgramCopyRun, OnATerminalTheProgressLineIsRedrawn) {
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.bucket = "tty", .folder = copy.string()});
    sw::testing::PtyProcess p({STASHWELL_PROGRAM, "-cli", "-config", cfg}, env());
    ASSERT_TRUE(p.started());
    int code = p.wait(std::chrono::seconds(180));
    std::string out = p.output();
    EXPECT_EQ(code, 0) << out;

    EXPECT_NE(out.find("\r\x1b[Kчитаю список писем…"), std::string::npos) << out;
    EXPECT_NE(out.find("\r\x1b[Kчитаю список файлов Диска: "), std::string::npos) << out;
    // Every progress line starts by going back and erasing the line, and none ends one.
    EXPECT_GE(countOf(out, "\r\x1b[K  Почта: скопировано "), 1) << out;
    EXPECT_EQ(countOf(out, "\r\x1b[K  Почта: скопировано "), countOf(out, "  Почта: скопировано ")) << out;
    EXPECT_NE(out.find("\r\x1b[K  Почта: скопировано 4 из 4 писем · "), std::string::npos) << out;
    EXPECT_NE(out.find("\r\x1b[K  Диск: скопировано 5 из 5 файлов · "), std::string::npos) << out;
    EXPECT_EQ(std::regex_search(out, std::regex("скопировано [0-9]+ из [0-9]+ [^\r\n]*\r\n")), false)
        << "a progress line is never ended\n"
        << out;
    // The report starts on a cleared line (the terminal shows "\n" as "\r\n").
    EXPECT_NE(out.find("\r\x1b[K  бакет: всего 4 писем, " + kb(mailBytes()) + "; скопировано сейчас: 4 ("),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\r\n  папка: всего 5 файлов, "), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\r\n\r\nГотово.\r\n")) << out;

    Contents bucket = bucketContents("tty");
    expectMail(bucket);
    EXPECT_EQ(withPrefix("disk/", bucket), diskKeys(disk_, true));
    EXPECT_EQ(folderContents(copy), asFiles(bucket));
}

// A dry run counts what would be copied and writes nothing anywhere.
TEST_F(ProgramCopyRun, DryRunCountsAndWritesNothing) {
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.bucket = "dry", .folder = copy.string()});
    const size_t nodeRequests = node_->total();
    Outcome r = runPiped({"-dry-run", "-config", cfg}, env());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    Contents disk = diskKeys(disk_, true);
    for (std::string name : {"бакет: ", "папка: "}) {
        std::string n = std::to_string(mailCount()), b = kb(mailBytes());
        EXPECT_TRUE(
            hasLine(r.out, "  " + name + "всего " + n + " писем, " + b + "; ещё не скопировано: " + n + " (" + b + ")"))
            << r.out;
        n = std::to_string(disk.size());
        b = kb(bytesOf(disk));
        EXPECT_TRUE(hasLine(
            r.out, "  " + name + "всего " + n + " файлов, " + b + "; ещё не скопировано: " + n + " (" + b + ")"))
            << r.out;
    }
    EXPECT_EQ(r.out.find("скопировано сейчас"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\nГотово.\n")) << r.out;
    EXPECT_EQ(node_->total(), nodeRequests) << "a dry run downloads nothing";
    EXPECT_TRUE(bucketContents("dry").empty());
    EXPECT_TRUE(folderContents(copy).empty());
}

// The reader of the output went away before the first line (a pager quit at once): the copy
// still goes through completely and ends as a clean run.
TEST_F(ProgramCopyRun, AClosedOutputDoesNotStopTheCopy) {
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.bucket = "gone", .folder = copy.string()});
    Outcome r = runPiped({"-config", cfg}, env(), true);
    EXPECT_EQ(r.code, 0) << "128 and more: ended by a signal\n" << r.err;
    Contents bucket = bucketContents("gone");
    expectMail(bucket);
    EXPECT_EQ(withPrefix("disk/", bucket), diskKeys(disk_, true));
    EXPECT_EQ(folderContents(copy), asFiles(bucket));
}

// -only mail copies the mail and never contacts the Disk, although it is enabled.
TEST_F(ProgramCopyRun, OnlyMailLeavesTheDiskAlone) {
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.bucket = "only", .folder = copy.string()});
    const size_t diskRequests = rest_->server.total();
    Outcome r = runPiped({"-only", "mail", "-config", cfg}, env());
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(rest_->server.total(), diskRequests) << "the Disk API was contacted";
    EXPECT_EQ(r.out.find("Диск"), std::string::npos) << r.out;
    Contents bucket = bucketContents("only");
    expectMail(bucket);
    EXPECT_EQ(withPrefix("disk/", bucket), Contents{});
    EXPECT_EQ(folderContents(copy), asFiles(bucket));
    EXPECT_TRUE(r.out.ends_with("\n\nГотово.\n")) << r.out;
}

// A folder on a drive that is not connected, next to a working bucket: both stages warn and
// copy to the bucket only, and the run does not count as clean.
TEST_F(ProgramCopyRun, FolderOnAMissingDriveCopiesToTheBucketOnly) {
    fs::path missing = dir_.path() / "Volumes" / "Backup";
    std::string cfg = settings({.bucket = "nodrive", .folder = missing.string()});
    Outcome r = runPiped({"-config", cfg}, env());
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::string note =
        "  Папка для копии недоступна: папки " + missing.string() + " нет (диск отключён?) Копия идёт только в бакет.";
    EXPECT_EQ(countOf(r.out, note + "\n"), 2) << r.out;
    const std::string mailHead = "\n== Почта → бакет nodrive/mail/" + login + "/ ==\n";
    const std::string diskHead = "\n== Диск → бакет nodrive/disk/" + login + "/ ==\n";
    EXPECT_NE(r.out.find(mailHead + note + "\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(diskHead + note + "\n"), std::string::npos) << r.out;
    // One destination: the report lines carry no name.
    Contents disk = diskKeys(disk_, true);
    EXPECT_EQ(matchingLines(r.out, copiedLine("", mailCount(), "писем", mailBytes(), mailCount(), mailBytes())), 1)
        << r.out;
    EXPECT_EQ(matchingLines(r.out, copiedLine("", static_cast<int64_t>(disk.size()), "файлов", bytesOf(disk),
                                              static_cast<int64_t>(disk.size()), bytesOf(disk))),
              1)
        << r.out;
    EXPECT_TRUE(r.out.ends_with("\n\nЗавершено с ошибками — см. выше.\n")) << r.out;
    Contents bucket = bucketContents("nodrive");
    expectMail(bucket);
    EXPECT_EQ(withPrefix("disk/", bucket), disk);
    EXPECT_FALSE(fs::exists(missing));
}

// A link planted inside the folder copy, where a folder of the Disk's copy is, leads outside
// to a file of the same name. The run writes nothing through it, on every run: the keys below
// it fail naming the link, the other files are copied, and the run is not reported as done.
TEST_F(ProgramCopyRun, ALinkInsideTheFolderCopyIsNotWrittenThrough) {
    fs::path copy = newFolder("copy");
    fs::path outside = newFolder("outside");
    writeFile(outside / "отчёт 2024.txt", "чужой отчёт");
    fs::create_directories(copy / "disk" / login);
    const fs::path link = copy / "disk" / login / "Документы";
    fs::create_directory_symlink(outside, link);
    std::string cfg = settings({.folder = copy.string(), .mail = false});
    const std::string named = link.string() + " — символическая ссылка, по ссылкам внутри папки копии не ходим";
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        Outcome r = runPiped({"-config", cfg}, env());
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        for (std::string name : {"отчёт 2024.txt", "план.txt"})
            EXPECT_EQ(countOf(r.out, "disk/" + login + "/Документы/" + name + ": " + named + "\n"), 1) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n\nЗавершено с ошибками — см. выше.\n")) << r.out;
        EXPECT_EQ(folderContents(outside), (Contents{{"отчёт 2024.txt", "чужой отчёт"}}));
        EXPECT_TRUE(fs::is_symlink(link));
        Contents disk = diskKeys(disk_, true);
        std::erase_if(disk, [](const auto& kv) { return kv.first.starts_with("disk/" + login + "/Документы/"); });
        EXPECT_EQ(folderContents(copy), asFiles(disk));
    }
}

// A source that cannot be listed fails its own stage; the other stage still copies.
TEST_F(ProgramCopyRun, AFailedListingLeavesTheOtherStageRunning) {
    struct Case {
        const char* name;
        RunSettings setup;
        std::string failedHead, failure;  // heading of the failing stage, start of its error
        std::string copiedPrefix;         // what still landed in the bucket
    };
    const std::vector<Case> cases = {
        {"wrong mail password",
         {.bucket = "fail", .mailPass = "wrong"},
         "== Почта → бакет fail/mail/" + login + "/ ==",
         "  не получилось: список источника: ",
         "disk/"},
        {"refused Disk token",
         {.bucket = "fail", .token = "stale-token"},
         "== Диск → бакет fail/disk/" + login + "/ ==",
         "  не получилось: список источника: токен не принят: получите новый и проверьте, что у приложения есть "
         "право «Чтение всего Диска»",
         "mail/"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string cfg = settings(c.setup);
        Outcome r = runPiped({"-config", cfg}, env());
        EXPECT_EQ(r.code, 1) << r.out << r.err;
        // The failure is the stage's only report line, right under its heading.
        EXPECT_NE(r.out.find("\n" + c.failedHead + "\n" + c.failure), std::string::npos) << r.out;
        EXPECT_EQ(countOf(r.out, "не получилось"), 1) << r.out;
        EXPECT_EQ(countOf(r.out, "скопировано сейчас: "), 1) << r.out;
        EXPECT_TRUE(r.out.ends_with("\n\nЗавершено с ошибками — см. выше.\n")) << r.out;
    }
    Contents bucket = bucketContents("fail");
    expectMail(bucket);
    EXPECT_EQ(withPrefix("disk/", bucket), diskKeys(disk_, true));
}

// A storage node that refuses connections: its file is left for the next run, the rest is
// copied, and the stage ends with the note naming the node. A dry run contacts no node and has
// no such note.
TEST_F(ProgramCopyRun, AStorageNodeThatDoesNotAnswerIsNamedAfterTheStage) {
    const int deadPort = sw::peers::freePort();
    const std::string deadNode = "127.0.0.1:" + std::to_string(deadPort);
    ScriptedServer node(ScriptedServer::serve("целый файл\n"));
    sw::fakes::DiskRestFake api;
    api.token = diskToken;
    api.files = {{.path = "disk:/ok.txt", .size = 20, .md5 = sw::hexLower(sw::md5("целый файл\n"))},
                 {.path = "disk:/Сломано/x.bin", .size = 5, .md5 = "00"}};
    api.links["disk:/ok.txt"] = node.base() + "/ok";
    ScriptedServer redirect(ScriptedServer::redirect("http://" + deadNode + "/x"));
    api.links["disk:/Сломано/x.bin"] = redirect.base() + "/x";

    // Mail is enabled too; "-only disk" leaves it out.
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.folder = copy.string()});
    Outcome dry = runPiped({"-dry-run", "-only", "disk", "-config", cfg}, env(api.base()));
    EXPECT_EQ(dry.code, 0) << dry.out << dry.err;
    EXPECT_EQ(dry.out, "\n== Диск → папка " + copy.string() + "/disk/" + login +
                           " ==\n  всего 2 файлов, 25 Б; ещё не скопировано: 2 (25 Б)\n\nГотово.\n");
    EXPECT_EQ(node.total() + redirect.total(), 0u) << "a dry run downloads nothing";

    Outcome r = runPiped({"-only", "disk", "-config", cfg}, env(api.base()));
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    EXPECT_EQ(r.out.find("Почта"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\n== Диск → папка " + copy.string() + "/disk/" + login + " ==\n"), std::string::npos)
        << r.out;
    // The report, its one error, the hint, the node note, then the closing line.
    std::vector<std::string> l = lines(r.out);
    auto at = std::find_if(l.begin(), l.end(), [](const std::string& s) {
        return std::regex_match(s, copiedLine("", 2, "файлов", 25, 1, 20));
    });
    ASSERT_NE(at, l.end()) << r.out;
    ASSERT_EQ(l.end() - at, 6) << r.out;
    EXPECT_TRUE(at[1].starts_with("  ! ")) << r.out;
    EXPECT_NE(at[1].find("Сломано/x.bin: узел хранения Яндекса " + deadNode + " не ответил: "), std::string::npos)
        << r.out;
    EXPECT_EQ(at[2], "  Не скопированное будет докопировано при следующем запуске.") << r.out;
    EXPECT_EQ(at[3], "  Узлы хранения Яндекса, которые не отдавали данные: 1 (" + deadNode +
                         "…). Файлы с них отложены; повторите запуск позже.")
        << r.out;
    EXPECT_EQ(at[4], "");
    EXPECT_EQ(at[5], "Завершено с ошибками — см. выше.");
    EXPECT_EQ(folderContents(copy), (Contents{{"disk/" + login + "/ok.txt", "целый файл\n"}}));
}

// The photo slice is refused. An account whose photo area is empty copies its files as ever; one
// whose account information says the area holds photos copies its other files too, and the
// stage reports the missing photos as its error, in a dry run as well.
TEST_F(ProgramCopyRun, APhotoAreaThatCannotBeReadIsTheStagesError) {
    ScriptedServer node(ScriptedServer::serve("целый файл\n"));
    sw::fakes::DiskRestFake api;
    api.token = diskToken;
    api.files = {{.path = "disk:/ok.txt", .size = 20, .md5 = sw::hexLower(sw::md5("целый файл\n"))}};
    api.links["disk:/ok.txt"] = node.base() + "/ok";
    api.sliceStatus = 403;
    const std::string missed =
        "  ! Яндекс Диск: фото с телефона (3.0 ГБ) не прочитаны: Яндекс отказал в их списке (код 403). Остальные "
        "файлы Диска это не задело; фото возьмём при следующем запуске.";
    struct Case {
        std::string name;
        int64_t areaBytes;
        bool dryRun;
    } cases[] = {
        {"no photos", 0, false},
        {"photos, dry run", int64_t(3) << 30, true},
        {"photos", int64_t(3) << 30, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        api.photounlimSize = c.areaBytes;
        fs::path copy = newFolder("photos " + c.name);
        std::string cfg = settings({.folder = copy.string()});
        std::vector<std::string> args = {"-only", "disk", "-config", cfg};
        if (c.dryRun) args.insert(args.begin(), "-dry-run");
        Outcome r = runPiped(args, env(api.base()));
        const bool told = c.areaBytes > 0;
        EXPECT_EQ(r.code, told ? 1 : 0) << r.out << r.err;
        std::vector<std::string> l = lines(r.out);
        auto at = std::find_if(l.begin(), l.end(), [](const std::string& s) { return s.starts_with("  всего 1 "); });
        ASSERT_NE(at, l.end()) << r.out;
        if (told) {
            ASSERT_GE(l.end() - at, 3) << r.out;
            EXPECT_EQ(at[1], missed) << r.out;
            EXPECT_EQ(at[2], "  Не скопированное будет докопировано при следующем запуске.") << r.out;
        } else {
            EXPECT_EQ(r.out.find("фото"), std::string::npos) << r.out;
        }
        const Contents want = c.dryRun ? Contents{} : Contents{{"disk/" + login + "/ok.txt", "целый файл\n"}};
        EXPECT_EQ(folderContents(copy), want);
    }
}

// Disk names made to act on a terminal, whose downloads the storage node refuses, so that each
// name appears in the report: into a pipe and onto a terminal every one shows escaped, no line
// of the report is forged, and only the program's own redraws reach the terminal.
TEST_F(ProgramCopyRun, HostileNamesShowEscapedInTheReport) {
    const std::vector<std::pair<std::string, std::string>> names = {
        {"x\nГотово.\n.txt", "x\\x0aГотово.\\x0a.txt"},
        {"\x1b[31mкрасный\x1b[0m.txt", "\\x1b[31mкрасный\\x1b[0m.txt"},
        {"\x1b]0;pwned\x07.txt", "\\x1b]0;pwned\\x07.txt"},
        {"\x1b[2J\r\x7f.txt", "\\x1b[2J\\x0d\\x7f.txt"},
        {"c1\xc2\x9b"
         "2J.txt",
         "c1\\u009b2J.txt"},
        {"photo\xe2\x80\xaegpj.exe", "photo\\u202egpj.exe"},
    };
    ScriptedServer node(ScriptedServer::status(403));
    sw::fakes::DiskRestFake api;
    api.token = diskToken;
    for (const auto& [raw, shown] : names) {
        api.files.push_back({.path = "disk:/" + raw, .size = 3, .md5 = "00"});
        api.links["disk:/" + raw] = node.base() + "/x";
    }
    fs::path copy = newFolder("copy");
    std::string cfg = settings({.folder = copy.string()});

    auto check = [&](const std::string& out, bool terminal) {
        std::string text = out;
        for (size_t at; (at = text.find("\r\x1b[K")) != std::string::npos;) text.replace(at, 4, "\n");
        if (terminal) std::erase(text, '\r');  // the terminal ends its lines with "\r\n"
        for (unsigned char b : text) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << int(b) << "\n" << text;
        EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << text;
        EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos) << text;
        for (const auto& [raw, shown] : names)
            EXPECT_EQ(countOf(text, "\n  ! Яндекс Диск: чтение " + shown + ": код 403\n"), 1) << shown << "\n" << text;
        EXPECT_EQ(countOf(text, "\nГотово."), 0) << text;
        EXPECT_TRUE(text.ends_with("\n\nЗавершено с ошибками — см. выше.\n")) << text;
    };
    Outcome piped = runPiped({"-only", "disk", "-config", cfg}, env(api.base()));
    EXPECT_EQ(piped.code, 1) << piped.out << piped.err;
    check(piped.out, false);

    sw::testing::PtyProcess p({STASHWELL_PROGRAM, "-only", "disk", "-config", cfg}, env(api.base()));
    ASSERT_TRUE(p.started());
    EXPECT_EQ(p.wait(std::chrono::seconds(120)), 1) << p.output();
    check(p.output(), true);
}

}  // namespace

// The check of a copy by the built program, as a user runs it with -verify: mail from a private
// Dovecot and the Disk from the scripted REST API, copied into s3rver over TLS and a folder,
// then damaged behind the program's back (a flipped byte in a folder file, an object replaced
// in the bucket, a truncated message); the check finds each, copies it again from the source,
// and a second check finds everything equal.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "peers/dovecot.h"
#include "s3/provider.h"
#include "s3/support.h"
#include "support/bytes.h"
#include "support/fd.h"
#include "support/peer_missing.h"
#include "support/piped_run.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sw::fakes::ScriptedServer;
using sw::s3::testing::TempDir;
using sw::testing::pattern;
using sw::testing::slurp;

// The same three values go to both sides: SetUpTestSuite gives them to Dovecot and the Disk fake,
// settings() writes them for the program. The login is also part of the keys of a copy, as in
// "disk/vera/Фото/море.jpg".
const std::string login = "vera";
const std::string mailPassword = "mail-pass-1";
const std::string diskToken = "disk-token-3";

using Contents = std::map<std::string, std::string>;  // key or relative path -> bytes

using Outcome = sw::testing::PipedRun;

// Binds the shared runner to the built program. The tests below read the exit code and the
// captured text from the outcome, and leave readerGone at false.
Outcome runPiped(const std::vector<std::string>& args, const std::vector<std::string>& env, bool readerGone = false) {
    return sw::testing::runPiped(STASHWELL_PROGRAM, args, env, readerGone);
}

// Splits at "\n" and drops it. A final newline adds no empty last line, while an empty line inside
// the text is kept: "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

// The line, and the lines right after it, appear in this order.
bool hasLines(const std::string& text, const std::vector<std::string>& want) {
    auto all = lines(text);
    // The sum stays on the left because the sizes are unsigned: all.size() - want.size() would
    // wrap round when the text has fewer lines than want. With 5 lines and 2 wanted, i runs from 0
    // to 3.
    for (size_t i = 0; i + want.size() <= all.size(); i++) {
        if (std::equal(want.begin(), want.end(), all.begin() + static_cast<ptrdiff_t>(i))) return true;
    }
    return false;
}

// Counts the lines that the pattern matches from first to last character, so a pattern for a line
// with a varying tail has to end in ".+" or ".*".
int matching(const std::string& text, const std::string& re) {
    int n = 0;
    for (const auto& l : lines(text)) n += std::regex_match(l, std::regex(re));
    return n;
}

// Keys are relative to root and use forward slashes, so the result can be compared directly with
// bucketContents(). Each regular file counts, so a leftover temporary file would break those
// comparisons.
Contents folderContents(const fs::path& root) {
    Contents out;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) out[fs::relative(e.path(), root).generic_string()] = slurp(e.path());
    return out;
}

// The peers are static and shared by the tests of the suite, while dir_ and folder_ are new for
// each test. The bucket is therefore shared too: a test may find objects an earlier one left
// there, but its folder starts empty.
class ProgramCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // S3rver reports a failed start by throwing, Dovecot by its result; both end up in
        // startError_. An early return leaves the later pointers null, so nothing may use them
        // before SetUp has looked at startError_.
        try {
            s3_ = std::make_unique<sw::s3::testing::S3rver>(std::vector<std::string>{"check"});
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
        // The bodies differ in length (2100, 2200 and 2300 pattern bytes) and in seed, so a letter
        // stored under another one's key would show up in a comparison.
        for (int i = 1; i <= 3; i++)
            dovecot_->addMessage(login, "",
                                 "From: a@example.ru\r\nSubject: письмо " + std::to_string(i) + "\r\n\r\n" +
                                     pattern(2000 + i * 100, static_cast<uint8_t>(i)) + "\r\n");

        disk_ = {{"Документы/план.txt", "План на весну.\n"},
                 {"Фото/море.jpg", pattern(300000, 7)},
                 {"Фото/горы.jpg", pattern(120000, 3)}};
        node_ = std::make_unique<ScriptedServer>();
        // The handler holds its own share of this map, which keeps it alive after this function
        // returns. It is filled further down without a lock, which works because no program that
        // could send a request has been started yet.
        auto byPath = std::make_shared<std::map<std::string, std::string>>();
        node_->setHandler([byPath](const httplib::Request& req, httplib::Response& res) {
            auto it = byPath->find(req.path);
            if (it == byPath->end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        rest_ = std::make_unique<sw::fakes::DiskRestFake>();
        rest_->token = diskToken;
        int n = 0;
        for (const auto& [key, content] : disk_) {
            // Node paths are plain numbers in key order: план.txt is /f1, горы.jpg /f2, море.jpg
            // /f3. The handler's lookup thus needs no Cyrillic in the request path.
            std::string id = "/f" + std::to_string(++n);
            (*byPath)[id] = content;
            // Size and MD5 are computed from the very bytes the node serves, so the listing and
            // the download agree. A fixed value here would go stale as soon as the content of
            // disk_ changed.
            rest_->files.push_back({.path = "disk:/" + key,
                                    .size = static_cast<int64_t>(content.size()),
                                    .md5 = sw::hexLower(sw::md5(content))});
            // The link contains the node's address, so node_ has to be running before this loop.
            rest_->links["disk:/" + key] = node_->base() + id;
        }
        roots_ = std::make_unique<TempDir>();
        // SSL_CERT_FILE names a single file, while s3rver and Dovecot have separate CA files, so
        // both are joined here. The temporary stream closes at the end of the statement, which
        // puts the text on disk before a program reads it.
        std::ofstream(roots_->path() / "roots.pem")
            << slurp(sw::s3::testing::tlsDir() / "ca.pem") + slurp(dovecot_->caFile());
    }

    // Stops the servers here instead of leaving them to the destruction of statics at exit.
    // Resetting a null pointer does nothing, so this also works after a start that gave up
    // halfway.
    static void TearDownTestSuite() {
        dovecot_.reset();
        rest_.reset();
        node_.reset();
        s3_.reset();
        roots_.reset();
    }

    void SetUp() override {
        // Has to come first: env(), settings() and bucket() dereference the peers without a check
        // of their own.
        if (!startError_.empty()) SW_PEER_MISSING("test peers unavailable: " + startError_);
        fs::create_directories(dir_.path() / "home");
        folder_ = dir_.path() / "copy";
        fs::create_directories(folder_);
    }

    // Services these tests do not provide point at port 1 of the loopback address, so a run that
    // turned to them would stay on this machine.
    std::vector<std::string> env() const {
        return {
            "HOME=" + (dir_.path() / "home").string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "SSL_CERT_FILE=" + (roots_->path() / "roots.pem").string(),
            "STASHWELL_NO_BROWSER=1",
            "STASHWELL_IMAP=imaps://" + dovecot_->addr(),
            "STASHWELL_DISK_API=" + rest_->base(),
            "STASHWELL_WEBDAV=http://127.0.0.1:1",
            "STASHWELL_OAUTH=http://127.0.0.1:1",
            "STASHWELL_LOGIN_INFO=http://127.0.0.1:1/info",
        };
    }

    // Writes a settings file with both destinations and both sources switched on and returns its
    // path. The mail host stays empty; the server's address comes from STASHWELL_IMAP in env().
    std::string settings() const {
        json j = {
            {"bucket",
             {{"endpoint", "127.0.0.1:" + std::to_string(s3_->port())},
              {"region", "us-east-1"},
              {"bucket", "check"},
              {"access_key", "S3RVER"},
              {"secret_key", "S3RVER"},
              {"addressing", "path"}}},
            {"local", {{"enabled", true}, {"path", folder_.string()}}},
            {"login", login},
            {"mail", {{"enabled", true}, {"host", ""}, {"app_password", mailPassword}}},
            {"disk", {{"enabled", true}, {"oauth_token", diskToken}, {"folder", ""}}},
        };
        fs::path p = dir_.path() / "settings.json";
        std::ofstream(p) << j.dump(2);
        // The file holds a password and a token, so it is narrowed to its owner. Writing to the
        // same path again later keeps this mode.
        fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
        return p.string();
    }

    // The test's own client for the bucket, used to read and damage objects without going through
    // the program. Its endpoint, name and keys must match those in settings().
    static sw::s3::Provider bucket() {
        sw::s3::Provider p;
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(s3_->port());
        p.Region = "us-east-1";
        p.Bucket = "check";
        p.Access = "S3RVER";
        p.Secret = "S3RVER";
        return p;
    }

    // A failed listing fails the test and gives an empty map. An object that cannot be read is
    // left out, so it appears as a missing key in the caller's comparison.
    static Contents bucketContents() {
        sw::s3::Provider p = bucket();
        Contents out;
        auto listed = p.List("");
        EXPECT_TRUE(listed);
        if (!listed) return out;
        for (const auto& o : *listed)
            if (auto body = p.Get(o.key())) out[std::string(o.key())] = *body;
        return out;
    }

    TempDir dir_;
    fs::path folder_;
    static inline std::unique_ptr<sw::s3::testing::S3rver> s3_;
    static inline std::unique_ptr<sw::peers::Dovecot> dovecot_;
    static inline std::unique_ptr<ScriptedServer> node_;
    static inline std::unique_ptr<sw::fakes::DiskRestFake> rest_;
    static inline std::unique_ptr<TempDir> roots_;
    static inline Contents disk_;
    // Stays empty when all peers started; otherwise it holds the reason, which SetUp reports for
    // each test.
    static inline std::string startError_;
};

// The damage covers two kinds of difference: changed bytes at an unchanged size, once in each
// destination, and a shorter file. The first kind cannot be found by comparing sizes.
TEST_F(ProgramCheck, DamagedCopiesAreFoundAndMendedAndASecondCheckFindsEverythingEqual) {
    const std::string cfg = settings();
    Outcome copied = runPiped({"-cli", "-config", cfg}, env());
    ASSERT_EQ(copied.code, 0) << copied.out;
    const Contents good = folderContents(folder_);
    // Three letters and three Disk files. The next check shows that both destinations hold the
    // same bytes, so good can serve as the reference for either.
    ASSERT_EQ(good.size(), 6u);
    ASSERT_EQ(bucketContents(), good);

    // Damage behind the program's back.
    const std::string plan = "disk/" + login + "/Документы/план.txt";
    const std::string sea = "disk/" + login + "/Фото/море.jpg";
    {
        // Opening for reading and writing keeps the content; with out alone the file would be
        // emptied. The block closes the file, so the change is written before the check starts.
        std::fstream f(folder_ / plan, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(3);
        // Flips the lowest bit of the fourth byte. "План" begins D0 9F D0 BB in UTF-8, so BB
        // becomes BA and the length stays 18 letters and signs as before.
        f.put(static_cast<char>(good.at(plan)[3] ^ 1));
    }
    ASSERT_TRUE(bucket().Put(sea, pattern(300000, 8)));  // same size, other bytes
    std::string letter;
    // Leaves the last mail key in key order. Which letter is damaged does not matter, as the later
    // checks use this variable.
    for (const auto& [k, v] : good)
        if (k.starts_with("mail/")) letter = k;
    // Cuts off the end of the letter. Each letter is longer than 2100 bytes, so the subtraction
    // cannot wrap.
    fs::resize_file(folder_ / letter, good.at(letter).size() - 100);

    Outcome checked = runPiped({"-verify", "-config", cfg}, env());
    // Differences that were mended still count as success; compare the exit code 1 in the next
    // test, where a destination could not be listed.
    EXPECT_EQ(checked.code, 0) << checked.out;
    const std::string mailHead =
        "== Проверка: Почта → бакет check/mail/" + login + "/ и папка " + folder_.string() + "/mail/" + login + " ==";
    EXPECT_NE(checked.out.find(mailHead), std::string::npos) << checked.out;
    // The key has to stand right below its count, which ties the damaged item to the destination
    // named in that line.
    EXPECT_TRUE(hasLines(checked.out, {"  папка: расходилось с Яндексом и скопировано заново: 1", "    " + letter}))
        << checked.out;
    EXPECT_TRUE(hasLines(checked.out, {"  бакет: расходилось с Яндексом и скопировано заново: 1", "    " + sea}))
        << checked.out;
    EXPECT_TRUE(hasLines(checked.out, {"  папка: расходилось с Яндексом и скопировано заново: 1", "    " + plan}))
        << checked.out;
    // One letter (the folder's), and two files (one for each destination).
    for (int n : {1, 2})
        EXPECT_EQ(matching(checked.out, "  Расходится с Яндексом или нет в копии: " + std::to_string(n) +
                                            " \\(.+\\) — копирую заново из Яндекса\\."),
                  1)
            << checked.out;
    EXPECT_EQ(checked.out.find("! "), std::string::npos) << checked.out;
    EXPECT_TRUE(checked.out.ends_with("\nПроверка завершена: всё проверенное совпадает с Яндексом.\n")) << checked.out;
    // The copies that differed are kept beside the copy, damaged as they were: which one was
    // right is the user's to say.
    auto split = [](const Contents& all) {
        std::pair<Contents, std::vector<std::string>> out;  // the copy, the earlier copies' bytes
        for (const auto& [k, v] : all) {
            // Only the bytes of the earlier copies are kept, without their names, and they are
            // sorted below so that the comparison does not depend on how they are named.
            if (k.starts_with("Прежние версии/"))
                out.second.push_back(v);
            else
                out.first[k] = v;
        }
        std::sort(out.second.begin(), out.second.end());
        return out;
    };
    auto [folderCopy, folderKept] = split(folderContents(folder_));
    auto [bucketCopy, bucketKept] = split(bucketContents());
    EXPECT_EQ(folderCopy, good);
    EXPECT_EQ(bucketCopy, good);
    // Repeats the damage on the good bytes, so the flip and the cut of 100 here must stay the same
    // as those made above.
    std::string damagedPlan = good.at(plan);
    damagedPlan[3] = static_cast<char>(damagedPlan[3] ^ 1);
    std::vector<std::string> wantKept{damagedPlan, good.at(letter).substr(0, good.at(letter).size() - 100)};
    std::sort(wantKept.begin(), wantKept.end());
    EXPECT_EQ(folderKept, wantKept);
    EXPECT_EQ(bucketKept, std::vector<std::string>{pattern(300000, 8)});
    // A letter and a file in the folder, a file in the bucket.
    EXPECT_EQ(matching(checked.out, "  папка: сохранено прежних версий: 1 \\(.+\\) — в папке .+"), 2) << checked.out;
    EXPECT_EQ(matching(checked.out, "  бакет: сохранено прежних версий: 1 \\(.+\\) — в бакете check/.+"), 1)
        << checked.out;

    // Nothing is touched between the two checks, so any difference reported now would mean that
    // the first one had not mended the copy.
    Outcome again = runPiped({"-verify", "-config", cfg}, env());
    EXPECT_EQ(again.code, 0) << again.out;
    EXPECT_EQ(again.out.find("скопировано заново"), std::string::npos) << again.out;
    EXPECT_EQ(again.out.find("не удалось проверить"), std::string::npos) << again.out;
    for (std::string name : {"бакет", "папка"}) {
        EXPECT_EQ(matching(again.out, "  " + name + ": всего 3 писем, .+; совпадает с Яндексом: 3; проверено за .+"), 1)
            << again.out;
        // The total is still 3 although each destination now also holds an earlier version of a
        // file: those are not counted as part of the copy.
        EXPECT_EQ(matching(again.out, "  " + name + ": всего 3 файлов, .+; совпадает с Яндексом: 3; проверено за .+"),
                  1)
            << again.out;
    }
    // One finished progress line for each of the two stages.
    EXPECT_EQ(matching(again.out, "  (Почта|Диск): проверено 3 из 3 (писем|файлов) · .+ \\(100%\\).*"), 2) << again.out;
}

// A check with -only that finds what it cannot mend (the bucket is gone) fails, and leaves the
// folder's copy checked.
TEST_F(ProgramCheck, OnlyChecksOneStageAndADestinationThatCannotBeListedFailsTheCheck) {
    const std::string cfg = settings();
    // Fills the folder while the settings still name a bucket that exists, so the check below has
    // three good files to find there.
    ASSERT_EQ(runPiped({"-cli", "-only", "disk", "-config", cfg}, env()).code, 0);
    json j = json::parse(slurp(cfg));
    // Only the name in the settings changes. The real bucket stays as it is, and s3rver was
    // started without one of this name.
    j["bucket"]["bucket"] = "no-such-bucket";
    std::ofstream(cfg) << j.dump(2);
    Outcome r = runPiped({"-verify", "-only", "disk", "-config", cfg}, env());
    EXPECT_EQ(r.code, 1) << r.out;
    // The word must be missing from the whole output, which shows that the mail stage did not even
    // print its heading.
    EXPECT_EQ(r.out.find("Почта"), std::string::npos) << r.out;
    EXPECT_EQ(matching(r.out, "  бакет: не получилось: список зеркала: .+"), 1) << r.out;
    // The failed bucket does not stop the folder's check: its three files are still compared and
    // found equal.
    EXPECT_EQ(matching(r.out, "  папка: всего 3 файлов, .+; совпадает с Яндексом: 3; проверено за .+"), 1) << r.out;
    EXPECT_TRUE(r.out.ends_with("\nПроверка завершена с ошибками — см. выше.\n")) << r.out;
}

}  // namespace

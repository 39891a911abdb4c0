// The WebDAV source against real servers the suite starts on loopback: Apache httpd with
// mod_dav and `rclone serve webdav`, both with basic authentication over a generated tree.
// Whatever the source lists and reads is checked against the file system.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "core/thread.h"
#include "fakes/cut_proxy.h"
#include "peers/webdav_servers.h"
#include "peers/webdav_tree.h"
#include "yadisk/webdav.h"

namespace sw::yadisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using peers::WebdavKind;
using peers::WebdavServer;

constexpr const char* user = "user@yandex.ru";
constexpr const char* pass = "app password 1";

// Runs every test once for each kind of server, and each run gets a tree, a server and a transport
// of its own, so no test sees what another left behind.
class WebdavPeer : public ::testing::TestWithParam<WebdavKind> {
protected:
    void SetUp() override {
        // The tree has to be there before the server is started on it. If the start fails, the
        // ASSERT in SetUp keeps the test's body from running with an empty server_.
        testing::makeTestTree(tree_.path(), 2000);
        auto s = WebdavServer::start(GetParam(), tree_.path(), user, pass);
        ASSERT_TRUE(s) << s.error().message();
        server_ = std::move(*s);
        transport_ = net::Transport::make({.connectTimeout = 5s, .responseHeaderTimeout = 60s, .maxIdlePerHost = 16});
    }

    WebDAV source(std::string password = pass) const {
        WebDAV src(server_->base(), user, std::move(password), net::Client(transport_));
        // The clock is not replaced here, so retries really wait: at 1 ms the four pauses add up
        // to 1 + 4 + 9 + 16 = 30 ms.
        src.RetryDelay = 1ms;
        return src;
    }

    // The files below folder rel of the tree, keyed as the source keys them.
    std::map<std::string, mirror::Object> expected(const std::string& rel = "") const {
        std::map<std::string, mirror::Object> out;
        auto root = rel.empty() ? tree_.path() : tree_.path() / fs::path(rel);
        for (auto& o : testing::filesOf(root)) {
            // filesOf names the files relative to the folder it was given, while the source's keys
            // start at the root of the disk. So rel goes back in front, both in the map's key and
            // in the object.
            auto key = rel.empty() ? o.Key : rel + "/" + o.Key;
            out[key] = o;
            out[key].Key = key;
        }
        return out;
    }

    // Members are destroyed in reverse order, so the server, declared after the tree, goes away
    // before the folder it serves.
    testing::TreeDir tree_;
    std::unique_ptr<WebdavServer> server_;
    std::shared_ptr<net::Transport> transport_;
};

TEST_P(WebdavPeer, ListsAndReadsTheWholeTreeAsTheFileSystemHasIt) {
    auto src = source();
    int calls = 0, lastDirs = 0, lastFiles = 0;
    src.Progress = [&](int dirs, int files) {
        ++calls;
        EXPECT_GE(dirs, lastDirs);
        EXPECT_GE(files, lastFiles);
        lastDirs = dirs;
        lastFiles = files;
    };
    auto got = src.List("");
    ASSERT_TRUE(got) << got.error().message() << "\n" << server_->log();

    auto want = expected();
    std::map<std::string, mirror::Object> listed;
    // emplace reports a key that is already there; plain assignment into the map would hide a file
    // listed twice.
    for (auto& o : *got) EXPECT_TRUE(listed.emplace(o.key(), o.object()).second) << "listed twice: " << o.key();
    std::vector<std::string> wantKeys, gotKeys;
    for (auto& [k, _] : want) wantKeys.push_back(k);
    for (auto& [k, _] : listed) gotKeys.push_back(k);
    // Both maps are sorted, so the order of the listing does not matter. It is an ASSERT because
    // the lookups below use [], which would quietly add an empty object for a key that is not
    // there.
    ASSERT_EQ(gotKeys, wantKeys);
    for (auto& [k, o] : want) {
        EXPECT_EQ(listed[k].Size, o.Size) << k;
        EXPECT_EQ(listed[k].LastModified, o.LastModified) << k;
        EXPECT_FALSE(listed[k].ETag.empty()) << k;
        EXPECT_FALSE(listed[k].ETag.str().starts_with('"') || listed[k].ETag.str().ends_with('"')) << k;
    }
    // Starts at one for the root, which the iterator does not yield. Progress is called once for
    // each folder, empty ones included, so the calls must come to the same number.
    int folders = 1;
    for (auto& e : fs::recursive_directory_iterator(tree_.path())) folders += e.is_directory();
    EXPECT_EQ(calls, folders);
    EXPECT_EQ(lastDirs, folders);
    EXPECT_EQ(lastFiles, int(want.size()));

    // Every file read back, by several tasks at once as the copy does.
    std::vector<const mirror::Object*> todo;
    // The pointers lead into want, which must not change while the readers are at work.
    for (auto& [k, o] : want) todo.push_back(&o);
    std::atomic<size_t> next{0};
    std::mutex mu;
    std::vector<std::string> faults;  // guarded by mu
    auto reader = [&] {
        // The atomic counter gives each index to one reader only, and a reader stops when it draws
        // one past the end.
        for (size_t i; (i = next++) < todo.size();) {
            const auto& o = *todo[i];
            std::string fault;
            auto opened = src.Open(o.Key);
            if (!opened) {
                fault = opened.error().message();
            } else {
                auto body = readAll(*opened->Body);
                // Closed before the outcome is looked at, so that the body is closed even when
                // reading it failed; the chain below then keeps the first fault found.
                auto closed = opened->Body->close();
                if (!body)
                    fault = body.error().message();
                else if (!closed)
                    fault = closed.error().message();
                else if (opened->Size != o.Size)
                    fault = fmt::format("size {} instead of {}", opened->Size, o.Size);
                else if (*body != testing::contentOf(tree_.path() / fs::path(o.Key)))
                    fault = "other bytes";
                else if (o.Key == "Документы/Отчёт за 2026 год.txt" && !opened->ContentType.starts_with("text/plain"))
                    fault = "content type " + opened->ContentType;
            }
            if (!fault.empty()) {
                std::lock_guard lk(mu);
                faults.push_back(o.Key + ": " + fault);
            }
        }
    };
    {
        // The block ends before faults is read without its lock, so the check relies on the
        // threads being joined when the vector is destroyed.
        std::vector<sw::Thread> readers;
        for (int i = 0; i < 8; ++i) readers.emplace_back(reader);
    }
    EXPECT_THAT(faults, ::testing::IsEmpty());
}

TEST_P(WebdavPeer, APrefixWithSlashesWalksTheSameFolder) {
    auto src = source();
    // The empty folder expects no files at all: its listing must succeed with nothing in it and
    // not fail.
    for (std::string folder : {"Документы", "deep", "deep/1/2", "Фото 😀", "empty folder", "many/папка 07"}) {
        auto want = expected(folder);
        for (std::string prefix : {folder, "/" + folder, folder + "/", "/" + folder + "/", "//" + folder + "//"}) {
            auto got = src.List(prefix);
            ASSERT_TRUE(got) << prefix << ": " << got.error().message();
            std::map<std::string, mirror::Object> listed;
            for (auto& o : *got) listed[std::string(o.key())] = o.object();
            // Equal sizes, together with every wanted key being found below, mean that the two
            // sets of keys are the same.
            ASSERT_EQ(listed.size(), want.size()) << prefix;
            for (auto& [k, o] : want) {
                ASSERT_TRUE(listed.count(k)) << prefix << ": " << k;
                EXPECT_EQ(listed[k].Size, o.Size) << k;
                EXPECT_EQ(listed[k].LastModified, o.LastModified) << k;
            }
        }
    }
}

TEST_P(WebdavPeer, RefusalsComeBackWithTheServersCode) {
    auto wrong = source("not the password");
    auto listed = wrong.List("");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), "Яндекс Диск: список /: код 401");
    auto read = wrong.Open("a b.txt");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "Яндекс Диск: чтение a b.txt: код 401");
    // Besides the text, both ways in must give the error kind for a refused sign-in, so that
    // callers need not read the message.
    EXPECT_TRUE(listed.error().is(errSignInRefused()));
    EXPECT_TRUE(read.error().is(errSignInRefused()));

    auto src = source();
    auto missing = src.List("/нет такой папки/");
    ASSERT_FALSE(missing);
    // The message repeats the prefix just as the caller wrote it, slashes included, although the
    // walk itself ignores them.
    EXPECT_EQ(missing.error().message(), "Яндекс Диск: список /нет такой папки/: код 404");
    auto gone = src.Open("Документы/нет.txt");
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().message(), "Яндекс Диск: чтение Документы/нет.txt: код 404");
}

// A proxy in front of the server cuts the reply off after some bytes; the download asks for the
// rest from there (both servers answer Range) and hands out the whole file, having read it from
// the server only once, but for what the transport dropped at each cut.
TEST_P(WebdavPeer, ACutDownloadGoesOnWhereItBroke) {
    const std::string key = "Фото 😀/big.bin";
    const std::string content = testing::contentOf(tree_.path() / fs::path(key));
    const int64_t size = int64_t(content.size());
    // Allowed per connection: 65,536 + 1,024 = 66,560 bytes. With one cut there are two
    // connections, so the total may go over the file's size by 133,120.
    constexpr int64_t slack = (64 << 10) + 1024;  // a cut's dropped bytes and a reply's headers
    struct Case {
        std::string name;
        // The proxy uses one entry for each connection in turn and lets the one after the last run
        // to its end, hence the cuts plus one connections expected below. Three cuts at a fifth
        // bring at most three fifths of the file, and the fourth connection has to bring the
        // remainder.
        std::vector<int64_t> cuts;  // server bytes per connection before it is cut
    } cases[] = {
        {"cut at 60 %", {size * 6 / 10}},
        {"cut three times", {size / 5, size / 5, size / 5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fakes::CutProxy proxy(server_->port(), c.cuts);
        ASSERT_NE(proxy.port(), 0);
        WebDAV src(proxy.base(), user, pass, net::Client(transport_));
        src.RetryDelay = 1ms;
        auto opened = src.Open(key);
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->Size, size);
        auto body = readAll(*opened->Body);
        ASSERT_TRUE(body) << body.error().message() << "\n" << server_->log();
        EXPECT_TRUE(*body == content);
        EXPECT_TRUE(opened->Body->close());
        EXPECT_EQ(proxy.connections(), int(c.cuts.size()) + 1);
        // This is what tells going on from starting over: a download begun again after a cut at 60
        // % would draw about 1.6 times the file from the server.
        EXPECT_LE(proxy.fromServer(), size + int64_t(c.cuts.size() + 1) * slack);
    }
}

// GoogleTest puts the returned text into the test's name, so it must be unique for each kind and
// hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, WebdavPeer, ::testing::Values(WebdavKind::apache, WebdavKind::rclone),
                         [](const auto& info) { return std::string(peers::kindName(info.param)); });

}  // namespace
}  // namespace sw::yadisk

// The real peers a window talks to and the built program started as a user starts it, for
// tests that drive the window over HTTP or through a browser.
//
// WindowPeers starts, once per test program, a private Dovecot (one user, an inbox of three
// messages, XOAUTH2 checked by the OAuth fake), s3rver over TLS with the buckets asked for, the
// scripted Disk REST API with its storage node (a small tree of files), the scripted
// login-information service and the scripted OAuth sign-in page. All of them know one Yandex
// account: login, mailPassword, token. WindowProgram starts the built `stashwell` with no
// arguments in a home folder of the test's, pointed at those peers; WindowSession speaks to
// its window as the page does.
//
//   static std::unique_ptr<WindowPeers> peers = ...WindowPeers::start({"copy"});
//   Home home;
//   WindowProgram program(*peers, home.dir);
//   WindowSession page(program.port());
//   ASSERT_TRUE(page.open(program.address().value()));
//   auto state = page.get("/api/state");
//   ...
//   EXPECT_EQ(peers->mailOf(peers->bucketContents("copy")), peers->mail);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/settings.h"
#include "core/error.h"
#include "fakes/disk_rest_fake.h"
#include "fakes/login_info_fake.h"
#include "fakes/oauth_fake.h"
#include "peers/dovecot.h"
#include "s3/support.h"

namespace sw::app::testing {

namespace fs = std::filesystem;
using Contents = std::map<std::string, std::string>;  // key or path -> bytes

class WindowPeers {
public:
    // The account every fake knows: the login the login service reports (also the mail
    // server's user), the mail application password, and the token the OAuth page hands out
    // (it opens the Disk and, through XOAUTH2, the mailbox).
    static constexpr const char* login = "anna@yandex.ru";
    static constexpr const char* mailPassword = "mail-app-pass-1";
    static constexpr const char* token = "oauth-token-5";
    // s3rver's keys.
    static constexpr const char* access = "S3RVER";
    static constexpr const char* secret = "S3RVER";
    // s3rver's second key pair, whose secret differs from its access key: a test can look for
    // the secret in what the program shows without finding the access key there.
    static constexpr const char* access2 = "S3RVER2";
    static constexpr const char* secret2 = "s3rver2-secret-5d8e1c";

    // Starts every peer; the error says which one did not start.
    static Result<std::unique_ptr<WindowPeers>> start(std::vector<std::string> buckets);
    ~WindowPeers();
    WindowPeers(const WindowPeers&) = delete;
    WindowPeers& operator=(const WindowPeers&) = delete;

    std::vector<std::string> mail;  // the inbox messages, sorted
    Contents disk;                  // Disk path ("Фото/море.jpg") -> bytes

    // The variables that point the program at the peers: STASHWELL_IMAP, _DISK_API, _WEBDAV
    // (nothing listens there), _OAUTH, _LOGIN_INFO, and SSL_CERT_FILE with the test CAs.
    std::vector<std::string> environment() const;
    // The bucket endpoint, "127.0.0.1:<port>"; it matches none of the window's presets.
    std::string bucketEndpoint() const;

    // Settings of an account signed in with the token (mail and Disk both on), copying into
    // bucket when it is not empty and into folder when it is not empty.
    config signedIn(const std::string& bucket, const fs::path& folder) const;

    // What a copy left: every object of the bucket, every finished file below a folder (the
    // folder store's temporary files counted apart).
    Contents bucketContents(const std::string& bucket) const;
    static Contents folderContents(const fs::path& root, int* temporary = nullptr);
    // The expected Disk part of a copy: "disk/<login>/<path>" -> bytes.
    Contents diskKeys() const;
    // The messages a copy holds under "mail/<login>/INBOX/", sorted; the Disk part of a copy.
    static std::vector<std::string> mailOf(const Contents& c);
    static Contents diskOf(const Contents& c);
    // "" when got equals want, else the keys missing, unexpected and with other bytes (the bytes
    // are never printed: they are binary).
    static std::string differences(const Contents& got, const Contents& want);

    // The storage node: while held, every download waits (up to two minutes) until released,
    // so a copy stays running; paced, the n-th download from then on waits n × step, so a
    // copy's progress moves in visible steps. Both off at first.
    void holdDownloads(bool held);
    void paceDownloads(std::chrono::milliseconds step);
    // Every download from then on sends its bytes at this rate (0: as fast as it can), so a
    // copy of many files runs for a long time with its progress moving.
    void throttleDownloads(int64_t bytesPerSecond);
    // A further file on the Disk, listed from the next listing on. Only while nothing reads
    // the Disk.
    void addDiskFile(const std::string& path, std::string content);
    // A file of the Disk changed: new content (and size) under the same path and address.
    void changeDiskFile(const std::string& path, std::string content);

    peers::Dovecot& dovecot() { return *dovecot_; }
    fakes::DiskRestFake& rest() { return *rest_; }  // its figures may change between requests
    fakes::ScriptedServer& node() { return *node_; }
    fakes::LoginInfoFake& loginInfo() { return *info_; }
    fakes::OAuthFake& oauth() { return *oauth_; }
    s3::testing::S3rver& s3() { return *s3_; }

private:
    WindowPeers() = default;
    void serveDownload(const std::string& path, httplib::Response& res);

    std::unique_ptr<s3::testing::S3rver> s3_;
    std::unique_ptr<fakes::OAuthFake> oauth_;
    std::unique_ptr<peers::Dovecot> dovecot_;
    std::unique_ptr<fakes::ScriptedServer> node_;
    std::unique_ptr<fakes::DiskRestFake> rest_;
    std::unique_ptr<fakes::LoginInfoFake> info_;
    std::unique_ptr<s3::testing::TempDir> roots_;
    std::mutex mu_;  // guards byNode_, held_, stepMs_, paced_, rate_
    std::condition_variable cv_;
    std::map<std::string, std::string> byNode_;  // node path -> bytes
    bool held_ = false;
    long stepMs_ = 0;
    long paced_ = 0;  // downloads since the pace was set
    int64_t rate_ = 0;
};

// The built program started with no arguments: HOME the given folder, STASHWELL_NO_BROWSER,
// STASHWELL_PORT a free port (or the one given, to start it again on the same address), the
// peers' variables, and PATH /usr/bin:/bin behind an optional folder of stand-in tools (a
// zenity as folder chooser, say). Its output goes to a file in the home folder. Killed with
// the object when still running.
class WindowProgram {
public:
    struct Options {
        int port = 0;                    // 0: a free one
        fs::path pathFirst{};            // put before /usr/bin:/bin on PATH
        std::vector<std::string> env{};  // further NAME=value entries, these win
    };
    WindowProgram(const WindowPeers& peers, fs::path home, Options opt);
    WindowProgram(const WindowPeers& peers, fs::path home) : WindowProgram(peers, std::move(home), Options{}) {}
    ~WindowProgram();
    WindowProgram(const WindowProgram&) = delete;
    WindowProgram& operator=(const WindowProgram&) = delete;

    int port() const { return port_; }
    pid_t pid() const { return pid_; }
    // The page address this start wrote to its window file ("http://localhost:<port>/?k=<key>"),
    // waited for with a hang guard.
    Result<std::string> address();
    // The exit code once the program has ended by itself; -1 when it does not end in time.
    int wait();
    // True while the program runs; once it has ended, wait() gives its code at once.
    bool running();
    // What the program printed (standard output and error).
    std::string output() const;

private:
    fs::path home_, out_;
    std::string before_;  // the window file's text before this start
    int port_ = 0;
    pid_t pid_ = -1;
    int code_ = -1;
};

// The window's HTTP interface spoken as the page speaks it: the cookie of the page address,
// the loopback Host, JSON bodies with X-Stashwell.
class WindowSession {
public:
    struct Reply {
        int status = 0;  // 0: no answer
        std::string body;
        std::string headers;  // "Name: value\n" for each header of the reply
    };
    explicit WindowSession(int port) : port_(port) {}
    // Opens the page address and keeps the session cookie it sets.
    Status open(const std::string& address);
    Reply get(const std::string& path) const;
    Reply post(const std::string& path, const std::string& json) const;
    const std::string& cookie() const { return cookie_; }

private:
    int port_;
    std::string cookie_;
};

// Waits, as a hang guard and never as a time budget, until ready() is true; false when it
// never was.
bool eventually(const std::function<bool()>& ready, std::chrono::seconds guard = std::chrono::seconds(60));

}  // namespace sw::app::testing

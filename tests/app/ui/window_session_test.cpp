// A whole window session of the built program against the real peers, spoken as the page
// speaks it: sign-in, bucket, folder, a copy to its end, a copy stopped halfway and the one
// after it; then no secret of the session may appear in anything the program showed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "home.h"
#include "support/peer_missing.h"
#include "window_peers.h"

namespace sw::app::testing {
namespace {

using json = nlohmann::json;

// Every reply of the session, kept for the secret search at the end.
class Page {
public:
    explicit Page(int port) : session_(port) {}
    Status open(const std::string& address) { return session_.open(address); }
    WindowSession::Reply post(const std::string& path, const json& body) {
        return keep(session_.post(path, body.dump()));
    }
    json state() { return json::parse(keep(session_.get("/api/state")).body, nullptr, false); }
    json account() { return state()["accounts"][0]; }
    // Polls the state, as the page does, until the account's copy has ended.
    json finished() {
        json job;
        const bool ended = eventually(
            [&] {
                job = account()["job"];
                return job.is_object() && !job["running"].get<bool>();
            },
            std::chrono::seconds(180));
        EXPECT_TRUE(ended) << job.dump();
        return job;
    }
    const std::string& transcript() const { return transcript_; }

private:
    WindowSession::Reply keep(WindowSession::Reply r) {
        transcript_ += std::to_string(r.status) + "\n" + r.headers + "\n" + r.body + "\n";
        return r;
    }
    WindowSession session_;
    std::string transcript_;
};

const json* diskPart(const json& job) {
    if (!job.is_object() || !job["parts"].is_array()) return nullptr;
    for (const auto& p : job["parts"])
        if (p["title"] == "Диск") return &p;
    return nullptr;
}

TEST(WindowSession, CopiesStopsAndCopiesAgainWithoutShowingASecret) {
    auto started = WindowPeers::start({"copy"});
    if (!started) SW_PEER_MISSING("test peers unavailable: " + started.error().message());
    WindowPeers& peers = **started;
    Home home;
    const fs::path folder = home.dir / "Backup";
    fs::create_directory(folder);
    WindowProgram program(peers, home.dir);
    auto address = program.address();
    ASSERT_TRUE(address) << address.error().message();
    Page page(program.port());
    ASSERT_TRUE(page.open(*address));
    const std::string id = "stashwell";
    const std::string wrongToken = "oauth-token-wrong-31", wrongPassword = "mail-pass-wrong-62",
                      wrongSecret = "s3rver2-secret-wrong-93";

    // Refusals name what failed, never the secret that was tried.
    EXPECT_EQ(page.post("/api/oauth", {{"id", id}, {"token", wrongToken}}).status, 400);
    ASSERT_EQ(page.post("/api/oauth", {{"id", id}, {"token", WindowPeers::token}}).status, 200);
    EXPECT_EQ(page.post("/api/mail-password", {{"id", id}, {"password", wrongPassword}}).status, 400);
    auto mail = page.post("/api/mail-password", {{"id", id}, {"password", WindowPeers::mailPassword}});
    ASSERT_EQ(mail.status, 200) << mail.body;
    json bucket = {{"id", id},
                   {"endpoint", peers.bucketEndpoint()},
                   {"region", "us-east-1"},
                   {"name", "copy"},
                   {"access", "NOSUCHKEY"},
                   {"secret", wrongSecret},
                   {"addressing", "path"}};
    EXPECT_EQ(page.post("/api/bucket", bucket).status, 400);
    bucket["access"] = WindowPeers::access2;
    bucket["secret"] = WindowPeers::secret2;
    auto set = page.post("/api/bucket", bucket);
    ASSERT_EQ(set.status, 200) << set.body;
    ASSERT_EQ(page.post("/api/local", {{"id", id}, {"path", folder.string()}}).status, 200);
    ASSERT_EQ(page.post("/api/targets", {{"id", id}, {"useBucket", true}, {"useLocal", true}}).status, 200);
    json a = page.account();
    EXPECT_EQ(a["login"], WindowPeers::login);
    EXPECT_EQ(a["ready"], true);

    // A copy to its end, read back from both destinations.
    ASSERT_EQ(page.post("/api/start", {{"id", id}}).status, 200);
    json job = page.finished();
    EXPECT_EQ(job["ok"], true) << job.dump();
    Contents inBucket = peers.bucketContents("copy"), inFolder = WindowPeers::folderContents(folder);
    EXPECT_EQ(WindowPeers::mailOf(inBucket), peers.mail);
    EXPECT_EQ(WindowPeers::diskOf(inBucket), peers.diskKeys());
    EXPECT_EQ(WindowPeers::mailOf(inFolder), peers.mail);
    EXPECT_EQ(WindowPeers::diskOf(inFolder), peers.diskKeys());

    // More files than the Disk stage reads at once, each download slower than the last: the
    // stop comes while most are still to be read.
    for (int i = 0; i < 60; ++i)
        peers.addDiskFile("Новое/файл " + std::to_string(i) + ".txt", std::string(1000 + i, 'a' + i % 26));
    peers.paceDownloads(std::chrono::milliseconds(40));
    ASSERT_EQ(page.post("/api/start", {{"id", id}}).status, 200);
    ASSERT_TRUE(eventually([&] {
        const json running = page.account()["job"];
        const json* disk = diskPart(running);
        return disk != nullptr && (*disk)["done"].get<int64_t>() > 0;
    }));
    ASSERT_EQ(page.post("/api/stop", {{"id", id}}).status, 200);
    job = page.finished();
    EXPECT_EQ(job["ok"], false);
    peers.paceDownloads(std::chrono::milliseconds(0));
    const Contents want = peers.diskKeys();
    for (const Contents& got : {WindowPeers::diskOf(peers.bucketContents("copy")),
                                WindowPeers::diskOf(WindowPeers::folderContents(folder))}) {
        EXPECT_LT(got.size(), want.size());
        for (const auto& [key, bytes] : got) EXPECT_EQ(bytes, want.at(key)) << key;  // only whole files
    }

    // The next copy completes what the stopped one left.
    ASSERT_EQ(page.post("/api/start", {{"id", id}}).status, 200);
    job = page.finished();
    EXPECT_EQ(job["ok"], true) << job.dump();
    int temporary = 0;
    inFolder = WindowPeers::folderContents(folder, &temporary);
    EXPECT_EQ(WindowPeers::diskOf(peers.bucketContents("copy")), want);
    EXPECT_EQ(WindowPeers::diskOf(inFolder), want);
    EXPECT_EQ(WindowPeers::mailOf(inFolder), peers.mail);

    EXPECT_EQ(page.post("/api/quit", json::object()).status, 200);
    EXPECT_EQ(program.wait(), 0) << program.output();

    // Secrets stay in the settings file, which only its owner may read.
    struct stat st {};
    ASSERT_EQ(::stat((home.dir / ".stashwell.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    const std::string shown = page.transcript() + program.output();
    for (const std::string& secret : {std::string(WindowPeers::token), std::string(WindowPeers::mailPassword),
                                      std::string(WindowPeers::secret2), wrongToken, wrongPassword, wrongSecret}) {
        EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
    }
    // The search looked at the real thing: the view the page got, the login in it.
    EXPECT_NE(shown.find(WindowPeers::login), std::string::npos);
    EXPECT_NE(shown.find(WindowPeers::access2), std::string::npos);
}

}  // namespace
}  // namespace sw::app::testing

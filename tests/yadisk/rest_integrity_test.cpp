// Disk files that are not what the listing says, copied by the engine from the scripted Disk API
// into a real folder and s3rver at once: a body whose bytes differ from the listed MD5 and a
// download cut short land in neither destination, leave nothing half written, are errors of the
// run, and the next run, with good bytes, copies them.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "localfs/dir.h"
#include "mirror/sync.h"
#include "s3/provider.h"
#include "s3/support.h"
#include "support/bytes.h"
#include "yadisk/rest.h"

namespace sw::yadisk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::DiskRestFake;
using fakes::ScriptedServer;

// Every file under root, relative path to bytes.
std::map<std::string, std::string> filesUnder(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
        if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = sw::testing::slurp(e.path());
    }
    return out;
}

TEST(RestIntegrity, ABodyThatIsNotTheListedFileBecomesNoCopy) {
    const std::string good = sw::testing::pattern(70'000, 1);
    const std::string photo = sw::testing::pattern(300'000, 2);
    const std::string doc = sw::testing::pattern(150'000, 3);
    std::string damaged = photo;
    damaged[123'456] ^= 0x01;

    DiskRestFake fake;
    ScriptedServer node;
    const std::map<std::string, std::string> listed = {{"good.bin", good}, {"photo.jpg", photo}, {"doc.pdf", doc}};
    for (const auto& [name, bytes] : listed) {
        fake.files.push_back({"disk:/" + name, int64_t(bytes.size()), hexLower(md5(bytes))});
        fake.links["disk:/" + name] = node.base() + "/" + name;
    }
    // First run: the photo's bytes differ from its MD5 by one bit; the document is cut off.
    std::map<std::string, ScriptedServer::Handler> serving = {
        {"/good.bin", ScriptedServer::serve(good)},
        {"/photo.jpg", ScriptedServer::serve(damaged)},
        {"/doc.pdf", ScriptedServer::cutAfter(doc, 40'000)},
    };
    std::mutex mu;
    node.setHandler([&](const httplib::Request& req, httplib::Response& res) {
        ScriptedServer::Handler h;
        {
            std::lock_guard lock(mu);
            h = serving.at(req.path);
        }
        h(req, res);
    });

    REST src(fake.token, fake.base());
    src.Idle = 10s;
    src.FirstByte = 10s;

    s3::testing::TempDir folder;
    auto dir = localfs::New(folder.path().string());
    ASSERT_TRUE(dir) << dir.error().message();
    s3::testing::S3rver server({"copy"});
    s3::Provider bucket;
    bucket.Name = "бакет";
    bucket.Endpoint = "127.0.0.1:" + std::to_string(server.port());
    bucket.Region = "us-east-1";
    bucket.Bucket = "copy";
    bucket.Access = "S3RVER";
    bucket.Secret = "S3RVER";

    std::vector<mirror::Dest*> dests{&*dir, &bucket};
    mirror::Options opts;
    opts.Workers = 3;
    auto first = mirror::SyncAll(src, dests, {}, opts);
    ASSERT_FALSE(first.sourceError) << first.sourceError->message();
    const std::string photoErr = "photo.jpg: содержимое не совпало с контрольной суммой источника (MD5 " +
                                 hexLower(md5(damaged)) + " вместо " + hexLower(md5(photo)) + ") — копия не сохранена";
    for (size_t i = 0; i < dests.size(); i++) {
        SCOPED_TRACE(i == 0 ? "папка" : "бакет");
        ASSERT_TRUE(first.results[i]);
        std::vector<std::string> errs;
        for (const auto& e : first.results[i]->Errors) errs.push_back(e.message());
        ASSERT_EQ(errs.size(), 2u);
        EXPECT_EQ(std::count(errs.begin(), errs.end(), photoErr), 1) << ::testing::PrintToString(errs);
        EXPECT_EQ(
            std::count_if(errs.begin(), errs.end(), [](const std::string& e) { return e.starts_with("doc.pdf: "); }), 1)
            << ::testing::PrintToString(errs);
        EXPECT_EQ(first.results[i]->Copied, 1);
    }
    // Nothing but the good file, in either place, and no temporary file left in the folder.
    EXPECT_EQ(filesUnder(folder.path()), (std::map<std::string, std::string>{{"good.bin", good}}));
    auto inBucket = bucket.List("");
    ASSERT_TRUE(inBucket) << inBucket.error().message();
    ASSERT_EQ(inBucket->size(), 1u);
    EXPECT_EQ((*inBucket)[0].key(), "good.bin");

    {
        std::lock_guard lock(mu);
        serving["/photo.jpg"] = ScriptedServer::serve(photo);
        serving["/doc.pdf"] = ScriptedServer::serve(doc);
    }
    auto second = mirror::SyncAll(src, dests, {}, opts);
    for (size_t i = 0; i < dests.size(); i++) {
        ASSERT_TRUE(second.results[i]);
        EXPECT_TRUE(second.results[i]->Errors.empty()) << second.results[i]->Errors.front().message();
        EXPECT_EQ(second.results[i]->Copied, 2);
    }
    EXPECT_EQ(filesUnder(folder.path()), listed);
    for (const auto& [name, bytes] : listed) {
        auto got = bucket.Get(name);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == bytes) << name;
    }
}

}  // namespace
}  // namespace sw::yadisk

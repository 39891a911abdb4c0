// Disk files that are not what the listing says, copied by the engine from the scripted Disk API
// into a real folder and s3rver at once: a body whose bytes differ from the listed MD5 (also when
// only the rest asked for after a cut differs) and a download cut short for good land in neither
// destination, leave nothing half written, are errors of the run, and the next run, with good
// bytes, copies them. A download cut short whose rest follows is copied whole, proven as one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "localfs/dir.h"
#include "mirror/sync.h"
#include "s3/provider.h"
#include "s3/s3rver_bucket.h"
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
    const std::string video = sw::testing::pattern(2'000'000, 4);
    const std::string scan = sw::testing::pattern(1'500'000, 5);
    std::string damaged = photo;
    damaged[123'456] ^= 0x01;
    std::string damagedScan = scan;
    damagedScan[1'400'000] ^= 0x01;

    DiskRestFake fake;
    ScriptedServer node;
    const std::map<std::string, std::string> listed = {
        {"good.bin", good}, {"photo.jpg", photo}, {"doc.pdf", doc}, {"video.mp4", video}, {"scan.tif", scan}};
    for (const auto& [name, bytes] : listed) {
        fake.files.push_back({"disk:/" + name, int64_t(bytes.size()), hexLower(md5(bytes))});
        fake.links["disk:/" + name] = node.base() + "/" + name;
    }
    // First run: the photo's bytes differ from its MD5 by one bit; the document is cut off and
    // its node gives nothing more; the video is cut off and its rest follows; the scan's rest
    // differs from its MD5 by one bit.
    auto ranged = [](const std::string& bytes, std::vector<int64_t> cuts) {
        return ScriptedServer::ranged(
            {.size = int64_t(bytes.size()), .bytes = ScriptedServer::bytesOf(bytes), .cuts = std::move(cuts)});
    };
    std::map<std::string, ScriptedServer::Handler> serving = {
        {"/good.bin", ScriptedServer::serve(good)},
        {"/photo.jpg", ScriptedServer::serve(damaged)},
        {"/doc.pdf", ranged(doc, {40'000, 0})},
        {"/video.mp4", ranged(video, {1'200'000})},
        {"/scan.tif", ScriptedServer::sequence({ranged(scan, {600'000}), ranged(damagedScan, {})})},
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
    s3::Provider bucket = s3::testing::s3rverBucket(server, "copy");

    std::vector<mirror::Dest*> dests{&*dir, &bucket};
    mirror::Options opts;
    opts.Workers = 3;
    auto first = mirror::SyncAll(src, dests, {}, opts);
    ASSERT_FALSE(first.sourceError) << first.sourceError->message();
    const std::string photoErr = "photo.jpg: содержимое не совпало с контрольной суммой источника (MD5 " +
                                 hexLower(md5(damaged)) + " вместо " + hexLower(md5(photo)) + ") — копия не сохранена";
    const std::string scanErr = "scan.tif: содержимое не совпало с контрольной суммой источника (MD5 " +
                                hexLower(md5(damagedScan)) + " вместо " + hexLower(md5(scan)) +
                                ") — копия не сохранена";
    for (size_t i = 0; i < dests.size(); i++) {
        SCOPED_TRACE(i == 0 ? "папка" : "бакет");
        ASSERT_TRUE(first.results[i]);
        std::vector<std::string> errs;
        for (const auto& e : first.results[i]->Errors) errs.push_back(e.message());
        ASSERT_EQ(errs.size(), 3u);
        EXPECT_EQ(std::count(errs.begin(), errs.end(), photoErr), 1) << ::testing::PrintToString(errs);
        EXPECT_EQ(std::count(errs.begin(), errs.end(), scanErr), 1) << ::testing::PrintToString(errs);
        EXPECT_EQ(
            std::count_if(errs.begin(), errs.end(), [](const std::string& e) { return e.starts_with("doc.pdf: "); }), 1)
            << ::testing::PrintToString(errs);
        EXPECT_EQ(first.results[i]->Copied, 2);
    }
    // Nothing but the good file and the resumed video, in either place, and no temporary file
    // left in the folder.
    const std::map<std::string, std::string> whole = {{"good.bin", good}, {"video.mp4", video}};
    EXPECT_EQ(filesUnder(folder.path()), whole);
    auto inBucket = bucket.List("");
    ASSERT_TRUE(inBucket) << inBucket.error().message();
    ASSERT_EQ(inBucket->size(), 2u);
    for (const auto& [name, bytes] : whole) {
        auto got = bucket.Get(name);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_TRUE(*got == bytes) << name;
    }

    {
        std::lock_guard lock(mu);
        serving["/photo.jpg"] = ScriptedServer::serve(photo);
        serving["/doc.pdf"] = ScriptedServer::serve(doc);
        serving["/scan.tif"] = ScriptedServer::serve(scan);
    }
    auto second = mirror::SyncAll(src, dests, {}, opts);
    for (size_t i = 0; i < dests.size(); i++) {
        ASSERT_TRUE(second.results[i]);
        EXPECT_TRUE(second.results[i]->Errors.empty()) << second.results[i]->Errors.front().message();
        EXPECT_EQ(second.results[i]->Copied, 3);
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

/*
 * Checks how one settings record becomes the objects a copy run works with: a bucket client, a
 * list of destinations and a reader for the Disk. Each test starts from the record sample()
 * returns, changes only the fields it is about, and compares what comes back. Where the result is
 * held through a base pointer, a dynamic_cast shows which concrete type was built and with which
 * settings. The Disk test also sets two environment variables, which must be in place before its
 * readers are created.
 */
#include "app/sources.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "localfs/dir.h"
#include "s3/support.h"
#include "yadisk/webdav.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;

// A bucket on VK Cloud and a Disk read with its application password.
config sample() {
    config c;
    // The values are positional, so they depend on the order of the bucket's fields. The Cyrillic
    // name and the quotes in the secret let the Provider test show that both pass through
    // unchanged.
    c.Bucket = {"https://hb.ru-msk.vkcs.cloud/", "ru-msk", "копии", "AK", "SK \"q\"", "path", false};
    c.Login = "ivan";
    c.Disk.Enabled = true;
    c.Disk.Password = "disk-pass";
    return c;
}

TEST(Sources, Provider) {
    struct Case {
        std::string endpoint, want;
    };
    for (const Case& c :
         {Case{"https://host/", "host"}, Case{"https://host:9000", "host:9000"}, Case{"http://host/", "http://host"},
          Case{"host//", "host/"}, Case{"", ""}, Case{"HTTPS://host", "HTTPS://host"}}) {
        config cfg = sample();
        cfg.Bucket.Endpoint = c.endpoint;
        EXPECT_EQ(provider(cfg).Endpoint, c.want) << c.endpoint;
    }
    config cfg = sample();
    s3::Provider p = provider(cfg);
    EXPECT_EQ(p.Name, "бакет");
    EXPECT_EQ(p.Region, "ru-msk");
    EXPECT_EQ(p.Bucket, "копии");
    EXPECT_EQ(p.Access, "AK");
    EXPECT_EQ(p.Secret, "SK \"q\"");
    EXPECT_FALSE(p.VHost);
    // Only the exact word "vhost" switches the flag on; "Vhost" and an empty value leave it off.
    for (const char* a : {"vhost", "Vhost", "path", ""}) {
        cfg.Bucket.Addressing = a;
        EXPECT_EQ(provider(cfg).VHost, std::string(a) == "vhost") << a;
    }
}

TEST(Sources, Dests) {
    s3::testing::TempDir tmp;
    const std::string folder = (tmp.path() / "copy").string();
    fs::create_directory(folder);
    // The parent "drive" is never created either, so the path looks like a folder on a disk that
    // is not plugged in.
    const std::string missing = (tmp.path() / "drive/copy").string();
    const std::string missingError = "папки " + missing + " нет (диск отключён?)";

    struct Case {
        const char* what;
        bool bucket;
        std::string local;  // empty: no folder chosen
        std::vector<std::string> names, wheres;
        std::string warning, error;
    };
    // A missing folder is only a warning while the bucket remains, but an error when it was the
    // sole destination. The "both" row adds a trailing slash to the folder and expects it gone
    // from the reported place.
    const Case cases[] = {
        {"bucket only", true, "", {"бакет"}, {"копии"}, "", ""},
        {"folder only", false, folder, {"папка"}, {folder}, "", ""},
        {"both", true, folder + "/", {"бакет", "папка"}, {"копии", folder}, "", ""},
        {"bucket and missing folder",
         true,
         missing,
         {"бакет"},
         {"копии"},
         "Папка для копии недоступна: " + missingError,
         ""},
        {"missing folder alone", false, missing, {}, {}, "", missingError},
        {"nothing", false, "", {}, {}, "", "не выбрано, куда копировать: укажите бакет или папку"},
    };
    for (const Case& c : cases) {
        config cfg = sample();
        cfg.Bucket.Disabled = !c.bucket;
        cfg.Local.Enabled = !c.local.empty();
        cfg.Local.Path = c.local;
        auto got = dests(cfg);
        if (!c.error.empty()) {
            ASSERT_FALSE(got) << c.what;
            EXPECT_EQ(got.error().message(), c.error) << c.what;
            // A failed result holds no list, so the checks below must not run for it.
            continue;
        }
        ASSERT_TRUE(got) << c.what << ": " << got.error().message();
        std::vector<std::string> names, wheres;
        // The comparison is ordered: the bucket comes before the folder.
        for (const dest& d : got->list) {
            names.push_back(std::string(d.name()));
            wheres.push_back(d.where);
            ASSERT_NE(d.d, nullptr);
        }
        EXPECT_EQ(names, c.names) << c.what;
        EXPECT_EQ(wheres, c.wheres) << c.what;
        EXPECT_EQ(got->warning, c.warning) << c.what;
    }

    // The destinations are the real ones: the bucket client with the record's settings, the
    // folder store at the folder's absolute path.
    config cfg = sample();
    cfg.Local = {true, folder};
    auto got = dests(cfg);
    ASSERT_TRUE(got);
    ASSERT_EQ(got->list.size(), 2u);
    EXPECT_EQ(got->list[0].kind, destKind::bucket);
    // The raw pointer is borrowed from the list and is valid only while got lives.
    auto* bucket = dynamic_cast<s3::Provider*>(got->list[0].d.get());
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->Endpoint, "hb.ru-msk.vkcs.cloud");
    EXPECT_EQ(got->list[1].kind, destKind::folder);
    auto* dir = dynamic_cast<localfs::Dir*>(got->list[1].d.get());
    ASSERT_NE(dir, nullptr);
    EXPECT_EQ(dir->Root, folder);
}

// The Disk is read through the REST API exactly when the settings hold a token, at the
// overridable service address, and its listing progress arrives as the copy run's texts.
TEST(Sources, DiskSource) {
    ::setenv("STASHWELL_DISK_API", "http://127.0.0.1:1/", 1);
    ::setenv("STASHWELL_WEBDAV", "http://127.0.0.1:2", 1);
    std::vector<std::string> texts;
    // The callback keeps a reference to texts, so texts has to outlive both readers.
    auto listing = [&texts](std::string_view t) { texts.emplace_back(t); };

    config cfg = sample();
    cfg.Disk.Token = "tok";
    diskReader rest = diskSource(cfg, listing);
    ASSERT_NE(rest.rest, nullptr);
    // The rest pointer is a second view of the object src owns, not another object; the cast
    // compares them as the same base type.
    EXPECT_EQ(rest.src.get(), static_cast<mirror::Source*>(rest.rest));
    EXPECT_EQ(rest.rest->Base, "http://127.0.0.1:1");
    EXPECT_EQ(rest.rest->Token, "tok");
    ASSERT_TRUE(rest.rest->Progress);
    // Calling the callback by hand stands in for a real listing, so no server has to answer.
    rest.rest->Progress(1000);
    EXPECT_EQ(texts, std::vector<std::string>{"читаю список файлов Диска: 1000…"});
    // The bare source for the window's checks reports nothing.
    EXPECT_FALSE(diskREST("tok")->Progress);

    texts.clear();
    // An empty token is what switches the choice to WebDAV; the password was set all along.
    cfg.Disk.Token.clear();
    diskReader dav = diskSource(cfg, listing);
    EXPECT_EQ(dav.rest, nullptr);
    auto* webdav = dynamic_cast<yadisk::WebDAV*>(dav.src.get());
    ASSERT_NE(webdav, nullptr);
    EXPECT_EQ(webdav->Base, "http://127.0.0.1:2");
    EXPECT_EQ(webdav->User, "ivan");
    EXPECT_EQ(webdav->Pass, "disk-pass");
    // Forty reports give two texts, at folders 20 and 40, with 20 * 3 = 60 and 40 * 3 = 120 files.
    for (int dirs = 1; dirs <= 40; ++dirs) webdav->Progress(dirs, dirs * 3);
    EXPECT_EQ(texts,
              (std::vector<std::string>{"обхожу Диск: папок 20, файлов 60…", "обхожу Диск: папок 40, файлов 120…"}));

    ::unsetenv("STASHWELL_DISK_API");
    ::unsetenv("STASHWELL_WEBDAV");
}

}  // namespace
}  // namespace sw::app

// The checks the setup and the window share: the bucket check against s3rver, the folder
// check on real folders, and the account look-up against the scripted login-information
// service over TLS.
#include "app/checks.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>

#include "fakes/login_info_fake.h"
#include "s3/s3rver_bucket.h"
#include "s3/support.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;

// One s3rver serves the whole suite, so an object left behind by one test is there for the next.
// The provider p is filled in anew before each test.
class BucketCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        server = std::make_unique<s3::testing::S3rver>(std::initializer_list<std::string>{"box"});
    }
    static void TearDownTestSuite() { server.reset(); }

    void SetUp() override {
        p.Name = "бакет";
        p.Endpoint = "127.0.0.1:" + std::to_string(server->port());
        p.Region = "us-east-1";
        p.Bucket = "box";
        p.Access = "S3RVER";
        p.Secret = "S3RVER";
    }

    // Reset when the suite ends, so the server is gone before static destruction begins.
    static inline std::unique_ptr<s3::testing::S3rver> server;
    s3::Provider p;
};

// A successful check returns a list of notes for the user, and an empty list means there is
// nothing to tell. Head also succeeds for a missing object and reports the 404 through status, so
// the last ASSERT catches only a request that failed altogether.
TEST_F(BucketCheck, WritesReadsBackAndRemovesTheTestObject) {
    auto s = checkBucket(p);
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->empty()) << "nothing to say of a plain bucket";
    int status = 0;
    auto left = p.Head("_stashwell-check", &status);
    ASSERT_TRUE(left);
    EXPECT_EQ(status, 404) << "the test object stayed behind";
}

// A key that may not delete protects the copy: the check passes, says so and names the probe it
// left; a versioned bucket is named as what keeps the earlier versions.
TEST(BucketCheckPeers, AKeyThatCannotDeletePasses) {
    const std::string cannotDelete =
        "Ключ не может удалять из бакета — так копию не сотрёт ничто на этом компьютере. Пробный файл "
        "_stashwell-check остался в бакете.";
    const std::string versioned =
        "В бакете включено версионирование: прежние версии изменённых файлов хранит сам бакет.";
    // Notes are compared as an ordered list: the one about deleting comes before the one about
    // versioning. Both ways of refusing a delete, by access rights and by Object Lock, must give
    // the same first note.
    struct Case {
        const char* name;
        s3::testing::S3rver::Options peer;
        std::vector<std::string> notes;
    } cases[] = {
        {"no s3:DeleteObject", {.refuseDeletes = "AccessDenied"}, {cannotDelete}},
        {"Object Lock", {.versioning = "Enabled", .refuseDeletes = "ObjectLock"}, {cannotDelete, versioned}},
        {"versioning only", {.versioning = "Enabled"}, {versioned}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The peer's behaviour is set when it is constructed, so each case starts its own server
        // instead of using the shared one.
        s3::testing::S3rver server({"box"}, c.peer);
        s3::Provider p = s3::testing::s3rverBucket(server, "box");
        auto s = checkBucket(p);
        ASSERT_TRUE(s) << s.error().message();
        EXPECT_EQ(*s, c.notes);
        int status = 0;
        ASSERT_TRUE(p.Head("_stashwell-check", &status));
        // With versioning alone the delete goes through and a plain Head answers 404. Where
        // deletes are refused, the probe must still be there, as the note says.
        EXPECT_EQ(status, c.peer.refuseDeletes.empty() ? 404 : 200);
    }
}

// Refusals come back as the bucket client's own messages, the first failing step's. (s3rver
// does not verify version 4 signatures, so a wrong secret is not among them.)
TEST_F(BucketCheck, RefusalsNameTheFailedWrite) {
    // The prefix stops at "<?xml" because the rest is the server's own reply, whose wording is not
    // pinned. Both cases must fail at the write, the step named in the message.
    struct Case {
        const char* name;
        std::function<void(s3::Provider&)> change;
        std::string prefix;
    } cases[] = {
        {"unknown key", [](s3::Provider& b) { b.Access = "NOBODY"; }, "бакет: запись _stashwell-check: 403 <?xml"},
        {"no such bucket", [](s3::Provider& b) { b.Bucket = "missing"; }, "бакет: запись _stashwell-check: 404 <?xml"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The change is made to a copy, so the bad key of the first case does not carry over into
        // the second.
        s3::Provider b = p;
        c.change(b);
        auto s = checkBucket(b);
        ASSERT_FALSE(s);
        EXPECT_TRUE(s.error().message().starts_with(c.prefix)) << s.error().message();
    }
}

TEST(FolderCheck, UsableFolderGivesItsCleanedAbsolutePath) {
    s3::testing::TempDir tmp;
    fs::create_directories(tmp.path() / "a" / "b");
    // The path goes in as a/./b/../b/ and must come out as a/b: dots resolved and the closing
    // slash dropped.
    auto [path, s] = checkFolder((tmp.path() / "a" / "." / "b" / ".." / "b" / "").string());
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(path, (tmp.path() / "a" / "b").string());
    EXPECT_TRUE(fs::is_empty(tmp.path() / "a" / "b")) << "the check left its file behind";

    // A relative path is taken from the current folder.
    fs::path was = fs::current_path();
    fs::current_path(tmp.path());
    auto [rel, rs] = checkFolder("a/b/");
    // The current folder belongs to the whole process. It is put back before the ASSERT, which
    // would leave the test at once and strand later tests in the temporary folder.
    fs::current_path(was);
    ASSERT_TRUE(rs) << rs.error().message();
    EXPECT_EQ(rel, (tmp.path() / "a" / "b").string());
}

TEST(FolderCheck, UnusableFolders) {
    s3::testing::TempDir tmp;
    std::ofstream(tmp.path() / "file") << "x";
    fs::create_directories(tmp.path() / "locked");
    // Without the write right the folder can still be opened and listed, so the check gets as far
    // as creating its file and fails there.
    fs::permissions(tmp.path() / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    const std::string root = tmp.path().string();
    struct Case {
        std::string path;
        std::string wantPath;  // empty when the folder could not be opened
        std::string message;
    } cases[] = {
        {"", "", "папка не указана"},
        {root + "/gone/deeper", "", "папки " + root + "/gone/deeper нет (диск отключён?)"},
        {root + "/file", "", root + "/file — это файл, а не папка"},
        {root + "/locked", root + "/locked",
         "в папку нельзя записать: " + root + "/locked/%tmp-check: нет прав доступа"},
    };
    bool root_user = ::geteuid() == 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        if (root_user && c.wantPath == root + "/locked") continue;  // root writes anywhere
        auto [path, s] = checkFolder(c.path);
        // The path comes back beside the error once the folder has been opened: "locked" fails
        // only at writing and still returns its path, while the earlier failures return an empty
        // one.
        EXPECT_EQ(path, c.wantPath);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message(), c.message);
    }
    fs::permissions(tmp.path() / "locked", fs::perms::owner_all);
}

// Points the look-up at a scripted service through an environment variable, which holds for the
// whole process and is therefore removed when the suite ends. All tests here share the one fake,
// so each sets the answer it needs before it asks.
class AccountLookup : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The CA the bucket tests trust; one SSL_CERT_FILE serves both peers.
        info = std::make_unique<fakes::LoginInfoFake>(s3::testing::tlsDir().string());
        // setenv copies the text, so the string behind c_str() need not outlive the call.
        setenv("STASHWELL_LOGIN_INFO", info->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        unsetenv("STASHWELL_LOGIN_INFO");
        info.reset();
    }
    static inline std::unique_ptr<fakes::LoginInfoFake> info;
};

TEST_F(AccountLookup, AnswersAndTheirAddress) {
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string email;  // empty when an error is expected
        std::string error;  // exact message; empty: any error
    } cases[] = {
        {"default address wins over the login", 200,
         R"({"id":"1","login":"ivan","default_email":"ivan.petrov@ya.ru","emails":["x@yandex.ru"]})",
         "ivan.petrov@ya.ru", ""},
        {"login without domain", 200, R"({"login":"ivan","default_email":""})", "ivan@yandex.ru", ""},
        {"login with domain", 200, R"({"login":"ivan@yandex.com","default_email":null})", "ivan@yandex.com", ""},
        {"neither", 200, R"({"id":"1","login":""})", "", "Яндекс не сообщил логин"},
        {"empty object", 200, "{}", "", "Яндекс не сообщил логин"},
        {"token refused", 401, R"({"error":"bad token"})", "", "Яндекс не принял токен (код 401)"},
        {"server trouble", 503, "", "", "Яндекс не принял токен (код 503)"},
        {"not JSON", 200, "<html>ok</html>", "", ""},
        {"cut JSON", 200, R"({"login":"iv)", "", ""},
        {"login of the wrong type", 200, R"({"login":42})", "", ""},
        {"an array", 200, R"(["ivan@yandex.ru"])", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        info->answer(c.status, c.body);
        // The fake's counter runs on through the suite, so the difference is compared. Exactly one
        // request is expected in every case, which also means that a 503 is not retried.
        size_t before = info->requests();
        auto got = yandexEmail("y0_token-1");
        EXPECT_EQ(info->requests(), before + 1);
        if (!c.email.empty()) {
            ASSERT_TRUE(got) << got.error().message();
            EXPECT_EQ(*got, c.email);
            continue;
        }
        ASSERT_FALSE(got) << *got;
        // Broken or mistyped JSON must give some message, but its wording is left open.
        if (!c.error.empty())
            EXPECT_EQ(got.error().message(), c.error);
        else
            EXPECT_FALSE(got.error().message().empty());
    }
}

// The token must reach the header byte for byte, Cyrillic letters included, and the look-up adds
// the format query to the address.
TEST_F(AccountLookup, SendsTheTokenAndAsksForJSON) {
    info->answer(200, R"({"login":"anna"})");
    auto got = yandexEmail("y0_AgAAAA-секрет");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(info->authorization(), "OAuth y0_AgAAAA-секрет");
    EXPECT_EQ(info->target(), "/info?format=json");
}

// An answer longer than any real one is not read past its first 64 KiB.
TEST_F(AccountLookup, OversizedAnswerIsCutAndRefused) {
    // Read whole, this would be valid JSON of about 70,000 bytes with a usable login at its start.
    // Cut at 65,536 it ends inside the "pad" string, so the look-up must refuse it and not settle
    // for the login it has already seen.
    info->answer(200, R"({"login":"anna","pad":")" + std::string(70000, 'x') + R"("})");
    auto got = yandexEmail("t");
    ASSERT_FALSE(got);
}

// Has a suite name of its own because googletest does not allow TEST and TEST_F under one name. It
// needs no fake and sets the address itself.
TEST(AccountLookupTransport, UnreachableServiceGivesTheTransportError) {
    // Nothing listens on port 1 of loopback.
    setenv("STASHWELL_LOGIN_INFO", "https://127.0.0.1:1/info", 1);
    auto got = yandexEmail("t");
    // Cleared before the first ASSERT, so a failure here does not leave the dead address to later
    // tests.
    unsetenv("STASHWELL_LOGIN_INFO");
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().is(net::errConnect())) << got.error().message();
}

}  // namespace
}  // namespace sw::app

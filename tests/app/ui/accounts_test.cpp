/*
 * Checks how the window's accounts travel between their files, the ui object and the JSON the page
 * receives. Tests work in a Home of their own: they put files there, call loadAccounts, change an
 * account through change or editFields, then read the fields, the view or the file back. The
 * account map is shared and read under the window's lock. Free space comes through the replaceable
 * u.ops.freeSpace, so most views do not depend on a real disk. Address tests set STASHWELL_OAUTH
 * for the process and must unset it before they end.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/platform.h"
#include "app/services.h"
#include "app/startup.h"
#include "app/ui/ui.h"
#include "core/crypto.h"
#include "home.h"
#include "locked.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;
using testing::accountOf;
using testing::addAccountTo;
using testing::editFields;
using testing::fieldsOf;
using testing::Home;
using testing::viewOf;

// Has the form that is accepted as a user's own application: 32 lower-case hex digits.
const std::string ownID = "0123456789abcdef0123456789abcdef";

// Gives a config that is ready to copy: a login, mail with a token and a local folder. Tests break
// one part of it at a time. The folder /backup need not exist, so tests that build a view replace
// the free space call.
config signedIn(std::string login) {
    config c;
    c.Login = std::move(login);
    c.Mail.Enabled = true;
    c.Mail.Token = "tok";
    c.Local = {.Enabled = true, .Path = "/backup"};
    return c;
}

// Takes the window's lock while reading the map and keeps the map's own order, which the loading
// test compares.
std::vector<std::string> ids(ui& u) {
    std::vector<std::string> out;
    MutexLock lock(u.mu);
    for (const auto& [id, a] : u.accounts) out.push_back(id);
    return out;
}

std::vector<std::string> names(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory is listed in no defined order, so the names are sorted to make two listings
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(WindowAccounts, NoFilesGiveOneFreshAccountAndWriteNothing) {
    Home home;
    ui u("k", home.dir.string());
    u.loadAccounts();
    ASSERT_EQ(ids(u), std::vector<std::string>{"stashwell"});
    const account& a = *accountOf(u, "stashwell");
    const accountFields f = fieldsOf(u, a);
    EXPECT_EQ(a.path, home.file(".stashwell.json"));
    EXPECT_EQ(f.rev, 0);
    EXPECT_TRUE(f.cfg.Mail.Enabled);
    EXPECT_TRUE(f.cfg.Disk.Enabled);
    EXPECT_EQ(f.cfg.Mail.Host, imapAddress());
    EXPECT_FALSE(f.job || f.volume || f.repeat || !f.nextRun.isZero());
    // Loading alone leaves the folder empty; the fresh account exists only in memory until its
    // first change is saved.
    EXPECT_TRUE(names(home.dir).empty());
}

TEST(WindowAccounts, FilesLoadInIdOrderBrokenOnesSkippedAndTheLowestFreeNumberIsNext) {
    Home home;
    ASSERT_TRUE(save(home.file(".stashwell.json"), signedIn("first@yandex.ru")));
    ASSERT_TRUE(save(home.file(".stashwell-3.json"), signedIn("third@yandex.ru")));
    ASSERT_TRUE(save(home.file(".stashwell-10.json"), signedIn("tenth@yandex.ru")));
    // Cut off in the middle of the JSON. This file and the next three entries must all be passed
    // over: a name with another ending, a name without the leading dot, and a directory whose name
    // fits.
    home.write(".stashwell-7.json", "{\"login\": ");
    home.write(".stashwell-window", "http://localhost:1/?k=x");
    home.write("stashwell.json", "{}");
    fs::create_directory(home.dir / ".stashwell-dir.json");
    const auto before = names(home.dir);

    ui u("k", home.dir.string());
    u.loadAccounts();
    // Ids are ordered as text, not as numbers, so stashwell-10 comes before stashwell-3.
    EXPECT_EQ(ids(u), (std::vector<std::string>{"stashwell", "stashwell-10", "stashwell-3"}));
    EXPECT_EQ(fieldsOf(u, *accountOf(u, "stashwell-3")).cfg.Login, "third@yandex.ru");
    EXPECT_EQ(accountOf(u, "stashwell-10")->path, home.file(".stashwell-10.json"));

    // The first account counts as number one, so 2 is the lowest free number. The next call finds
    // 2 and 3 taken and gives 4. Neither account has a file yet, which the unchanged listing
    // confirms.
    auto added = addAccountTo(u);
    EXPECT_EQ(added->id, "stashwell-2");
    EXPECT_EQ(added->path, home.file(".stashwell-2.json"));
    EXPECT_EQ(addAccountTo(u)->id, "stashwell-4");
    EXPECT_EQ(names(home.dir), before);
}

TEST(WindowAccounts, ABrokenFirstFileIsReplacedByTheFreshAccountsFirstChange) {
    Home home;
    home.write(".stashwell.json", "not json");
    ui u("k", home.dir.string());
    u.loadAccounts();
    ASSERT_EQ(ids(u), std::vector<std::string>{"stashwell"});
    account& a = *accountOf(u, "stashwell");
    EXPECT_EQ(a.path, home.file(".stashwell.json"));
    // The fresh account took the path of the unreadable file, so its first save overwrites that
    // file.
    ASSERT_TRUE(u.change(a, [](config& c, accountFields&) { c.Login = "new@yandex.ru"; }));
    EXPECT_EQ(load(a.path).cfg->Login, "new@yandex.ru");
}

TEST(WindowAccounts, OwnApplicationOnlyUnderAllFourConditions) {
    struct Case {
        std::string name;
        std::string clientID;
        std::string mailToken;
        bool own;
    };
    // Each refused case breaks one condition: a mail token is present, the id has only lower-case
    // digits, it is 32 long, and it is not the window's own application.
    std::vector<Case> cases = {
        {"own id with a mail token", ownID, "tok", true},
        {"own id without a mail token", ownID, "", false},
        {"capital letters", "0123456789ABCDEF0123456789ABCDEF", "tok", false},
        {"too short", "0123456789abcdef", "tok", false},
        {"none", "", "tok", false},
        {"the window's own application", std::string(windowClientID()), "tok", false},
    };
    // The terminal setup stores its application beside a mail token; the window takes it as
    // the user's own.
    if (!terminalClientID().empty())
        cases.push_back({"the terminal's application", std::string(terminalClientID()), "tok", true});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        config cfg = signedIn("u@yandex.ru");
        cfg.Disk.ClientID = c.clientID;
        cfg.Mail.Token = c.mailToken;
        ASSERT_TRUE(save(home.file(".stashwell.json"), cfg));
        ui u("k", home.dir.string());
        // The view asks for the free space of /backup; a fixed answer keeps the test off the real
        // disk.
        u.ops.freeSpace = [](const std::string&) -> Result<int64_t> { return 0; };
        u.loadAccounts();
        const account& a = *accountOf(u, "stashwell");
        EXPECT_EQ(fieldsOf(u, a).ownApp, c.own ? c.clientID : "");
        // Without an application of the user's own, clientID() falls back to the window's, and the
        // sign-in address is built from the same value.
        EXPECT_EQ(fieldsOf(u, a).clientID(), c.own ? c.clientID : std::string(windowClientID()));
        const auto view = toJSON(viewOf(u, a));
        EXPECT_EQ(view["ownApp"], c.own);
        EXPECT_EQ(view["authURL"], authURL(fieldsOf(u, a).clientID()));
    }
}

TEST(WindowAccounts, SignInAddressListsItsKeysInOrderWithTheRedirectEncoded) {
    // The expected address below contains this port, so a different port stops the test here with
    // a clear message.
    ASSERT_EQ(windowPort(), "47817");
    ::setenv("STASHWELL_OAUTH", "http://127.0.0.1:9/", 1);
    EXPECT_EQ(authURL(ownID),
              "http://127.0.0.1:9/authorize?client_id=0123456789abcdef0123456789abcdef&force_confirm=yes&"
              "redirect_uri=http%3A%2F%2Flocalhost%3A47817%2Foauth&response_type=token");
    ::unsetenv("STASHWELL_OAUTH");
    // The variable is read at each call, so the public address is back as soon as it is unset. The
    // 39 characters compared reach just past the start of the query.
    EXPECT_EQ(authURL(ownID).substr(0, 39), "https://oauth.yandex.ru/authorize?clien");
    // Without an application there is no address at all, rather than one with an empty id.
    EXPECT_EQ(authURL(""), "");
}

TEST(WindowAccounts, FreeSpaceOfTheFolderOrWhyItIsMissing) {
    Home home;
    ui u("k", home.dir.string());
    // The real call is used first, so that the missing folder below gives a genuine error.
    u.ops.freeSpace = [](const std::string& path) { return freeSpace(path); };
    u.loadAccounts();
    account& a = *accountOf(u, "stashwell");

    auto local = [&] { return toJSON(viewOf(u, a))["local"]; };
    // A folder that is not switched on and has no path is not reported as missing.
    EXPECT_EQ(local().dump(), R"({"enabled":false,"path":"","free":0,"freeH":"","missing":""})");

    // A drive that has been unplugged: the path is gone.
    editFields(u, a, [&](accountFields& f) {
        f.cfg.Local = {.Enabled = true, .Path = (home.dir / "Volumes" / "Backup").string()};
    });
    EXPECT_EQ(local()["missing"], "Папка недоступна — диск отключён или папку переместили");
    EXPECT_EQ(local()["free"], 0);
    EXPECT_EQ(local()["freeH"], "");

    // The path still does not exist, yet the view now calls it available: it relies on the answer
    // of freeSpace alone. The cast comes before the shift because 5 << 30 does not fit a 32-bit
    // int; the result, 5368709120, is shown as 5.0 ГБ.
    u.ops.freeSpace = [](const std::string&) -> Result<int64_t> { return int64_t(5) << 30; };
    EXPECT_EQ(local().dump(), R"({"enabled":true,"path":")" + fieldsOf(u, a).cfg.Local.Path +
                                  R"(","free":5368709120,"freeH":"5.0 ГБ","missing":""})");
}

TEST(WindowAccounts, AFailedSaveKeepsTheChangeInMemoryAndReportsIt) {
    Home home;
    ui u("k", home.dir.string());
    u.loadAccounts();
    account& a = *accountOf(u, "stashwell");
    // The folder of the file is a plain file: no write can succeed, whoever runs the test.
    home.write("blocker", "");
    // The path now runs through a plain file. That fails even for an administrator, whom folder
    // permissions would not stop.
    a.path = home.file("blocker/.stashwell.json");
    auto st = u.change(a, [](config& c, accountFields& acc) {
        c.Login = "ivan@yandex.ru";
        acc.mailErr = "почта не открылась";
    });
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message().empty());
    EXPECT_EQ(fieldsOf(u, a).cfg.Login, "ivan@yandex.ru");
    EXPECT_EQ(fieldsOf(u, a).mailErr, "почта не открылась");
    // The revision goes up although the save failed, because the state in memory did change.
    EXPECT_EQ(fieldsOf(u, a).rev, 1);

    a.path = home.file(".stashwell.json");
    ASSERT_TRUE(u.change(a, [](config& c, accountFields&) { c.Mail.Spam = true; }));
    EXPECT_EQ(fieldsOf(u, a).rev, 2);
    auto back = load(a.path);
    ASSERT_TRUE(back.status);
    // A save writes the whole config, so the login from the failed change reaches the file
    // together with the later one.
    EXPECT_EQ(*back.cfg, fieldsOf(u, a).cfg);
}

// Changes are numbered under the window's lock and written after it: one written late must not
// undo a later one, nor bring back a removed file.
TEST(WindowAccounts, AFileNeverGoesBackToAnEarlierChange) {
    struct step {
        uint64_t seq;
        const char* login;  // nullptr: the file is removed
    };
    // The steps are listed in the order the writes arrive at the disk, while seq gives the order
    // in which the changes were made.
    struct row {
        const char* name;
        std::vector<step> steps;
        const char* left;  // the login the file holds at the end; nullptr: no file
    };
    const std::vector<row> rows = {
        {"in order", {{1, "a"}, {2, "b"}}, "b"},
        {"a later write done first", {{2, "b"}, {1, "a"}}, "b"},
        {"a write after its removal", {{2, nullptr}, {1, "a"}}, nullptr},
        {"the id taken again after the removal", {{1, "a"}, {2, nullptr}, {3, "c"}}, "c"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        Home home;
        const std::string path = home.file(".stashwell.json");
        // One object has to see all the steps, since it remembers the last number handled for a
        // path. After number 2, a write numbered 1 is skipped but still reports success, as a
        // newer state is already in place.
        accountFiles files;
        for (const auto& st : r.steps) {
            if (st.login)
                ASSERT_TRUE(files.write(path, st.seq, signedIn(st.login)));
            else
                ASSERT_TRUE(files.remove(path, st.seq));
        }
        if (!r.left) {
            EXPECT_FALSE(fs::exists(path));
            continue;
        }
        auto back = load(path);
        ASSERT_TRUE(back.status);
        ASSERT_TRUE(back.cfg);
        EXPECT_EQ(back.cfg->Login, r.left);
    }
}

TEST(WindowAccounts, ViewKeepsItsKeyOrderAndNeverShowsSecrets) {
    Home home;
    ui u("k", home.dir.string());
    u.ops.freeSpace = [](const std::string&) -> Result<int64_t> { return 2048; };
    ::setenv("STASHWELL_OAUTH", "http://127.0.0.1:9", 1);
    // The account is built by hand, without loading, so each field of the view has a known value.
    account a;
    a.id = "stashwell-2";
    editFields(u, a, [](accountFields& f) {
        f.rev = 7;
        f.cfg.Login = "ivan@yandex.ru";
        f.cfg.Bucket = {.Endpoint = "s3.example",
                        .Region = "ru-1",
                        .Name = "b",
                        .Access = "AK",
                        .Secret = "very-secret",
                        .Addressing = "path"};
        f.cfg.Local = {.Enabled = true, .Path = "/mnt/x"};
        f.cfg.Mail = {.Enabled = true, .Host = "imap:993", .Password = "mail-secret", .Spam = true};
        f.cfg.Disk = {.Enabled = false, .Token = "disk-secret", .ClientID = ownID, .Folder = "Фото"};
        // Set directly because the check that picks the user's own application is not run here;
        // the address in the view then carries this id.
        f.ownApp = ownID;
        f.repeat = true;
        // Half a second past the full second, to show that the fraction is kept as .5Z while whole
        // seconds print without one.
        f.nextRun = Time::fromUnix(1'700'000'000, 500'000'000);
        f.lastClean = Time::fromUnix(1'699'990'000);
        f.cfg.OAuthExpires = Time::fromUnix(2'000'000'000);
        f.signInRefused = "токен не принят";
        job j{.Running = true, .Started = Time::fromUnix(1'700'000'000)};
        j.Parts.push_back(part{.Title = "Почта", .Unit = "писем", .Stage = "list", .Errors = {"x: сбой"}});
        f.job = std::make_shared<guarded<job>>(j);
        f.volume = std::make_shared<guarded<volume>>(volume{.Busy = true, .mailBytes = 5});
    });
    const std::string got = toJSON(viewOf(u, a)).dump();
    // The view is compared as text because comparing parsed objects could miss a change in key
    // order. Empty lists appear as null, a time that was never set as year 1, and the bucket's
    // secret only as hasSecret.
    EXPECT_EQ(
        got,
        R"({"id":"stashwell-2","rev":7,"login":"ivan@yandex.ru","mailAuth":true,"diskAuth":true,"mailErr":"",)"
        R"("bucket":{"endpoint":"s3.example","region":"ru-1","name":"b","access":"AK","addressing":"path","hasSecret":true,"enabled":true,"notes":null},)"
        R"("local":{"enabled":true,"path":"/mnt/x","free":2048,"freeH":"2 КБ","missing":""},)"
        R"("mail":true,"disk":false,"spam":true,"folder":"Фото","repeat":true,"nextRun":"2023-11-14T22:13:20.5Z",)"
        R"("lastClean":"2023-11-14T19:26:40Z","signInUntil":"2033-05-18T03:33:20Z","signInSoon":false,"signInAgain":"токен не принят","ready":true,)"
        R"("job":{"running":true,"dry":false,"stopping":false,"started":"2023-11-14T22:13:20Z","finished":"0001-01-01T00:00:00Z","ok":false,)"
        R"("parts":[{"title":"Почта","unit":"писем","where":"","stage":"list","listing":"","done":0,"total":0,"bytes":0,"totalBytes":0,"rate":0,"leftSec":0,"summary":"","deferred":"","errors":["x: сбой"],"notes":null,"alerts":null}]},)"
        R"("authURL":"http://127.0.0.1:9/authorize?client_id=0123456789abcdef0123456789abcdef&force_confirm=yes&redirect_uri=http%3A%2F%2Flocalhost%3A47817%2Foauth&response_type=token",)"
        R"("ownApp":true,)"
        R"("volume":{"busy":true,"mail":"","disk":"","unlim":"","total":"","totalBytes":0,"mailErr":"","diskErr":""},"alert":""})");
    ::unsetenv("STASHWELL_OAUTH");
    // Searched for separately, so that someone who updates the long text above cannot let a secret
    // in unnoticed.
    for (const char* secret : {"very-secret", "mail-secret", "disk-secret"})
        EXPECT_EQ(got.find(secret), std::string::npos);

    editFields(u, a, [](accountFields& f) {
        f.job.reset();
        f.volume.reset();
        // A job with no parts still appears as an object whose parts are null. Without a job, the
        // job itself is null, as the check after the next edit shows.
        f.job = std::make_shared<guarded<job>>();
    });
    const auto empty = toJSON(viewOf(u, a));
    EXPECT_EQ(empty["job"]["parts"], nullptr);
    editFields(u, a, [](accountFields& f) { f.job.reset(); });
    EXPECT_EQ(toJSON(viewOf(u, a))["job"], nullptr);
    EXPECT_EQ(toJSON(viewOf(u, a))["volume"], nullptr);
}

TEST(WindowAccounts, ReadyNeedsALoginADestinationAndASource) {
    struct Case {
        std::string name;
        void (*edit)(config&);
        bool ready;
    };
    // Each edit starts from the ready config of signedIn, so the result depends on that one
    // change.
    const Case cases[] = {
        {"login, folder, mail", [](config&) {}, true},
        {"no login", [](config& c) { c.Login.clear(); }, false},
        {"no source", [](config& c) { c.Mail.Enabled = false; }, false},
        {"folder without a path", [](config& c) { c.Local.Path.clear(); }, false},
        {"switched-off bucket, no folder",
         [](config& c) {
             // The folder is cleared so that the bucket is the only possible destination. Having a
             // name and a secret is not enough while it is switched off.
             c.Local = {};
             c.Bucket = {.Name = "b", .Secret = "s", .Disabled = true};
         },
         false},
        {"bucket only",
         [](config& c) {
             c.Local = {};
             // A name and a secret are what make a bucket count; its other fields stay empty here
             // and are not asked for.
             c.Bucket = {.Name = "b", .Secret = "s"};
         },
         true},
        {"bucket without its secret",
         [](config& c) {
             c.Local = {};
             c.Bucket = {.Name = "b"};
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ready() looks only at the fields, so neither a window nor a file is needed.
        accountFields a;
        a.cfg = signedIn("u@yandex.ru");
        c.edit(a.cfg);
        EXPECT_EQ(a.ready(), c.ready);
    }
}

TEST(WindowSessionKey, FortyEightHexDigitsOrNoWindowAtAll) {
    // The source of random bytes is passed in, which makes the key predictable: 24 bytes of 0xab
    // give "ab" 24 times, 48 digits in all.
    auto key = sessionKey([](size_t n) { return std::string(n, '\xab'); });
    ASSERT_TRUE(key);
    std::string want;
    for (int i = 0; i < 24; ++i) want += "ab";
    EXPECT_EQ(*key, want);
    // An exception from the source becomes a failed result and does not leave sessionKey.
    EXPECT_FALSE(sessionKey([](size_t) -> std::string { throw std::runtime_error("no entropy"); }));
    // One byte fewer than requested is refused as well, so a shorter key is never handed out.
    EXPECT_FALSE(sessionKey([](size_t n) { return std::string(n - 1, 'x'); }));
    auto real = sessionKey(randomBytes);
    ASSERT_TRUE(real);
    EXPECT_EQ(real->size(), 48u);
    // With the real source the value is unknown, so only its length and its lower-case hex digits
    // are checked.
    EXPECT_EQ(real->find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace sw::app

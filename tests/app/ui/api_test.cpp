/*
 * Exercises the window's HTTP calls end to end and checks three things they can change: the reply,
 * the state the page reads back, and the settings file on disk. A test usually saves a config into
 * the home directory, replaces functions in `s.u.ops` with its own, runs `serve()`, and then posts
 * with `call()` or `send()`. Results are read through `view()` or `state()`, and from the file
 * through `load()` or `fileText()`. The later tests hold an operation at a Gate, or keep an
 * account handle past its removal, to fix the order of two racing calls. Background work has to be
 * awaited with `waitTasks()` before its effects are checked.
 */
#include "app/ui/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app/services.h"
#include "app/settings.h"
#include "app/startup.h"
#include "gate.h"
#include "locked.h"
#include "served.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Gate;
using testing::Reply;
using testing::Served;

// Replies are compared as whole strings, so the closing newline is part of what is expected here
// and in `error()`.
const std::string ok = "{\"ok\":true}\n";
// Goes through the JSON writer rather than joining strings, so quotes in a message would be
// escaped. Cyrillic text stays as plain UTF-8, because `dump()` does not escape it by default.
std::string error(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

// The smallest account these tests can start a copy for: a login, mail switched on with a token,
// and a local folder as destination. No bucket is set, so a test that needs one adds it through
// "/api/bucket".
config ready(std::string login) {
    config c;
    c.Login = std::move(login);
    c.Mail.Enabled = true;
    c.Mail.Token = "tok";
    c.Local = {.Enabled = true, .Path = "/backup"};
    return c;
}

// Binary mode keeps the bytes as they are, so comparing two results shows whether a call rewrote
// the file at all, not just whether its settings changed. A missing file reads as an empty string,
// which is why absence is checked with `fs::exists` instead.
std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Walks a sign-in through the combinations of Disk and mail accepting the token. One of the two is
// enough for success; only when both refuse, or the token is blank, is the call an error.
TEST(WindowAPI, SignInOutcomes) {
    // The defaults describe a sign-in where both checks pass, so a case names just what differs.
    // `disk` and `mail` are what the replaced checks answer; `diskAuth`, `mailAuth` and `mailErr`
    // are what the page must then show.
    struct Case {
        std::string name;
        std::string token = "tok";
        bool disk = true, mail = true;
        std::string savedPassword = "";
        std::string reply = ok;
        bool diskAuth = false, mailAuth = false, mailErr = false;
    };
    // The second and third cases differ only in the saved app password. The mail check refuses the
    // token in both, but with "pw" on file mail still counts as signed in and no mail error is
    // shown.
    const std::vector<Case> cases = {
        {.name = "Disk and mail", .diskAuth = true, .mailAuth = true},
        {.name = "Disk only, no app password", .mail = false, .diskAuth = true, .mailErr = true},
        {.name = "Disk only, app password saved",
         .mail = false,
         .savedPassword = "pw",
         .diskAuth = true,
         .mailAuth = true},
        {.name = "mail only", .disk = false, .mailAuth = true},
        {.name = "neither",
         .disk = false,
         .mail = false,
         .reply = error("токен не открывает ни Диск, ни почту: диск: нет")},
        {.name = "white space only",
         .token = " \t ",
         .reply = error("Яндекс не вернул токен — попробуйте войти ещё раз")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        config saved;
        saved.Mail.Password = c.savedPassword;
        // Written before `serve()`, so the account already has its app password when the sign-in
        // arrives.
        ASSERT_TRUE(save(s.home.file(".stashwell.json"), saved));
        const std::string before = fileText(s.home.file(".stashwell.json"));
        std::string tested;
        s.u.ops.checkDisk = [&](const std::string& t) -> Status {
            tested = t;
            return c.disk ? Status{} : sw::fail("диск: нет");
        };
        // Neither the request nor the saved file names a login, so it has to be known by the time
        // mail is checked. The password must be empty even where one is saved: otherwise a working
        // password could hide that mail refuses the token.
        s.u.ops.checkMail = [&](const config& cfg) -> Status {
            EXPECT_EQ(cfg.Login, "ivan@yandex.ru");
            EXPECT_TRUE(cfg.Mail.Password.empty());
            return c.mail ? Status{} : sw::fail("почта: нет");
        };
        s.serve();
        // The added spaces test trimming: " tok " must reach the Disk check as "tok", and the
        // blank case must trim to nothing and be refused.
        EXPECT_EQ(s.call("/api/oauth", {{"id", "stashwell"}, {"token", " " + c.token + " "}}).body, c.reply);
        json v = s.view("stashwell");
        // A refused sign-in must leave no trace: the same bytes in the file, and a `rev` that has
        // not moved from 0.
        if (c.reply != ok) {
            EXPECT_EQ(fileText(s.home.file(".stashwell.json")), before);
            EXPECT_EQ(v["rev"], 0);
            continue;
        }
        EXPECT_EQ(tested, "tok");
        EXPECT_EQ(v["login"], "ivan@yandex.ru");
        EXPECT_EQ(v["diskAuth"], c.diskAuth);
        EXPECT_EQ(v["mailAuth"], c.mailAuth);
        // Only the presence of a mail error is compared, not its wording.
        EXPECT_EQ(v["mailErr"] != "", c.mailErr);
        EXPECT_EQ(v["rev"], 1);
        auto l = load(s.home.file(".stashwell.json"));
        // The token is stored for Disk only if Disk accepted it. In the "mail only" case the
        // sign-in succeeds and this field stays empty.
        EXPECT_EQ(l.cfg->Disk.Token, c.diskAuth ? "tok" : "");
        EXPECT_EQ(l.cfg->Mail.Host, imapAddress());
        EXPECT_EQ(l.cfg->Disk.ClientID, windowClientID());
    }
}

// An application identifier must be 32 characters, digits or lowercase a–f, once the spaces around
// it are trimmed. An empty one is accepted too and goes back to having no own application.
TEST(WindowAPI, OwnApplicationIdentifier) {
    struct Case {
        std::string name;
        std::string id;
        std::string reply;
        bool own;
    };
    const std::string bad = "ClientID — это 32 знака из цифр и букв a–f; скопируйте его со страницы приложения";
    // The order matters, since one server takes the cases in turn: "empty" comes after "right" to
    // show that a set identifier is cleared.
    const std::vector<Case> cases = {
        {"31 digits", std::string(31, '1'), error(bad), false},
        {"capitals", "0123456789ABCDEF0123456789ABCDEF", error(bad), false},
        {"right", " 0123456789abcdef0123456789abcdef ", ok, true},
        {"empty", "", ok, false},
    };
    Served s;
    s.serve();
    int rev = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(s.call("/api/own-app", {{"id", "stashwell"}, {"token", c.id}}).body, c.reply);
        json v = s.view("stashwell");
        // Only accepted calls count, so `rev` reads 0, 0, 1, 2 over the four cases.
        if (c.reply == ok) ++rev;
        EXPECT_EQ(v["ownApp"], c.own);
        EXPECT_EQ(v["rev"], rev);
        if (c.own) {
            EXPECT_NE(v["authURL"].get<std::string>().find("client_id=0123456789abcdef0123456789abcdef"),
                      std::string::npos);
        }
    }
    // Even the accepted identifier creates no settings file; it shows in the state, and in the
    // sign-in address, without being saved.
    EXPECT_FALSE(fs::exists(s.home.file(".stashwell.json")));
}

// Sends requests that must fail, whether on a missing field, a refusing check, an unknown account
// or a malformed body. Each must answer 400 with its own message and change neither the file nor
// `rev`.
TEST(WindowAPI, FailedTestsLeaveTheAccountAndItsFile) {
    struct Case {
        std::string name;
        std::string path;
        json body;
        std::string reply;
    };
    // A field of spaces counts as missing, as in the secret " " and the path "  ". Where a check
    // refuses, the call puts its own words before the check's: "неверный пароль" becomes "почта не
    // открылась: неверный пароль".
    const std::vector<Case> cases = {
        {"mail password without a login",
         "/api/mail-password",
         {{"password", "pw"}},
         error("укажите логин Яндекса целиком, например ivan@yandex.ru")},
        {"mail password refused",
         "/api/mail-password",
         {{"login", "a@yandex.ru"}, {"password", "bad"}},
         error("почта не открылась: неверный пароль")},
        {"bucket without a secret",
         "/api/bucket",
         {{"endpoint", "e"}, {"name", "b"}, {"access", "a"}, {"secret", " "}},
         error("заполните адрес, имя бакета и оба ключа")},
        {"bucket without a name",
         "/api/bucket",
         {{"endpoint", "e"}, {"name", " "}, {"access", "a"}, {"secret", "s"}},
         error("заполните адрес, имя бакета и оба ключа")},
        {"bucket refused",
         "/api/bucket",
         {{"endpoint", "e"}, {"name", "bad"}, {"access", "a"}, {"secret", "s"}},
         error("бакет не принял пробную запись: нет доступа")},
        {"no folder", "/api/local", {{"path", "  "}}, error("укажите папку")},
        {"unusable folder", "/api/local", {{"path", "/nope"}}, error("папка не подходит: нет такой папки")},
        {"volume without a login", "/api/volume", json::object(), error("сначала войдите в Яндекс")},
        {"start without a destination", "/api/start", json::object(),
         error("сначала войдите в Яндекс и выберите, куда копировать: бакет или папку")},
        {"unknown id", "/api/targets", {{"id", "stashwell-2"}}, error("нет такого аккаунта")},
        {"not JSON", "/api/targets", "x", error("запрос не разобран")},
        {"a list", "/api/targets", json::array(), error("запрос не разобран")},
        {"a flag as text", "/api/targets", {{"useBucket", "yes"}}, error("запрос не разобран")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        config saved;
        // Mail is on but there is no login, so "/api/volume" and "/api/start" have an account to
        // look at and must still ask for a sign-in.
        saved.Mail.Enabled = true;
        ASSERT_TRUE(save(s.home.file(".stashwell.json"), saved));
        const std::string before = fileText(s.home.file(".stashwell.json"));
        s.u.ops.checkMail = [](const config&) -> Status { return sw::fail("неверный пароль"); };
        s.u.ops.checkBucket = [](const config&) -> Result<std::vector<std::string>> { return sw::fail("нет доступа"); };
        // The folder check returns a path along with its status, so a refusal still carries the
        // path it was given.
        s.u.ops.checkFolder = [](const std::string& p) {
            return std::pair<std::string, Status>{p, sw::fail("нет такой папки")};
        };
        s.serve();
        json body = c.body;
        // Fills in the usual account unless the case names its own, as "unknown id" does. The
        // array is left alone, because indexing it by a key would throw.
        if (body.is_object() && !body.contains("id")) body["id"] = "stashwell";
        // Dumping the string "x" would give it quotes and make it valid JSON, so this one case
        // sends the bare letter instead.
        Reply r = s.send("POST", c.path, s.page(), c.name == "not JSON" ? "x" : body.dump());
        EXPECT_EQ(r.status, 400);
        EXPECT_EQ(r.body, c.reply);
        EXPECT_EQ(r.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(fileText(s.home.file(".stashwell.json")), before);
        EXPECT_EQ(s.view("stashwell")["rev"], 0);
    }
}

TEST(WindowAPI, BodiesLongerThanTheLimitAreNotRead) {
    Served s;
    s.serve();
    // Well-formed JSON for an existing account with a plain folder name, so its length is the only
    // reason left to refuse it.
    const std::string big = "{\"id\":\"stashwell\",\"folder\":\"" + std::string(70000, 'a') + "\"}";
    Reply r = s.send("POST", "/api/options", s.page(), big);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error("запрос не разобран"));
    // A call that reads no body answers whatever it carries; the connection stays usable.
    EXPECT_EQ(s.send("POST", "/api/link", s.page(), big).status, 200);
    // The wrong method is still answered with 405 when the request carries the oversized body.
    EXPECT_EQ(s.send("PUT", "/api/link", s.page(), big).status, 405);
}

// An empty secret means "keep the one on file", so the bucket's other fields can be edited without
// typing the secret again.
TEST(WindowAPI, BucketKeepsASavedSecretWhenNoneIsGiven) {
    Served s;
    config saved;
    // `Disabled` is set to show that editing the bucket's details does not switch it back on.
    saved.Bucket = {.Name = "old", .Secret = "saved-secret", .Disabled = true};
    ASSERT_TRUE(save(s.home.file(".stashwell.json"), saved));
    std::string tested;
    s.u.ops.checkBucket = [&](const config& c) -> Result<std::vector<std::string>> {
        // The check has to run with the secret that will be stored. Testing the empty one from the
        // request would say nothing about the saved settings.
        tested = c.Bucket.Secret;
        return {};
    };
    s.serve();
    EXPECT_EQ(s.call("/api/bucket", {{"id", "stashwell"},
                                     {"endpoint", " https://s3.example "},
                                     {"region", " r "},
                                     {"name", " b "},
                                     {"access", " a "},
                                     {"secret", ""},
                                     {"addressing", " vhost"}})
                  .body,
              ok);
    EXPECT_EQ(tested, "saved-secret");
    auto l = load(s.home.file(".stashwell.json"));
    // Comparing the whole struct also catches a field changed by mistake. Endpoint, region, name
    // and access key are trimmed, while the addressing value is stored exactly as sent, leading
    // space included.
    EXPECT_EQ(l.cfg->Bucket, (bucketConfig{.Endpoint = "https://s3.example",
                                           .Region = "r",
                                           .Name = "b",
                                           .Access = "a",
                                           .Secret = "saved-secret",
                                           .Addressing = " vhost",
                                           .Disabled = true}));
}

TEST(WindowAPI, OptionsTrimTheFolderAndLeaveRev) {
    Served s;
    s.serve();
    {
        // The server is already running, so the account's fields are changed under the lock. The
        // scope ends before the call below, because the call's handler needs the same lock.
        sw::MutexLock lock(s.u.mu);
        auto& a = s.u.accounts["stashwell"];
        s.u.of(*a).repeat = true;
        s.u.of(*a).nextRun = s.u.clock->Now();
    }
    EXPECT_EQ(s.call("/api/options",
                     {{"id", "stashwell"}, {"mail", true}, {"spam", true}, {"folder", " /a/b/ "}, {"repeat", false}})
                  .body,
              ok);
    // The folder " /a/b/ " loses both its spaces and its outer slashes. "disk" was left out of the
    // request and reads as false, so a missing flag is not the same as an unchanged one.
    json v = s.view("stashwell");
    EXPECT_EQ(v["folder"], "a/b");
    EXPECT_EQ(v["rev"], 0);
    EXPECT_EQ(v["disk"], false);
    EXPECT_EQ(v["spam"], true);
    EXPECT_EQ(v["repeat"], false);
    // Switching `repeat` off also clears the planned run set above; a zero time is written with
    // the year 0001.
    EXPECT_TRUE(v["nextRun"].get<std::string>().starts_with("0001"));
    EXPECT_EQ(load(s.home.file(".stashwell.json")).cfg->Disk.Folder, "a/b");
    EXPECT_FALSE(v.contains("speed"));

    // The download limit: set, kept when the page leaves it out, cleared with 0.
    struct Step {
        json speed;  // null: left out
        double want;
    } steps[] = {{2.5, 2.5}, {nullptr, 2.5}, {0, 0}};
    // The steps build on each other: 2.5 is stored, a request without "speed" leaves 2.5 in place,
    // and 0 removes the limit, after which the view has no "speed" key.
    for (const auto& st : steps) {
        json req = {{"id", "stashwell"}, {"mail", true}};
        // The key is left out altogether for a null step; sending "speed": null would be a
        // different request.
        if (!st.speed.is_null()) req["speed"] = st.speed;
        EXPECT_EQ(s.call("/api/options", req).body, ok);
        EXPECT_EQ(load(s.home.file(".stashwell.json")).cfg->DownloadLimit, st.want);
        json view = s.view("stashwell");
        EXPECT_EQ(view.contains("speed"), st.want > 0);
        if (st.want > 0) {
            EXPECT_EQ(view["speed"], st.want);
        }
    }
    // A negative limit is refused. The wording is left open; it just must not be the success
    // reply.
    EXPECT_NE(s.call("/api/options", {{"id", "stashwell"}, {"speed", -1}}).body, ok);
}

// Switching destinations off must not forget them: after "/api/targets" the folder is disabled but
// its path is still there.
TEST(WindowAPI, TargetsLocalAndMailPasswordChangeAndCount) {
    Served s;
    s.serve();
    EXPECT_EQ(s.call("/api/local", {{"id", "stashwell"}, {"path", " /backup "}}).body, ok);
    EXPECT_EQ(s.call("/api/targets", {{"id", "stashwell"}, {"useBucket", false}, {"useLocal", false}}).body, ok);
    EXPECT_EQ(
        s.call("/api/mail-password", {{"id", "stashwell"}, {"login", " a@yandex.ru "}, {"password", " pw "}}).body, ok);
    json v = s.view("stashwell");
    EXPECT_EQ(v["local"]["path"], "/backup");
    EXPECT_EQ(v["local"]["enabled"], false);
    EXPECT_EQ(v["bucket"]["enabled"], false);
    EXPECT_EQ(v["login"], "a@yandex.ru");
    EXPECT_EQ(v["mailAuth"], true);
    // One step each for the folder, the targets and the mail password. Saving options, by
    // contrast, leaves `rev` alone.
    EXPECT_EQ(v["rev"], 3);
    EXPECT_EQ(load(s.home.file(".stashwell.json")).cfg->Mail.Password, "pw");
    EXPECT_EQ(s.call("/api/volume", {{"id", "stashwell"}}).body, ok);
}

// What the bucket check said stays beside the bucket; the warning of a copy in which much
// changed at once stays until "/api/seen".
TEST(WindowAPI, BucketNotesAndTheWarningUntilSeen) {
    Served s;
    ASSERT_TRUE(save(s.home.file(".stashwell.json"), ready("a@yandex.ru")));
    // A returned list is a success even when it is not empty: its lines are remarks for the page,
    // not reasons to refuse the bucket.
    s.u.ops.checkBucket = [](const config&) -> Result<std::vector<std::string>> {
        return std::vector<std::string>{"Ключ не может удалять из бакета."};
    };
    // Stands in for a copy that found 60 of 100 held files changed and kept their earlier
    // versions. These numbers must come back in the warning as "60 из 100".
    s.u.ops.runCopy = [](const config&, bool, sink& out, const stopFunc&) {
        mirror::Tally t{.SourceObjects = 100, .Copied = 60};
        t.Held = 100;
        t.Changed = t.Kept = 60;
        t.KeptWhere = "в папке /x";
        out.Stage("Диск", "файлов", "папка /x/disk/u");
        out.Finish({{"папка", t}}, std::nullopt, false, std::chrono::seconds(1));
        return true;
    };
    s.serve();
    EXPECT_EQ(
        s.call("/api/bucket", {{"id", "stashwell"}, {"endpoint", "e"}, {"name", "b"}, {"access", "a"}, {"secret", "s"}})
            .body,
        ok);
    EXPECT_EQ(s.view("stashwell")["bucket"]["notes"], json::array({"Ключ не может удалять из бакета."}));
    EXPECT_EQ(s.view("stashwell")["alert"], "");
    EXPECT_EQ(s.call("/api/start", {{"id", "stashwell"}}).body, ok);
    // "/api/start" answers without waiting for the copy, so the alert can only be read once the
    // task has ended.
    s.u.waitTasks();
    const std::string alert = s.view("stashwell")["alert"];
    EXPECT_TRUE(alert.starts_with("Изменилось сразу много файлов: 60 из 100")) << alert;
    EXPECT_EQ(s.call("/api/seen", {{"id", "stashwell"}}).body, ok);
    EXPECT_EQ(s.view("stashwell")["alert"], "");
}

// Follows one copy through start, stop and removal. While it runs, a second start and a removal
// are both refused.
TEST(WindowAPI, RemoveStartAndStop) {
    Served s;
    ASSERT_TRUE(save(s.home.file(".stashwell.json"), ready("a@yandex.ru")));
    Gate gate;
    // Stays inside the copy until the test opens the gate, then looks at the stop request. Having
    // been stopped by then, it returns false.
    s.u.ops.runCopy = [&](const config&, bool, sink&, const stopFunc& stop) {
        gate.arrive();
        gate.waitOpen();
        return !stop();
    };
    s.serve();
    EXPECT_EQ(s.call("/api/stop", {{"id", "stashwell"}}).body, ok);  // nothing runs
    EXPECT_EQ(s.call("/api/start", {{"id", "stashwell"}}).body, ok);
    // Without this wait the next calls could come before the copy is under way.
    gate.waitArrived();
    EXPECT_EQ(s.call("/api/start", {{"id", "stashwell"}}).body, error("копия уже идёт"));
    EXPECT_EQ(s.call("/api/remove", {{"id", "stashwell"}}).body, error("сначала остановите копию"));
    EXPECT_TRUE(fs::exists(s.home.file(".stashwell.json")));
    EXPECT_EQ(s.call("/api/stop", {{"id", "stashwell"}}).body, ok);
    // Stopping is a request, not an end: the job stays visible, marked as stopping, until the copy
    // itself returns. Removal is therefore tried again only after the gate is opened and the task
    // awaited.
    EXPECT_EQ(s.view("stashwell")["job"]["stopping"], true);
    gate.open();
    s.u.waitTasks();
    EXPECT_EQ(s.call("/api/remove", {{"id", "stashwell"}}).body, ok);
    EXPECT_FALSE(fs::exists(s.home.file(".stashwell.json")));
    // The list does not become empty when the last account goes. A blank account takes its place
    // under the same id, and no file is written for it yet.
    json accounts = s.state()["accounts"];
    ASSERT_EQ(accounts.size(), 1u);
    EXPECT_EQ(accounts[0]["id"], "stashwell");
    EXPECT_EQ(accounts[0]["login"], "");
}

// A bucket check takes seconds without the lock; removing the account meanwhile must not let
// the check's end write the removed account's file back.
TEST(WindowAPI, ACheckEndingAfterRemovalSavesNothing) {
    Served s;
    ASSERT_TRUE(save(s.home.file(".stashwell.json"), ready("a@yandex.ru")));
    Gate gate;
    s.u.ops.checkBucket = [&](const config&) -> Result<std::vector<std::string>> {
        gate.arrive();
        gate.waitOpen();
        return {};
    };
    s.serve();
    std::string bucketReply;
    // The call blocks until its check returns, so it needs its own thread; the removal is made
    // from this one in the meantime.
    std::thread check([&] {
        bucketReply = s.call("/api/bucket",
                             {{"id", "stashwell"}, {"endpoint", "e"}, {"name", "b"}, {"access", "a"}, {"secret", "s"}})
                          .body;
    });
    // Makes sure the check has begun, so the account is removed during it and not before the call
    // looked it up.
    gate.waitArrived();
    EXPECT_EQ(s.call("/api/remove", {{"id", "stashwell"}}).body, ok);
    gate.open();
    // Joining comes before reading `bucketReply`, which the other thread writes.
    check.join();
    EXPECT_EQ(bucketReply, error("аккаунт удалён, пока шла проверка"));
    EXPECT_FALSE(fs::exists(s.home.file(".stashwell.json")));
    // The fresh account that took the freed id is untouched.
    EXPECT_EQ(s.view("stashwell")["login"], "");
    EXPECT_EQ(s.view("stashwell")["bucket"]["name"], "");
}

// The same for a sign-in: its mail check runs without the lock, and one that ends after the
// account was removed neither writes the file back nor starts a count for it.
TEST(WindowAPI, ASignInEndingAfterRemovalSavesNothing) {
    Served s;
    ASSERT_TRUE(save(s.home.file(".stashwell.json"), ready("a@yandex.ru")));
    Gate gate;
    s.u.ops.checkMail = [&](const config&) -> Status {
        gate.arrive();
        gate.waitOpen();
        return {};
    };
    // Atomic because a count would run on another thread than the one reading the number.
    std::atomic<int> counted{0};
    s.u.ops.mailVolume = [&](const config&) -> Result<std::pair<int64_t, int64_t>> {
        ++counted;
        return std::pair<int64_t, int64_t>{1, 1};
    };
    s.serve();
    std::string signInReply;
    std::thread signIn([&] { signInReply = s.call("/api/oauth", {{"id", "stashwell"}, {"token", "tok"}}).body; });
    gate.waitArrived();
    EXPECT_EQ(s.call("/api/remove", {{"id", "stashwell"}}).body, ok);
    EXPECT_FALSE(fs::exists(s.home.file(".stashwell.json")));
    gate.open();
    signIn.join();
    // A count started by mistake would be a background task, so it is given time to finish before
    // `counted` is compared with 0.
    s.u.waitTasks();
    EXPECT_EQ(signInReply, error("аккаунт удалён, пока шла проверка"));
    EXPECT_FALSE(fs::exists(s.home.file(".stashwell.json")));
    EXPECT_EQ(counted.load(), 0);
    json fresh = s.view("stashwell");
    EXPECT_EQ(fresh["login"], "");
    EXPECT_EQ(fresh["mailAuth"], false);
    EXPECT_EQ(fresh["volume"], nullptr);
}

// A call looks its account up, then runs its operation, which takes the lock itself: the
// account can be removed in between, as it is here. Options saved then must not bring the
// removed account's file back, nor write it over the fresh account that took its id.
TEST(WindowAPI, OptionsForAnAccountRemovedAfterTheLookUpSaveNothing) {
    Served s;
    ASSERT_TRUE(save(s.home.file(".stashwell.json"), ready("a@yandex.ru")));
    s.serve();
    // Taken before the removal, this handle stands for a call that has already looked its account
    // up. The operation is then called directly, since a new request would find the fresh account
    // instead.
    const auto held = testing::accountOf(s.u, "stashwell");
    EXPECT_EQ(s.call("/api/remove", {{"id", "stashwell"}}).body, ok);
    const request r{.ID = "stashwell", .Mail = true, .Folder = "old"};
    Status st = setOptions(s.u, held, r);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "нет такого аккаунта");
    EXPECT_FALSE(fs::exists(s.home.file(".stashwell.json")));

    // The fresh account under the same id, once it has a file of its own.
    EXPECT_EQ(s.call("/api/local", {{"id", "stashwell"}, {"path", "/fresh"}}).body, ok);
    const std::string fresh = fileText(s.home.file(".stashwell.json"));
    // The id exists again and has a file, so looking the id up would succeed. The refusal must
    // therefore rest on `held` being a different account from the one now listed.
    EXPECT_FALSE(setOptions(s.u, held, r));
    EXPECT_EQ(fileText(s.home.file(".stashwell.json")), fresh);
    EXPECT_EQ(s.view("stashwell")["folder"], "");
}

// The same race for the calls that act on the account rather than save it: none of them may
// start, count or remove anything for an account removed after its look-up.
TEST(WindowAPI, CallsForAnAccountRemovedAfterTheLookUpDoNothing) {
    struct Case {
        std::string name;
        accountOp op;
        request r;
    };
    // "copy" and "check" use the same operation and differ only in `Verify`. The identifier in the
    // first case is a valid one, so it cannot be refused for its form.
    const std::vector<Case> cases = {
        {"own application", setOwnApp, {.Token = "0123456789abcdef0123456789abcdef"}},
        {"count", countVolume, {}},
        {"copy", startCopy, {}},
        {"check", startCopy, {.Verify = true}},
        // Marking the warning seen saves the account, and would bring its file back.
        {"alert seen", alertSeen, {}},
        // A second removal would take the fresh account and its file.
        {"remove", removeAccount, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Served s;
        ASSERT_TRUE(save(s.home.file(".stashwell.json"), ready("a@yandex.ru")));
        std::atomic<int> copies{0}, counts{0};
        s.u.ops.runCopy = [&](const config&, bool, sink&, const stopFunc&) {
            ++copies;
            return true;
        };
        // Both point at the same counting function, so a check started by mistake shows up in
        // `copies` as well.
        s.u.ops.runCheck = s.u.ops.runCopy;
        s.u.ops.mailVolume = [&](const config&) -> Result<std::pair<int64_t, int64_t>> {
            ++counts;
            return std::pair<int64_t, int64_t>{1, 1};
        };
        s.serve();
        const auto held = testing::accountOf(s.u, "stashwell");
        EXPECT_EQ(s.call("/api/remove", {{"id", "stashwell"}}).body, ok);
        // Gives the fresh account a file and a `rev` of 1, so that damage done to it by the stale
        // call can be seen below.
        EXPECT_EQ(s.call("/api/local", {{"id", "stashwell"}, {"path", "/fresh"}}).body, ok);
        const std::string fresh = fileText(s.home.file(".stashwell.json"));

        Status st = c.op(s.u, held, c.r);
        // Wait first, then compare the counters: a wrongly started task might not have reached its
        // increment yet.
        s.u.waitTasks();
        // An unexpected success has no error to read, so it is turned into an empty string, which
        // fails the comparison.
        EXPECT_EQ(st ? "" : st.error().message(), "нет такого аккаунта");
        EXPECT_EQ(copies.load(), 0);
        EXPECT_EQ(counts.load(), 0);
        EXPECT_EQ(fileText(s.home.file(".stashwell.json")), fresh);
        json v = s.view("stashwell");
        EXPECT_EQ(v["local"]["path"], "/fresh");
        EXPECT_EQ(v["rev"], 1);
        EXPECT_EQ(v["ownApp"], false);
        EXPECT_EQ(v["job"], nullptr);
        EXPECT_EQ(v["volume"], nullptr);
    }
}

// Ids are sorted as text, not by number: "stashwell-10" comes before "stashwell-2" because '1'
// sorts before '2'.
TEST(WindowAPI, StateListsIdsInByteOrderAndTheWindowsValues) {
    Served s;
    for (std::string id : {"stashwell", "stashwell-2", "stashwell-10"})
        ASSERT_TRUE(save(s.home.file("." + id + ".json"), ready(id + "@yandex.ru")));
    s.serve();
    {
        sw::MutexLock lock(s.u.mu);
        // Cleared so that the last check can tell that asking for the state set it again.
        s.u.lastSeen = Time();
    }
    Reply r = s.send("GET", "/api/state", s.page());
    json st = r.json();
    std::vector<std::string> ids;
    for (const auto& a : st["accounts"]) ids.push_back(a["id"]);
    EXPECT_EQ(ids, (std::vector<std::string>{"stashwell", "stashwell-10", "stashwell-2"}));
    EXPECT_EQ(st["redirectURI"], redirectURI());
    EXPECT_EQ(st["repeatHours"], 3);
    EXPECT_EQ(st["version"], "1.1.0");
    EXPECT_EQ(st["autostart"], false);
    std::vector<std::string> keys;
    for (auto it = st.begin(); it != st.end(); ++it) keys.push_back(it.key());
    // Parsing loses the order of the keys, since the JSON object keeps them sorted, so the written
    // order is checked on the raw text.
    EXPECT_TRUE(r.body.starts_with("{\"accounts\":[")) << r.body.substr(0, 40);
    EXPECT_TRUE(r.body.ends_with(",\"redirectURI\":\"" + redirectURI() +
                                 "\",\"repeatHours\":3,\"version\":\"1.1.0\",\"autostart\":false}\n"));
    sw::MutexLock lock(s.u.mu);
    EXPECT_FALSE(s.u.lastSeen.isZero());
}

TEST(WindowAPI, AddLinkPickFolderAndQuit) {
    Served s;
    s.serve();
    EXPECT_EQ(s.call("/api/add").body, "{\"id\":\"stashwell-2\"}\n");
    EXPECT_EQ(s.call("/api/link").body, "{\"link\":\"http://localhost:" + s.port + "/?k=" + testing::testKey + "\"}\n");
    EXPECT_EQ(s.call("/api/pick-folder").body, "{\"path\":\"/Volumes/Backup\"}\n");
    // An empty path is passed on as a successful reply, not turned into an error.
    s.u.ops.pickFolder = []() -> Result<std::string> { return std::string(); };
    EXPECT_EQ(s.call("/api/pick-folder").body, "{\"path\":\"\"}\n");
    EXPECT_FALSE(s.u.quit.closed());
    EXPECT_EQ(s.call("/api/quit").body, ok);
    // Quitting twice must be harmless: the second request gets the same reply as the first.
    EXPECT_EQ(s.call("/api/quit").body, ok);
    // The signal may come somewhat after the reply, so it is waited for, with a limit that keeps a
    // failure from hanging the test.
    EXPECT_TRUE(s.u.quit.waitFor(std::chrono::seconds(30)));
}

}  // namespace
TEST(WindowAPI, TheStartAtLoginIsOneChoiceForTheComputer) {
    Served s;
    bool on = false;
    std::vector<std::string> calls;
    s.u.ops.autostartOn = [&] { return on; };
    s.u.ops.setAutostart = [&](bool want, bool asItem) -> Status {
        // Recorded before the refusal below, so refused attempts are listed too. `{:d}` prints the
        // flags as digits: "1 0" would be on, not as an item.
        calls.push_back(fmt::format("{:d} {:d}", want, asItem));
        // The size already includes the current call, so switching on works the first time and
        // fails on the third call, after one on and one off.
        if (want && calls.size() > 2) return sw::fail("systemd не включил автозапуск: отказ");
        on = want;
        return {};
    };
    s.u.background = true;
    s.serve();
    EXPECT_EQ(s.state()["autostart"], false);
    // No account is named: the choice is not an account's.
    EXPECT_EQ(s.call("/api/autostart", {{"on", true}}).body, "{\"ok\":true}\n");
    EXPECT_EQ(s.state()["autostart"], true);
    EXPECT_EQ(s.call("/api/autostart", {{"on", false}}).status, 200);
    EXPECT_EQ(s.state()["autostart"], false);
    // A refusal is the page's error, and the state tells what holds.
    Reply refused = s.call("/api/autostart", {{"on", true}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], "systemd не включил автозапуск: отказ");
    EXPECT_EQ(s.state()["autostart"], false);
    // Text in place of a flag is refused while the request is parsed, so it adds no fourth entry
    // to `calls`.
    EXPECT_EQ(s.call("/api/autostart", {{"on", "yes"}}).json()["error"], "запрос не разобран");
    // This window was started by the login item: turning it off leaves the process serving.
    EXPECT_EQ(calls, (std::vector<std::string>{"1 1", "0 1", "1 1"}));
}

}  // namespace sw::app

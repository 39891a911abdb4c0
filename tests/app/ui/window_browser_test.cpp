// The window in a real browser: Debian's Chromium, driven by the scenarios in browser/ through
// playwright-core, against the built program and the window's peers. A scenario asks this test
// to act on the program and the peers through "@name argument" lines; the test answers one
// line each and afterwards checks what the page's actions left on the peers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/human.h"
#include "home.h"
#include "node_script.h"
#include "stashwell_version.h"
#include "support/bytes.h"
#include "support/peer_missing.h"
#include "window_peers.h"

namespace sw::app::testing {
namespace {

using Handlers = ScriptHandlers;

// The scenario gets this application id through OWN_APP; the test then looks for it in the
// authorize request and in the saved account.
const std::string ownApp = "0123456789abcdef0123456789abcdef";

// The peers are started once and shared by the whole suite, while the home folder is new for each
// test. A test that changes a peer therefore has to put it back before it ends, and the tests that
// copy or check a bucket use separate ones.
class WindowInBrowser : public ::testing::Test {
protected:
    // A failed start is only recorded here; SetUp() then reports it for each test, as peers_ stays
    // null.
    static void SetUpTestSuite() {
        auto p = WindowPeers::start({"dest", "copy", "quit"});
        if (!p) {
            startError_ = p.error().message();
            return;
        }
        peers_ = std::move(*p);
    }
    // Ends the peers with the suite instead of leaving them to the destruction of static objects
    // at exit.
    static void TearDownTestSuite() { peers_.reset(); }

    void SetUp() override {
        if (!startError_.empty()) SW_PEER_MISSING("test peers unavailable: " + startError_);
        const char* dir = std::getenv("STASHWELL_SHOTS");
        // An empty variable counts as unset, and the pictures then go into the test's home folder.
        shots_ = dir != nullptr && *dir != '\0' ? fs::path(dir) : home_.dir / "shots";
        fs::create_directories(shots_);
    }

    // Writes the settings under the name the program looks for: "stashwell" becomes
    // ".stashwell.json" in the home folder. Call it before the program is started, so that the
    // account is there when it loads.
    void writeAccount(const std::string& id, const config& c) {
        ASSERT_TRUE(save((home_.dir / ("." + id + ".json")).string(), c));
    }

    // The scenario with the page address and what every scenario needs to know.
    ScriptRun run(const std::string& name, const std::string& address, std::vector<std::string> extra,
                  const Handlers& handlers) {
        // extra was taken by value, so these additions do not reach the caller's list.
        extra.push_back("STASHWELL_PAGE=" + address);
        extra.push_back("STASHWELL_SHOTS=" + shots_.string());
        extra.push_back(std::string("LOGIN=") + WindowPeers::login);
        extra.push_back(std::string("TOKEN=") + WindowPeers::token);
        extra.push_back(std::string("MAIL_PASSWORD=") + WindowPeers::mailPassword);
        extra.push_back(std::string("VERSION=") + STASHWELL_VERSION);
        ScriptRun r =
            runNodeScript(std::string(STASHWELL_SOURCE_DIR) + "/tests/app/ui/browser/" + name, extra, handlers);
        // The log is printed here even when the scenario succeeds; the tests themselves show it
        // only on failure.
        if (std::getenv("STASHWELL_BROWSER_LOG") != nullptr) std::cout << r.log << "\n";
        return r;
    }

    // Commands for slowing the Disk's downloads, shared by several scenarios. Any argument of hold
    // other than "on" releases them, and pace takes a number of milliseconds. The lambdas capture
    // nothing because peers_ is static. A test that uses them must release the downloads
    // afterwards.
    Handlers storageHandlers() {
        return {
            {"hold",
             [](const std::string& on) {
                 peers_->holdDownloads(on == "on");
                 return "ok";
             }},
            {"pace",
             [](const std::string& ms) {
                 peers_->paceDownloads(std::chrono::milliseconds(std::stol(ms)));
                 return "ok";
             }},
        };
    }

    Home home_;
    fs::path shots_;
    static inline std::unique_ptr<WindowPeers> peers_;
    static inline std::string startError_;
};

TEST_F(WindowInBrowser, ANewAccountSignsInThroughThePageAndASecondOneTheFallbackWay) {
    WindowProgram program(*peers_, home_.dir);
    auto address = program.address();
    ASSERT_TRUE(address) << address.error().message();
    // The text holds non-ASCII letters, an ampersand and angle brackets, which would come out
    // damaged if put unescaped into a URL or HTML.
    const std::string refusal = "Пользователь отказал в доступе & <ушёл>";
    auto r = run("sign_in.mjs", *address, {"OWN_APP=" + ownApp, "REFUSAL=" + refusal},
                 {{"refuse",
                   [](const std::string& why) {
                       peers_->oauth().refuse(why);
                       return "ok";
                   }},
                  {"grant", [](const std::string&) {
                       peers_->oauth().grant();
                       return "ok";
                   }}});
    // Repeated after the run, since a scenario that fails halfway may leave the shared peer
    // refusing the next test.
    peers_->oauth().grant();
    EXPECT_EQ(r.code, 0) << r.log << "\n--- program ---\n" << program.output();

    // The sign-in went through the user's application, back to this window.
    EXPECT_EQ(peers_->oauth().lastAuthorize("client_id"), ownApp);
    // The address must name localhost and the port this very program listens on, or the browser
    // would not come back to it.
    EXPECT_EQ(peers_->oauth().lastAuthorize("redirect_uri"),
              "http://localhost:" + std::to_string(program.port()) + "/oauth");
    const Loaded first = load(home_.file(".stashwell.json"));
    ASSERT_TRUE(first.cfg);
    EXPECT_EQ(first.cfg->Login, WindowPeers::login);
    EXPECT_EQ(first.cfg->Disk.Token, WindowPeers::token);
    EXPECT_EQ(first.cfg->Disk.ClientID, ownApp);
    // The scenario must end with no file for a second account left in the home folder.
    EXPECT_FALSE(fs::exists(home_.file(".stashwell-2.json")));
}

TEST_F(WindowInBrowser, BucketAndFolderAreChosenChecked) {
    config c = peers_->signedIn("dest", "");
    // With the secret removed from the file, the one found there at the end can only have been
    // entered through the page.
    c.Bucket.Secret.clear();
    c.Bucket.Disabled = false;
    writeAccount("stashwell", c);
    // Two different folders, so that the saved path shows which way of choosing came last: it has
    // to be the chooser's. Its name has a space and Cyrillic letters.
    const fs::path typed = home_.dir / "typed", chosen = home_.dir / "Внешний диск" / "Яндекс";
    fs::create_directories(typed);
    fs::create_directories(chosen);
    // The folder chooser a user would see, replaced by one that picks the folder at once.
    const fs::path bin = home_.dir / "bin";
    fs::create_directories(bin);
    home_.write("bin/zenity", "#!/bin/sh\nprintf '%s\\n' '" + chosen.string() + "'\n");
    ::chmod((bin / "zenity").c_str(), 0755);

    // The chooser is only asked for where there is a display; none is opened.
    WindowProgram program(*peers_, home_.dir, {.pathFirst = bin, .env = {"DISPLAY=:0"}});
    auto address = program.address();
    ASSERT_TRUE(address) << address.error().message();
    // Kept for two uses: the scenario gets it as NORMAL to set the size back itself, and the test
    // restores it after the run in any case. HUGE is 2 to the power of 52, or 4503599627370496
    // bytes.
    const int64_t normal = peers_->rest().usedSpace;
    auto r = run("destinations.mjs", *address,
                 {"ENDPOINT=" + peers_->bucketEndpoint(), "SECRET=" + std::string(WindowPeers::secret),
                  "FOLDER_TYPED=" + typed.string(), "FOLDER_CHOSEN=" + chosen.string(),
                  "HUGE=" + std::to_string(int64_t{1} << 52), "NORMAL=" + std::to_string(normal)},
                 {{"disk-used",
                   [](const std::string& n) {
                       peers_->rest().usedSpace = std::stoll(n);
                       return "ok";
                   }},
                  {"unplug", [](const std::string& path) {
                       // Renaming makes the folder vanish from its path, as a disconnected disk
                       // would. The error code form does not throw, so the scenario gets the
                       // reason as its answer.
                       std::error_code ec;
                       fs::rename(path, path + " (отключён)", ec);
                       return ec ? ec.message() : "ok";
                   }}});
    peers_->rest().usedSpace = normal;
    EXPECT_EQ(r.code, 0) << r.log << "\n--- program ---\n" << program.output();

    const Loaded saved = load(home_.file(".stashwell.json"));
    ASSERT_TRUE(saved.cfg);
    EXPECT_EQ(saved.cfg->Bucket.Secret, WindowPeers::secret);
    EXPECT_EQ(saved.cfg->Bucket.Name, "dest");
    EXPECT_TRUE(saved.cfg->Local.Enabled);
    // The path is compared as text, so this holds even if the folder itself has been renamed by
    // then.
    EXPECT_EQ(saved.cfg->Local.Path, chosen.string());
    // The bucket check leaves nothing behind.
    EXPECT_TRUE(peers_->bucketContents("dest").empty());
}

TEST_F(WindowInBrowser, CopiesRunFromThePageIntoBucketAndFolder) {
    const fs::path folder = home_.dir / "Копия";
    fs::create_directories(folder);
    writeAccount("stashwell", peers_->signedIn("copy", folder));
    WindowProgram program(*peers_, home_.dir);
    auto address = program.address();
    ASSERT_TRUE(address) << address.error().message();

    int64_t mailBytes = 0;
    for (const auto& m : peers_->mail) mailBytes += static_cast<int64_t>(m.size());
    const auto& rest = peers_->rest();
    // What the trash holds is not part of the Disk's volume, and photounlimSize is added only to
    // the total. With 1000 used, 100 in the trash, 50 in photounlimSize and 200 of mail, the Disk
    // shows 900 and the total is 1150.
    const int64_t disk = rest.usedSpace - rest.trashSize;
    Handlers handlers = storageHandlers();
    // The answer is the number of objects in the bucket, not their size in bytes.
    handlers["bucket-size"] = [](const std::string&) { return std::to_string(peers_->bucketContents("copy").size()); };
    handlers["more-files"] = [](const std::string&) {
        // Twelve files, each with its own letter from a to l and its own length from 50000 to
        // 50011, so no two have the same content.
        for (int i = 0; i < 12; ++i)
            peers_->addDiskFile("Новое/" + std::to_string(i) + ".txt",
                                std::string(50000 + i, static_cast<char>('a' + i)));
        return "ok";
    };
    // Copied before the scenario runs, because the handler overwrites the peer's token; the same
    // copy serves to restore it. With "refused" the peer expects another token than the one the
    // program holds.
    const std::string token = peers_->rest().token;
    handlers["token"] = [token](const std::string& how) {
        peers_->rest().token = how == "refused" ? "another" : token;
        return "ok";
    };
    auto r = run("copies.mjs", *address,
                 {"VOLUME_MAIL=" + std::to_string(peers_->mail.size()) + " писем, " + human(mailBytes),
                  "VOLUME_DISK=" + human(disk), "VOLUME_TOTAL=" + human(mailBytes + disk + rest.photounlimSize)},
                 handlers);
    // Undoes whatever state the scenario stopped in, since the next test uses the same peers.
    peers_->holdDownloads(false);
    peers_->paceDownloads({});
    peers_->rest().token = token;
    EXPECT_EQ(r.code, 0) << r.log << "\n--- program ---\n" << program.output();

    // The bucket and the folder are each compared with what the peers hold, so a copy that reached
    // only one destination fails. differences() has to give an empty text, and otherwise the
    // failure message shows it.
    const Contents bucket = peers_->bucketContents("copy");
    EXPECT_EQ(WindowPeers::mailOf(bucket), peers_->mail);
    EXPECT_EQ(WindowPeers::differences(WindowPeers::diskOf(bucket), peers_->diskKeys()), "");
    // Starts at -1 so that a count that was never filled in cannot pass for zero.
    int temporary = -1;
    const Contents files = WindowPeers::folderContents(folder, &temporary);
    EXPECT_EQ(WindowPeers::mailOf(files), peers_->mail);
    EXPECT_EQ(WindowPeers::differences(WindowPeers::diskOf(files), peers_->diskKeys()), "");
    EXPECT_EQ(temporary, 0);
}

// Much changed on the Disk at once: the copy keeps the earlier versions, says so, and the
// window warns until the user presses «Понятно», a reload of the page included.
TEST_F(WindowInBrowser, MuchChangedAtOnceWarnsUntilSeen) {
    const fs::path folder = home_.dir / "Копия";
    fs::create_directories(folder);
    // The empty bucket name leaves the folder as the destination of this test.
    writeAccount("stashwell", peers_->signedIn("", folder));
    WindowProgram program(*peers_, home_.dir);
    auto address = program.address();
    ASSERT_TRUE(address) << address.error().message();
    auto name = [](int i) { return "Много/" + std::to_string(i) + ".txt"; };
    Handlers handlers = storageHandlers();
    // Answers with the number of all files and photos on the Disk, those that were there before
    // included, not just the 60 added.
    handlers["add-files"] = [&](const std::string&) {
        for (int i = 0; i < 60; ++i) peers_->addDiskFile(name(i), "как было " + std::to_string(i));
        return std::to_string(peers_->disk.size() + peers_->rest().photos.size());
    };
    handlers["change-files"] = [&](const std::string&) {
        // The same 60 names get contents with a different beginning, which is how old and new
        // versions are told apart below.
        for (int i = 0; i < 60; ++i) peers_->changeDiskFile(name(i), "зашифровано!!! " + std::to_string(i));
        return "ok";
    };
    auto r = run("earlier.mjs", *address, {}, handlers);
    EXPECT_EQ(r.code, 0) << r.log << "\n--- program ---\n" << program.output();
    int kept = 0;
    // Only files that begin with the first text are counted, so a new version stored here by
    // mistake would not help reach 60. A missing folder makes the iterator throw, which fails the
    // test as well.
    for (const auto& e : fs::recursive_directory_iterator(folder / "Прежние версии"))
        if (e.is_regular_file() && sw::testing::slurp(e.path()).starts_with("как было ")) kept++;
    EXPECT_EQ(kept, 60);
}

TEST_F(WindowInBrowser, QuitFromThePageAndAnOldPageAfterARestart) {
    writeAccount("stashwell", peers_->signedIn("quit", ""));
    // Held by pointer because the restart handler puts a new program in its place; the handlers
    // capture the pointer by reference and so act on the current one.
    auto program = std::make_unique<WindowProgram>(*peers_, home_.dir);
    // Remembered so that the restarted program answers at the same port, where the page left open
    // from before still sends its requests.
    const int port = program->port();
    auto address = program->address();
    ASSERT_TRUE(address) << address.error().message();
    // The address of the latest start. The restart handler needs it to open a session with the
    // running program.
    std::string current = *address;

    Handlers handlers = storageHandlers();
    handlers["alive"] = [&](const std::string&) { return program->running() ? "yes" : "no"; };
    // Waits until the program has ended, so the scenario should ask for it only after it has made
    // the program quit.
    handlers["exit"] = [&](const std::string&) { return std::to_string(program->wait()); };
    // Starts the program again on the same port; a running one is closed first, as another page would.
    handlers["restart"] = [&](const std::string&) -> std::string {
        if (program->running()) {
            // The order matters: the session is opened first, quit is posted next, and the wait
            // begins only after a 200, so a refused quit gives an answer instead of a hang.
            WindowSession s(port);
            if (!s.open(current) || s.post("/api/quit", "{}").status != 200 || program->wait() != 0)
                return "the running program did not close";
        }
        // The new program is constructed before the old object is destroyed, so the old process
        // must already have ended and freed the port.
        program = std::make_unique<WindowProgram>(*peers_, home_.dir, WindowProgram::Options{.port = port});
        auto next = program->address();
        if (!next) return next.error().message();
        // Updated only on success; after a failed start the scenario gets the error text instead
        // of an address.
        current = *next;
        return current;
    };
    auto r = run("quit_restart.mjs", current, {}, handlers);
    // The peers outlive this test, so downloads must not stay held if the scenario broke off
    // early.
    peers_->holdDownloads(false);
    EXPECT_EQ(r.code, 0) << r.log << "\n--- program ---\n" << program->output();
}

}  // namespace
}  // namespace sw::app::testing

// The setup dialogue of the built program, typed at through a pseudo-terminal as a user types:
// a real bucket (s3rver over TLS), a real mailbox (Dovecot, XOAUTH2 checked by a token service),
// the scripted Disk API and a scripted login-information service, all on loopback.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/disk_rest_fake.h"
#include "peers/dovecot.h"
#include "s3/support.h"
#include "support/peer_missing.h"
#include "support/pty_process.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using sw::testing::PtyProcess;

const std::string user = "u@example.ru";
const std::string mailPassword = "mail-app-pass-7";
const std::string diskToken = "good-disk-token";  // opens the Disk, refused by the mail server
const std::string ownApp(32, 'c');                // the user's own Yandex application
// The application the build signs the terminal in through; usually none.
const std::string builtInApp = STASHWELL_TERMINAL_CLIENT_ID;
const std::string windowApp = STASHWELL_WINDOW_CLIENT_ID;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// What the user saw, without the terminal's carriage returns.
std::string plain(std::string s) {
    std::erase(s, '\r');
    return s;
}

bool canIsolateNetwork() {
    static const bool ok = std::system("unshare -rn true >/dev/null 2>&1") == 0;
    return ok;
}

class SetupDialogue : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The login information and the token check of the mail server: only the Disk token is a
        // known Yandex account, and the mail server accepts no token at all, so mail needs the
        // application password.
        yandex_ = std::make_unique<httplib::Server>();
        yandex_->Get("/info", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_header_value("Authorization") != "OAuth " + diskToken) {
                res.status = 401;
                res.set_content(R"({"error": "invalid_token"})", "application/json");
                return;
            }
            if (hostileInfo_) {
                res.set_content(R"({"login": "u", "default_email": "u\u001b]0;pwned\u0007@example.ru\nГотово."})",
                                "application/json");
                return;
            }
            res.set_content(R"({"login": "u", "default_email": "u@example.ru"})", "application/json");
        });
        yandex_->Get("/tokeninfo", [](const httplib::Request&, httplib::Response& res) {
            res.status = 401;
            res.set_content(R"({"error": "invalid_token"})", "application/json");
        });
        int port = yandex_->bind_to_any_port("127.0.0.1");
        yandexThread_ = std::thread([] { yandex_->listen_after_bind(); });
        // A stop before the listening has begun is lost: the suite's end would wait for ever.
        while (!yandex_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        yandexBase_ = "http://127.0.0.1:" + std::to_string(port);

        disk_ = std::make_unique<sw::fakes::DiskRestFake>();
        disk_->token = diskToken;

        try {
            s3_ = std::make_unique<sw::s3::testing::S3rver>(std::initializer_list<std::string>{"backup"});
        } catch (const std::exception& e) {
            startError_ = e.what();
            return;
        }
        sw::peers::Dovecot::Options opt;
        opt.users = {{user, mailPassword}};
        opt.tokeninfoURL = yandexBase_ + "/tokeninfo?access_token=";
        auto d = sw::peers::Dovecot::start(opt);
        if (!d) {
            startError_ = d.error().message();
            return;
        }
        dovecot_ = std::move(*d);
        dovecot_->addFolder(user, "Archive");

        // One file of roots the program trusts: the bucket's CA and the mail server's.
        bundle_ = std::make_unique<sw::s3::testing::TempDir>();
        std::ofstream(bundle_->path() / "roots.pem")
            << slurp(sw::s3::testing::tlsDir() / "ca.pem") << slurp(dovecot_->caFile());
    }
    static void TearDownTestSuite() {
        dovecot_.reset();
        s3_.reset();
        disk_.reset();
        if (yandex_) yandex_->stop();
        if (yandexThread_.joinable()) yandexThread_.join();
        yandex_.reset();
        bundle_.reset();
    }
    void SetUp() override {
        if (!startError_.empty()) SW_PEER_MISSING("test peers unavailable: " + startError_);
        home_ = dir_.path() / "home";
        copy_ = dir_.path() / "copy";
        fs::create_directories(home_);
        fs::create_directories(copy_);
    }

    std::string settingsPath() const { return (home_ / ".stashwell.json").string(); }
    std::string bucketAddress() const { return "127.0.0.1:" + std::to_string(s3_->port()); }

    std::vector<std::string> env() const {
        return {
            "HOME=" + home_.string(),
            "PATH=/usr/bin:/bin",
            "LANG=C.UTF-8",
            "SSL_CERT_FILE=" + (bundle_->path() / "roots.pem").string(),
            "STASHWELL_NO_BROWSER=1",
            "STASHWELL_PORT=1",
            "STASHWELL_IMAP=" + dovecot_->addr(),
            "STASHWELL_DISK_API=" + disk_->base(),
            "STASHWELL_WEBDAV=http://127.0.0.1:1",
            "STASHWELL_OAUTH=http://127.0.0.1:1",
            "STASHWELL_LOGIN_INFO=" + yandexBase_ + "/info",
        };
    }

    // Settings of an earlier setup: a bucket in use, the user's own application and a token.
    json earlier() const {
        return {
            {"bucket",
             {{"endpoint", "127.0.0.1:1"},
              {"region", "us-east-1"},
              {"bucket", "old"},
              {"access_key", "A"},
              {"secret_key", "S"},
              {"addressing", "path"}}},
            {"local", {{"enabled", false}, {"path", ""}}},
            {"login", user},
            {"mail", {{"enabled", true}, {"host", ""}, {"app_password", ""}, {"include_spam_and_trash", false}}},
            {"disk",
             {{"enabled", true},
              {"oauth_token", diskToken},
              {"client_id", ownApp},
              {"app_password", ""},
              {"folder", ""}}},
        };
    }
    // Private, as the program writes it.
    void write(const json& j) const {
        std::ofstream(settingsPath()) << j.dump(2);
        fs::permissions(settingsPath(), fs::perms::owner_read | fs::perms::owner_write);
    }

    sw::s3::testing::TempDir dir_;
    fs::path home_, copy_;

    static inline std::unique_ptr<httplib::Server> yandex_;
    static inline std::thread yandexThread_;
    static inline std::string yandexBase_;
    static inline std::unique_ptr<sw::fakes::DiskRestFake> disk_;
    static inline std::unique_ptr<sw::s3::testing::S3rver> s3_;
    static inline std::unique_ptr<sw::peers::Dovecot> dovecot_;
    static inline std::unique_ptr<sw::s3::testing::TempDir> bundle_;
    static inline std::string startError_;
    static inline std::atomic<bool> hostileInfo_{false};  // the login information names a hostile address
};

// The program on a terminal, answered prompt by prompt. After the first prompt that does not
// come, every later step is skipped, so one fault gives one failure, not a cascade of waits.
class Typist {
public:
    Typist(std::vector<std::string> argv, const std::vector<std::string>& env) : p_(argv, env) {}

    // Waits for text printed after everything seen so far.
    bool see(std::string_view want) {
        if (lost_) return false;
        std::string text;  // the terminal ends its lines with "\r\n"
        for (char c : want) {
            if (c == '\n') text += '\r';
            text += c;
        }
        if (!p_.waitFor(text, std::chrono::seconds(30), pos_)) {
            lost_ = true;
            ADD_FAILURE() << "never printed: " << want << "\n--- output ---\n" << plain(p_.output());
            return false;
        }
        pos_ = p_.output().find(text, pos_) + text.size();
        return true;
    }
    // Waits for the prompt, then types the answer and Enter.
    void answer(std::string_view prompt, std::string_view text) {
        if (see(prompt)) p_.type(std::string(text) + "\n");
    }
    void endInput() {
        if (!lost_) p_.endInput();
    }
    int wait() { return p_.wait(std::chrono::seconds(120)); }
    PtyProcess& pty() { return p_; }
    std::string output() const { return plain(p_.output()); }

private:
    PtyProcess p_;
    size_t pos_ = 0;
    bool lost_ = false;
};

TEST_F(SetupDialogue, SetupOnlyAsksForEverythingAndSavesIt) {
    Typist t({STASHWELL_PROGRAM, "setup-only"}, env());
    t.see("Всё сохраняется только на этом компьютере: " + settingsPath());
    t.answer("Куда, номер [1]: ", "3");
    // A bucket that does not exist, then the right one.
    t.answer("Где лежит бакет, номер [1]: ", "5");
    t.answer("Адрес S3: ", bucketAddress());
    t.answer("Регион: ", "us-east-1");
    t.answer("Имя бакета: ", "missing");
    t.answer("Идентификатор ключа (access key): ", "S3RVER");
    t.answer("Секретный ключ (secret key): ", "S3RVER");
    t.see("проверяю доступ к бакету… не получилось: ");
    t.answer("Ввести заново? (д/н) [д]: ", "");
    t.see("== Бакет ==\n  1 — VK Cloud");  // the presets again, though an address was given
    t.answer("Где лежит бакет, номер [1]: ", "5");
    t.answer("Адрес S3: ", "https://" + bucketAddress() + "/");
    t.answer("Регион: ", "us-east-1");
    t.answer("Имя бакета [missing]: ", "backup");
    t.answer("Идентификатор ключа (access key) [S3RVER]: ", "");
    t.answer("Секретный ключ (secret key) [Enter — оставить прежний]: ", "");
    t.see("проверяю доступ к бакету… работает");
    t.answer("Папка: ", copy_.string() + "/");
    t.see("  свободно на диске: ");
    // Without an application of the build's own, the user gives the ClientID of theirs.
    const std::string app = builtInApp.empty() ? ownApp : builtInApp;
    if (builtInApp.empty()) {
        t.see("https://oauth.yandex.ru/client/new");
        t.see("http://localhost:1/oauth");
        t.answer("ClientID приложения: ", "not-an-id");
        t.answer("ClientID приложения: ", ownApp);
    }
    t.see("    http://127.0.0.1:1/authorize?response_type=token&client_id=" + app + "\n");
    t.answer("Токен: ", "refused-token");
    t.see("проверяю токен… Диск не открылся: ");
    t.answer("Ввести токен заново? (д/н) [д]: ", "да");
    t.answer("Токен: ", diskToken);
    t.see("проверяю токен… Диск открыт");
    t.answer("Логин Яндекса целиком, например ivan@yandex.ru [u@example.ru]: ", "");
    t.answer("Копировать почту? (д/н) [д]: ", "");
    t.see("проверяю вход в почту… не получилось: ");
    t.see("Пароли приложений → «Почта».");
    t.answer("Пароль приложения «Почта» (Enter — попробовать токеном ещё раз, «нет» — без почты): ", mailPassword);
    t.see("проверяю вход в почту… работает, папок: 2\n");
    t.answer("Копировать также спам и корзину? (д/н) [н]: ", "Да");
    t.answer("Копировать Диск? (д/н) [д]: ", "");
    t.answer("Копировать только одну папку Диска (Enter — весь Диск): ", "Фото");
    t.see("\nНастройки сохранены: " + settingsPath() + "\n");
    EXPECT_EQ(t.wait(), 0);

    std::string out = t.output();
    for (const std::string& secret : {diskToken, mailPassword, std::string("refused-token")})
        EXPECT_EQ(out.find(secret), std::string::npos) << "typed secret shown: " << secret;

    struct stat st {};
    ASSERT_EQ(::stat(settingsPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    json want = {
        {"bucket",
         {{"endpoint", "https://" + bucketAddress() + "/"},
          {"region", "us-east-1"},
          {"bucket", "backup"},
          {"access_key", "S3RVER"},
          {"secret_key", "S3RVER"},
          {"addressing", "path"}}},
        {"local", {{"enabled", true}, {"path", copy_.string()}}},
        {"login", user},
        {"mail",
         {{"enabled", true},
          {"host", dovecot_->addr()},
          {"app_password", mailPassword},
          {"include_spam_and_trash", true}}},
        {"disk",
         {{"enabled", true}, {"oauth_token", diskToken}, {"client_id", app}, {"app_password", ""}, {"folder", "Фото"}}},
    };
    EXPECT_EQ(json::parse(slurp(settingsPath())), want);

    // The access check cleaned up after itself.
    for (const auto& e : fs::recursive_directory_iterator(s3_->dataDir()))
        EXPECT_EQ(e.path().filename().string().find("_stashwell-check"), std::string::npos) << e.path();
}

// A key that may not delete is enough: the check says so, names the probe it left, and the
// probe's own DELETE is the only one the bucket ever gets.
TEST_F(SetupDialogue, ABucketKeyThatCannotDeleteIsEnough) {
    sw::s3::testing::S3rver locked({"locked"}, {.refuseDeletes = "AccessDenied"});
    Typist t({STASHWELL_PROGRAM, "setup-only"}, env());
    t.answer("Куда, номер [1]: ", "1");
    t.answer("Где лежит бакет, номер [1]: ", "5");
    t.answer("Адрес S3: ", "127.0.0.1:" + std::to_string(locked.port()));
    t.answer("Регион: ", "us-east-1");
    t.answer("Имя бакета: ", "locked");
    t.answer("Идентификатор ключа (access key): ", "S3RVER");
    t.answer("Секретный ключ (secret key): ", "S3RVER");
    t.see(
        "проверяю доступ к бакету… работает\n  Ключ не может удалять из бакета — так копию не сотрёт ничто на этом "
        "компьютере. Пробный файл _stashwell-check остался в бакете.\n");
    const std::string app = builtInApp.empty() ? ownApp : builtInApp;
    if (builtInApp.empty()) t.answer("ClientID приложения: ", ownApp);
    t.answer("Токен: ", diskToken);
    t.see("Диск открыт");
    t.answer("Логин Яндекса целиком, например ivan@yandex.ru [u@example.ru]: ", "");
    t.answer("Копировать почту? (д/н) [д]: ", "н");
    t.answer("Копировать Диск? (д/н) [д]: ", "");
    t.answer("Копировать только одну папку Диска (Enter — весь Диск): ", "");
    t.see("\nНастройки сохранены: " + settingsPath() + "\n");
    EXPECT_EQ(t.wait(), 0);
    EXPECT_EQ(json::parse(slurp(settingsPath()))["bucket"]["bucket"], "locked");
    EXPECT_EQ(locked.count("DELETE"), 1) << "the probe's, refused";
}

TEST_F(SetupDialogue, SetupWordFolderOnlyWithoutMailAndNoCopy) {
    json before = earlier();
    before["disk"]["app_password"] = "webdav-pass";
    // A build with both applications: the window's, found in the settings, gives way to the
    // terminal's. Otherwise the user's own application is kept.
    const bool replaced = !builtInApp.empty() && !windowApp.empty();
    const std::string app = replaced ? builtInApp : ownApp;
    if (replaced) before["disk"]["client_id"] = windowApp;
    write(before);
    Typist t({STASHWELL_PROGRAM, "setup"}, env());
    t.answer("Куда, номер [1]: ", "2");
    t.see("== Папка ==");
    t.answer("Папка: ", (dir_.path() / "unplugged").string());
    t.see("  не подходит: ");
    t.answer("Указать другую? (д/н) [д]: ", "");
    t.answer("Папка [" + (dir_.path() / "unplugged").string() + "]: ", copy_.string());
    t.see("  свободно на диске: ");
    t.see("    http://127.0.0.1:1/authorize?response_type=token&client_id=" + app + "\n");
    t.answer("Токен [Enter — оставить прежний]: ", "");
    t.see("Диск открыт");
    t.answer("Логин Яндекса целиком, например ivan@yandex.ru [u@example.ru]: ", "");
    t.answer("Копировать почту? (д/н) [д]: ", "y");
    t.see("не получилось: ");
    t.answer("«нет» — без почты): ", "НЕТ");
    t.answer("Копировать Диск? (д/н) [д]: ", "");
    t.answer("Копировать только одну папку Диска (Enter — весь Диск): ", "");
    t.see("Настройки сохранены: ");
    t.answer("Запустить копирование сейчас? (д/н) [д]: ", "нет");
    EXPECT_EQ(t.wait(), 0);
    std::string out = t.output();
    EXPECT_EQ(out.find("== Бакет =="), std::string::npos);
    EXPECT_EQ(out.find("Ни почта"), std::string::npos) << "copied after no";

    json got = json::parse(slurp(settingsPath()));
    EXPECT_EQ(got["bucket"]["disabled"], true);
    EXPECT_EQ(got["bucket"]["bucket"], "old");  // switched off, not forgotten
    EXPECT_EQ(got["local"], (json{{"enabled", true}, {"path", copy_.string()}}));
    EXPECT_EQ(got["mail"]["enabled"], false);
    EXPECT_EQ(got["disk"]["enabled"], true);
    EXPECT_EQ(got["disk"]["client_id"], app);
    EXPECT_EQ(got["disk"]["app_password"], "");  // the Disk is read with the token now
}

// Once input has ended every prompt takes its default; a retry question must not say yes for
// ever. The dialogue ends with the step's error and leaves the settings file as it was.
TEST_F(SetupDialogue, EndOfInputEndsAFailingStep) {
    struct Step {
        std::string prompt, answer;
    };
    struct Case {
        std::string name;
        bool ownApp;  // the settings name the user's application
        std::vector<Step> steps;
        std::string lastPrompt, error;
    } cases[] = {
        {"folder",
         true,
         {{"Куда, номер [1]: ", "2"}, {"Папка: ", "/nowhere/at/all"}},
         "Указать другую? (д/н) [д]: ",
         "папка недоступна"},
        {"token",
         true,
         {{"Куда, номер [1]: ", "2"}, {"Папка: ", "COPY"}, {"Токен [Enter — оставить прежний]: ", "refused-token"}},
         "Ввести токен заново? (д/н) [д]: ",
         "нет доступа к Яндексу"},
        {"application",
         false,
         {{"Куда, номер [1]: ", "2"}, {"Папка: ", "COPY"}, {"ClientID приложения: ", "123"}},
         "ClientID приложения: ",
         "нет доступа к Яндексу"},
        {"mail",
         true,
         {{"Куда, номер [1]: ", "2"},
          {"Папка: ", "COPY"},
          {"Токен [Enter — оставить прежний]: ", ""},
          {"[u@example.ru]: ", ""},
          {"Копировать почту? (д/н) [д]: ", ""}},
         "«нет» — без почты): ",
         "почта недоступна"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.ownApp && !builtInApp.empty()) continue;  // the build's application is used then
        json before = earlier();
        if (!c.ownApp) before["disk"]["client_id"] = "";
        write(before);
        std::string saved = slurp(settingsPath());
        Typist t({STASHWELL_PROGRAM, "setup"}, env());
        for (const auto& s : c.steps) t.answer(s.prompt, s.answer == "COPY" ? copy_.string() : s.answer);
        if (t.see(c.lastPrompt)) t.endInput();
        t.see("Настройка не завершена: " + c.error + "\n");
        EXPECT_EQ(t.wait(), 1);
        EXPECT_EQ(slurp(settingsPath()), saved);
    }
}

// An address from the login information that would retitle the terminal and forge a line is
// offered escaped; nothing but the dialogue's own line breaks reaches the terminal.
TEST_F(SetupDialogue, HostileLoginInformationShowsEscaped) {
    write(earlier());
    hostileInfo_ = true;
    Typist t({STASHWELL_PROGRAM, "setup"}, env());
    t.answer("Куда, номер [1]: ", "2");
    t.answer("Папка: ", copy_.string());
    t.answer("Токен [Enter — оставить прежний]: ", "");
    const bool offered =
        t.see("Логин Яндекса целиком, например ivan@yandex.ru [u\\x1b]0;pwned\\x07@example.ru\\x0aГотово.]: ");
    hostileInfo_ = false;
    if (offered) t.endInput();
    t.see("Настройка не завершена: ");
    EXPECT_EQ(t.wait(), 1);
    const std::string out = t.output();
    for (unsigned char b : out) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << int(b) << "\n" << out;
    EXPECT_EQ(out.find("\nГотово."), std::string::npos) << out;
}

// Ctrl-C while a secret is typed must not leave the user's terminal without echo.
TEST_F(SetupDialogue, InterruptAtAHiddenPromptGivesTheEchoBack) {
    write(earlier());
    Typist t({STASHWELL_PROGRAM, "setup"}, env());
    t.answer("Куда, номер [1]: ", "2");
    t.answer("Папка: ", copy_.string());
    if (t.see("Токен [Enter — оставить прежний]: ")) {
        EXPECT_FALSE(t.pty().terminal().c_lflag & ECHO);
        t.pty().type("\x03");
    }
    EXPECT_EQ(t.wait(), -1);  // ended by the signal, as it would have been
    EXPECT_TRUE(t.pty().terminal().c_lflag & ECHO);
}

// A fresh record answered with Enter everywhere chooses the bucket of the first preset, whose
// real host name is kept: run where no network exists, so the check fails at once.
TEST_F(SetupDialogue, EnterEverywhereOnAFreshRecord) {
    if (!canIsolateNetwork()) GTEST_SKIP() << "no empty network namespace (unshare -rn) on this system";
    Typist t({"/usr/bin/unshare", "-rn", STASHWELL_PROGRAM, "-cli"}, env());
    t.answer("Куда, номер [1]: ", "");
    t.see("  1 — VK Cloud — рекомендуем: регистрация проще и быстрее\n  2 — Selectel\n");
    t.answer("Где лежит бакет, номер [1]: ", "");
    t.answer("Адрес S3 [hb.ru-msk.vkcs.cloud]: ", "");
    t.answer("Регион [ru-msk]: ", "");
    t.answer("Имя бакета: ", "");
    t.answer("Идентификатор ключа (access key): ", "");
    t.answer("Секретный ключ (secret key): ", "");
    t.see("проверяю доступ к бакету… не получилось: ");
    t.answer("Ввести заново? (д/н) [д]: ", "");
    t.see("== Бакет ==\n  1 — VK Cloud");
    if (t.see("Где лежит бакет, номер [1]: ")) t.endInput();
    t.see("Настройка не завершена: бакет недоступен\n");
    EXPECT_EQ(t.wait(), 1);
    EXPECT_FALSE(fs::exists(settingsPath()));
}

}  // namespace

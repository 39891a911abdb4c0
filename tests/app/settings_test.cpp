#include "app/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "core/time.h"

namespace sw::app {
namespace {

namespace fs = std::filesystem;

// A fresh folder per test, removed afterwards.
class SettingsTest : public ::testing::Test {
protected:
    fs::path dir;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "settings-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }

    std::string file(const std::string& name) const { return (dir / name).string(); }

    static void write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream buf;
        buf << in.rdbuf();
        return buf.str();
    }
    static unsigned mode(const std::string& path) {
        struct stat st {};
        EXPECT_EQ(::stat(path.c_str(), &st), 0);
        return st.st_mode & 07777;
    }
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

config sample() {
    config c;
    c.Bucket = {"https://hb.ru-msk.vkcs.cloud/", "ru-msk", "копии", "AK", "SK \"q\"", "path", false};
    c.Local = {true, "/Volumes/Диск/копия"};
    c.Login = "ivan";
    c.Mail = {true, "", "mail-pass", "", true};
    c.Disk = {true, "", "client-1", "disk-pass", "Фото"};
    return c;
}

const char* const sampleJSON = R"({
  "bucket": {
    "endpoint": "https://hb.ru-msk.vkcs.cloud/",
    "region": "ru-msk",
    "bucket": "копии",
    "access_key": "AK",
    "secret_key": "SK \"q\"",
    "addressing": "path"
  },
  "local": {
    "enabled": true,
    "path": "/Volumes/Диск/копия"
  },
  "login": "ivan",
  "mail": {
    "enabled": true,
    "host": "",
    "app_password": "mail-pass",
    "include_spam_and_trash": true
  },
  "disk": {
    "enabled": true,
    "oauth_token": "",
    "client_id": "client-1",
    "app_password": "disk-pass",
    "folder": "Фото"
  }
}
)";

TEST_F(SettingsTest, SavedTextAndRoundTrip) {
    const std::string path = file("s.json");
    ASSERT_TRUE(save(path, sample()));
    // Key order, the keys left out when false or empty, disk.oauth_token always there.
    EXPECT_EQ(read(path), sampleJSON);
    EXPECT_EQ(mode(path), 0600u);

    // Every field set, including the optional ones, survives a save and a load.
    config full = sample();
    full.Bucket.Disabled = true;
    full.Mail.Token = "mail-token";
    full.Disk.Token = "disk-token";
    full.Mail.Host = "imap.example:993";
    full.OAuthExpires = Time::fromUnix(1'800'000'000);
    full.Repeat = {.Enabled = true, .NextRun = Time::fromUnix(1'700'000'000, 500'000'000), .LastClean = Time()};
    config repeatOff = sample();  // a repeat turned off still remembers its last clean copy
    repeatOff.Repeat.LastClean = Time::fromUnix(1'700'000'100);
    for (const config& c : {sample(), full, repeatOff, config{}}) {
        ASSERT_TRUE(save(path, c));
        Loaded l = load(path);
        ASSERT_TRUE(l.status) << l.status.error().message();
        ASSERT_TRUE(l.cfg.has_value());
        EXPECT_EQ(*l.cfg, c);
    }
    std::string text = read(path);
    EXPECT_EQ(text.find("disabled"), std::string::npos);
    EXPECT_NE(text.find("\"oauth_token\": \"\""), std::string::npos);
    EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
}

TEST_F(SettingsTest, SaveNarrowsOlderFileAndReplacesIt) {
    const std::string path = file("s.json");
    write(path, std::string(4000, 'x'));  // longer than the new content: nothing may remain
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    ASSERT_TRUE(save(path, sample()));
    EXPECT_EQ(mode(path), 0600u);
    EXPECT_EQ(read(path), sampleJSON);
    EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
}

// A file that others may read (or write) is narrowed to its owner as soon as it is read, with
// a note; its content stays. One already private, or not a file of ours to change, gets no
// note or says the narrowing failed.
TEST_F(SettingsTest, LoadNarrowsAFileOthersCouldRead) {
    const std::string path = file("s.json");
    const std::pair<mode_t, mode_t> cases[] = {{0644, 0600}, {0604, 0600}, {0660, 0600},
                                               {0755, 0700}, {0600, 0600}, {0400, 0400}};
    for (auto [was, now] : cases) {
        write(path, sampleJSON);
        ASSERT_EQ(::chmod(path.c_str(), was), 0);
        Loaded l = load(path);
        ASSERT_TRUE(l.status) << l.status.error().message();
        EXPECT_EQ(*l.cfg, sample());
        EXPECT_EQ(mode(path), unsigned(now)) << std::oct << was;
        EXPECT_EQ(read(path), sampleJSON);
        EXPECT_EQ(l.note, was == now ? ""
                                     : fmt::format("Файл настроек {} был доступен другим пользователям (права {:04o}), "
                                                   "теперь права {:04o}.",
                                                   path, was, now));
    }
    // A damaged file is narrowed as well: the secrets before the damage are just as readable.
    write(path, R"({"login": "ivan", "mail": {)");
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    Loaded l = load(path);
    EXPECT_FALSE(l.status);
    EXPECT_FALSE(l.note.empty());
    EXPECT_EQ(mode(path), 0600u);
}

// Temporary files that cut-off saves left are removed by the next save: only this file's own,
// only in its folder, only regular files, and only once no save can still be writing them.
TEST_F(SettingsTest, SaveRemovesTheLeftoversOfCutOffSaves) {
    const std::string path = file("s.json");
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(11);
    const std::pair<std::string, bool> cases[] = {
        {".s.json.tmp-0123456789ab", true},    // an old one of ours
        {".s.json.tmp-abcdefabcdef", true},    //
        {".s.json.tmp-0123456789", false},     // not the digits a save adds
        {".s.json.tmp-0123456789AB", false},   //
        {".s.json.tmp-0123456789abc", false},  //
        {".t.json.tmp-0123456789ab", false},   // another file's
        {"s.json.tmp-0123456789ab", false},    //
    };
    for (const auto& [name, gone] : cases) {
        write(file(name), "{\"bucket\": {\"secret_key\": \"S\"}}");
        fs::last_write_time(file(name), old);
    }
    write(file(".s.json.tmp-ffffffffffff"), "being written");  // recent: a save may be under way
    fs::create_directory(file(".s.json.tmp-eeeeeeeeeeee"));    // not a file
    fs::last_write_time(file(".s.json.tmp-eeeeeeeeeeee"), old);
    fs::create_directory(dir / "sub");
    write(file("sub/.s.json.tmp-0123456789ab"), "x");  // another folder
    fs::last_write_time(file("sub/.s.json.tmp-0123456789ab"), old);

    ASSERT_TRUE(save(path, sample()));
    for (const auto& [name, gone] : cases) EXPECT_EQ(fs::exists(file(name)), !gone) << name;
    EXPECT_TRUE(fs::exists(file(".s.json.tmp-ffffffffffff")));
    EXPECT_TRUE(fs::exists(file(".s.json.tmp-eeeeeeeeeeee")));
    EXPECT_TRUE(fs::exists(file("sub/.s.json.tmp-0123456789ab")));

    // A failed save removes nothing.
    fs::last_write_time(file(".s.json.tmp-ffffffffffff"), old);
    config bad = sample();
    bad.Login = "\xff";
    ASSERT_FALSE(save(path, bad));
    EXPECT_TRUE(fs::exists(file(".s.json.tmp-ffffffffffff")));
}

TEST_F(SettingsTest, SaveFailureLeavesNothing) {
    // A missing folder.
    Status s = save(file("absent/s.json"), sample());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), file("absent/s.json") + ": нет такого файла или папки");
    EXPECT_TRUE(names().empty());

    // The rename fails (the target is a folder that is not empty): the temporary file goes
    // and the folder stays as it was.
    fs::create_directories(dir / "s.json" / "inner");
    ASSERT_FALSE(save(file("s.json"), sample()));
    EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
    EXPECT_TRUE(fs::is_directory(dir / "s.json" / "inner"));

    // Text that is not UTF-8 (a password typed in another encoding) is refused, not altered,
    // and the old file stays.
    const std::string path = file("t.json");
    ASSERT_TRUE(save(path, sample()));
    config bad = sample();
    bad.Mail.Password = "\xcf\xe0\xf0\xee\xeb\xfc";
    s = save(path, bad);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "настройки не сохранены: в них есть текст не в кодировке UTF-8");
    EXPECT_EQ(read(path), sampleJSON);
    EXPECT_EQ(names(), (std::vector<std::string>{"s.json", "t.json"}));
}

// A process killed while it saves, at whatever moment: the file holds one whole record, the
// old or the new one, at 0600; at most temporary files of the save are left beside it.
TEST_F(SettingsTest, SaveKilledHalfWayLeavesOneWholeRecord) {
    const std::string path = file("s.json");
    config other = sample();
    other.Login = "petr";
    other.Bucket.Secret = std::string(20000, 's');  // a longer write, more moments to hit
    ASSERT_TRUE(save(path, sample()));
    for (int round = 0; round < 20; round++) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (bool flip = false;; flip = !flip) (void)save(path, flip ? sample() : other);
        }
        std::this_thread::sleep_for(std::chrono::microseconds(300 * (round + 1)));
        ::kill(pid, SIGKILL);
        int st = 0;
        ASSERT_EQ(::waitpid(pid, &st, 0), pid);
        Loaded l = load(path);
        ASSERT_TRUE(l.status) << "round " << round << ": " << l.status.error().message();
        EXPECT_TRUE(*l.cfg == sample() || *l.cfg == other) << "round " << round;
        EXPECT_EQ(mode(path), 0600u);
    }
    for (const auto& n : names()) {
        if (n != "s.json") {
            EXPECT_TRUE(n.starts_with(".s.json.tmp-")) << n;
            fs::last_write_time(file(n), fs::file_time_type::clock::now() - std::chrono::hours(1));
        }
    }
    // Once old, what the kills left goes with the next save.
    ASSERT_TRUE(save(path, sample()));
    EXPECT_EQ(names(), std::vector<std::string>{"s.json"});
}

TEST_F(SettingsTest, LoadFailures) {
    const std::string path = file("s.json");

    Loaded missing = load(file("none.json"));
    EXPECT_FALSE(missing.cfg.has_value());
    EXPECT_FALSE(missing.unreadable);
    ASSERT_FALSE(missing.status);
    EXPECT_EQ(missing.status.error().message(),
              "настройки не прочитаны: " + file("none.json") + ": нет такого файла или папки");

    // Something is there and cannot be read: the reason is told apart from a missing file.
    // (Permissions are left out: the tests may run as root, who reads everything.)
    fs::create_directory(file("folder.json"));
    write(file("plain"), "{}");
    fs::create_symlink(file("loop.json"), file("loop.json"));
    const std::pair<std::string, std::string> unreadable[] = {
        {file("folder.json"), "это папка, а не файл"},
        {file("plain") + "/s.json", "часть пути — это файл, а не папка"},
        {file("loop.json"), "слишком много символических ссылок"},
    };
    for (const auto& [at, reason] : unreadable) {
        Loaded l = load(at);
        EXPECT_FALSE(l.cfg.has_value()) << at;
        EXPECT_TRUE(l.unreadable) << at;
        ASSERT_FALSE(l.status) << at;
        EXPECT_EQ(l.status.error().message(), "настройки не прочитаны: " + at + ": " + reason);
    }

    struct Case {
        std::string text;
        std::string message;  // after "файл настроек <path>"; a trailing "байта " stands for any position
        config want;
    };
    config typed;
    typed.Login = "ivan";
    typed.Mail.Password = "p";
    typed.Disk.Enabled = true;
    config cut;  // what precedes the damage; a value cut in half is not taken
    cut.Login = "ivan";
    cut.Mail.Enabled = true;
    const Case cases[] = {
        {R"({"login": "ivan", "mail": {"enabled": true, "app_password": "se)", " повреждён: ошибка JSON около байта ",
         cut},
        {R"({"login": "ivan", "mail": {"enabled": true, "host": tr})", " повреждён: ошибка JSON около байта ", cut},
        {R"({"login": "ivan", "mail": {"enabled": true}} x)", " повреждён: ошибка JSON около байта ", cut},
        {"", " повреждён: ошибка JSON около байта ", config{}},
        {"[1, 2]", " повреждён: в нём не объект JSON", config{}},
        // Wrong kinds of values: those keys stay empty, everything else is read.
        {R"({"login": "ivan", "local": "x", "mail": {"enabled": "yes", "app_password": "p", "host": 993},
             "disk": {"enabled": true, "folder": ["a"]}})",
         ": неверный тип значения: local, mail.enabled, mail.host, disk.folder", typed},
        // A time that is not RFC 3339 is of the wrong kind as well.
        {R"({"login": "ivan", "mail": {"app_password": "p"}, "disk": {"enabled": true},
             "oauth_expires": "tomorrow", "repeat": {"enabled": 1, "next_run": "2027-01-04"}})",
         ": неверный тип значения: oauth_expires, repeat.enabled, repeat.next_run", typed},
    };
    for (const Case& c : cases) {
        write(path, c.text);
        Loaded l = load(path);
        ASSERT_FALSE(l.status) << c.text;
        // The byte position is the JSON library's own count; only its presence is checked.
        std::string msg = l.status.error().message();
        if (c.message.ends_with("байта ")) {
            EXPECT_TRUE(msg.size() > c.message.size() && std::isdigit(static_cast<unsigned char>(msg.back()))) << msg;
            msg.erase(msg.find_last_not_of("0123456789") + 1);
        }
        EXPECT_EQ(msg, "файл настроек " + path + c.message);
        ASSERT_TRUE(l.cfg.has_value()) << c.text;
        EXPECT_EQ(*l.cfg, c.want) << c.text;
    }
}

TEST_F(SettingsTest, DownloadLimitIsWrittenOnlyWhenSetAndReadOnlyAsANumberOfAtLeastZero) {
    const std::string path = file("s.json");
    config c;
    c.Login = "ivan";
    ASSERT_TRUE(save(path, c));
    EXPECT_EQ(read(path).find("download_mb_per_second"), std::string::npos);
    c.DownloadLimit = 2.5;
    ASSERT_TRUE(save(path, c));
    EXPECT_NE(read(path).find("\"download_mb_per_second\": 2.5"), std::string::npos);
    EXPECT_EQ(*load(path).cfg, c);

    for (const char* wrong : {R"("2.5")", "-1", "true"}) {
        write(path, std::string(R"({"login": "ivan", "download_mb_per_second": )") + wrong + "}");
        Loaded l = load(path);
        ASSERT_FALSE(l.status) << wrong;
        EXPECT_EQ(l.status.error().message(),
                  "файл настроек " + path + ": неверный тип значения: download_mb_per_second");
        EXPECT_EQ(l.cfg->DownloadLimit, 0) << wrong;
        EXPECT_EQ(l.cfg->Login, "ivan") << wrong;
    }
}

TEST_F(SettingsTest, LoadIgnoresUnknownAndMissingKeys) {
    const std::string path = file("s.json");
    write(path, R"({"future": {"x": 1}, "login": "ivan", "bucket": {"bucket": "b", "extra": 5, "region": null},
                    "mail": {"enabled": true}})");
    Loaded l = load(path);
    ASSERT_TRUE(l.status) << l.status.error().message();
    config want;
    want.Login = "ivan";
    want.Bucket.Name = "b";
    want.Mail.Enabled = true;
    EXPECT_EQ(*l.cfg, want);

    // A repeat written by a later version with fields this one lacks keeps what it knows.
    write(path, R"({"repeat": {"enabled": true, "next_run": "2027-01-04T10:00:00+03:00", "every": "2h"}})");
    l = load(path);
    ASSERT_TRUE(l.status) << l.status.error().message();
    EXPECT_TRUE(l.cfg->Repeat.Enabled);
    EXPECT_EQ(l.cfg->Repeat.NextRun, *parseRFC3339("2027-01-04T07:00:00Z"));
}

TEST(Settings, ConfigPath) {
    EXPECT_EQ(configPath("/a/b.json"), "/a/b.json");
    const char* old = std::getenv("HOME");
    std::string saved = old ? old : "";
    ::setenv("HOME", "/home/u", 1);
    EXPECT_EQ(configPath(""), "/home/u/.stashwell.json");
    ::setenv("HOME", "/home/u/", 1);
    EXPECT_EQ(configPath(""), "/home/u/.stashwell.json");
    ::unsetenv("HOME");
    EXPECT_EQ(configPath(""), "stashwell.json");
    if (old) ::setenv("HOME", saved.c_str(), 1);
}

TEST(Settings, UseBucketAndLocal) {
    struct Case {
        const char* what;
        std::function<void(config&)> change;
        bool bucket, local;
    };
    const Case cases[] = {
        {"both", [](config&) {}, true, true},
        {"bucket disabled", [](config& c) { c.Bucket.Disabled = true; }, false, true},
        {"no secret key", [](config& c) { c.Bucket.Secret.clear(); }, false, true},
        {"no bucket name", [](config& c) { c.Bucket.Name.clear(); }, false, true},
        {"folder off", [](config& c) { c.Local.Enabled = false; }, true, false},
        {"folder without path", [](config& c) { c.Local.Path.clear(); }, true, false},
    };
    for (const Case& c : cases) {
        config cfg = sample();
        c.change(cfg);
        EXPECT_EQ(useBucket(cfg), c.bucket) << c.what;
        EXPECT_EQ(useLocal(cfg), c.local) << c.what;
    }
}

}  // namespace
}  // namespace sw::app

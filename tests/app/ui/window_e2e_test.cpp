// The built program started without arguments: the window, a second start, quit and restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/time.h"
#include "home.h"
#include "peers/loopback.h"

namespace {

namespace fs = std::filesystem;
using sw::app::testing::Home;

// A file that cannot be opened gives an empty string, which lets the polling loops read it before
// the program has written it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits, as a hang guard rather than a time budget, until ready is true.
template <class F>
bool eventually(F ready) {
    // The steady clock does not jump when the system time is set. The condition is tried at least
    // once before the deadline matters.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// The program started with no arguments in its own home folder.
class Program {
public:
    Program(const Home& home, const std::string& port, bool browser, const fs::path& bin = {},
            const std::vector<std::string>& more = {}, const std::vector<std::string>& args = {}) {
        out_ = home.dir / ("stdout-" + std::to_string(++count_));
        std::vector<std::string> env = {"HOME=" + home.dir.string(),
                                        "LANG=C.UTF-8",
                                        "STASHWELL_PORT=" + port,
                                        "PATH=" + (bin.empty() ? std::string() : bin.string() + ":") + "/usr/bin:/bin",
                                        "STASHWELL_IMAP=127.0.0.1:1",
                                        "STASHWELL_DISK_API=http://127.0.0.1:1",
                                        "STASHWELL_OAUTH=http://127.0.0.1:1",
                                        "STASHWELL_LOGIN_INFO=http://127.0.0.1:1/info"};
        if (!browser) env.push_back("STASHWELL_NO_BROWSER=1");
        env.insert(env.end(), more.begin(), more.end());
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        std::string program = STASHWELL_PROGRAM;
        std::vector<std::string> words = args;
        std::vector<char*> argv = {program.data()};
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
            execve(argv[0], argv.data(), cenv.data());
            _exit(127);
        }
        close(out);
        close(in);
    }
    ~Program() {
        if (pid_ > 0 && code_ < 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once the program has ended; -1 when it does not end.
    int wait() {
        int status = 0;
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return code_;
    }
    std::string out() const { return slurp(out_); }
    void killNow() {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        code_ = 128;
    }

private:
    static inline int count_ = 0;
    fs::path out_;
    pid_t pid_ = -1;
    int code_ = -1;
};

// A status of 0 means that no answer came. The cookie is kept as name=value, ready to be sent
// back.
struct Reply {
    int status = 0;
    std::string body;
    std::string cookie;
};

Reply request(const std::string& port, const std::string& method, const std::string& path, const std::string& cookie,
              const std::string& body = "") {
    httplib::Client c("127.0.0.1", std::stoi(port));
    httplib::Headers h = {{"Host", "localhost:" + port}, {"X-Stashwell", "1"}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    auto r = method == "POST" ? c.Post(path, h, body, "application/json") : c.Get(path, h);
    if (!r) return {};
    std::string set = r->get_header_value("Set-Cookie");
    return {r->status, r->body, set.substr(0, set.find(';'))};
}

// Opens the page address as the browser does and keeps the cookie it gets.
std::string signInPage(const std::string& port, const std::string& address) {
    const std::string prefix = "http://localhost:" + port;
    // Behind the prefix remain the path and the query with the key, the form the client takes.
    Reply r = request(port, "GET", address.substr(prefix.size()), "");
    // httplib does not follow redirects unless told to, so the 303 that carries the cookie is seen
    // here itself.
    EXPECT_EQ(r.status, 303);
    return r.cookie;
}

TEST(WindowProgram, ServesHandsOverToTheRunningWindowQuitsAndForgetsTheOldKey) {
    Home home;
    const std::string port = std::to_string(sw::peers::freePort());
    const fs::path windowFile = home.dir / ".stashwell-window";
    // An older window file with wider permissions is replaced by a private one.
    home.write(".stashwell-window", "old");
    ::chmod(windowFile.c_str(), 0644);
    // What a write cut off by a kill left, an old key inside, goes; a recent one may be another
    // start's write under way and stays.
    home.write(".stashwell-window.tmp-0123456789ab", "http://localhost:1/?k=old");
    // An hour back makes this leftover old, while the one written next keeps the present time.
    fs::last_write_time(home.dir / ".stashwell-window.tmp-0123456789ab",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    home.write(".stashwell-window.tmp-abcdefabcdef", "being written");

    Program first(home, port, false);
    std::string address;
    ASSERT_TRUE(eventually([&] {
        // The file exists from the start with "old" in it, so the wait goes by its content and not
        // by its existence.
        address = slurp(windowFile);
        return address.starts_with("http://");
    }));
    // regex_match covers the whole text, so the key has exactly 48 hex digits and nothing follows
    // it, not even a newline.
    EXPECT_TRUE(std::regex_match(address, std::regex("http://localhost:" + port + "/\\?k=[0-9a-f]{48}")));
    struct stat st {};
    ASSERT_EQ(::stat(windowFile.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    // The removal may come after the window file is written, hence the wait. The recent file is
    // checked afterwards, when the cleanup has shown its effect.
    EXPECT_TRUE(eventually([&] { return !fs::exists(home.dir / ".stashwell-window.tmp-0123456789ab"); }));
    EXPECT_TRUE(fs::exists(home.dir / ".stashwell-window.tmp-abcdefabcdef"));
    // Output longer than the address means that the message is there and not still an empty file,
    // which the comparison below needs.
    ASSERT_TRUE(eventually([&] { return first.out().size() > address.size(); }));
    EXPECT_EQ(first.out(), "Окно программы открыто в браузере. Если нет — откройте сами:\n  " + address +
                               "\nНе закрывайте это окно, пока идёт копия. Работа в терминале: stashwell -cli\n");

    const std::string cookie = signInPage(port, address);
    Reply state = request(port, "GET", "/api/state", cookie);
    ASSERT_EQ(state.status, 200);
    EXPECT_NE(state.body.find("\"redirectURI\":\"http://localhost:" + port + "/oauth\""), std::string::npos);

    // A second start without a browser cannot hand over and says so.
    Program second(home, port, false);
    EXPECT_EQ(second.wait(), 1);
    EXPECT_EQ(second.out(), "Не удалось открыть окно программы: адрес 127.0.0.1:" + port +
                                " уже занят\nРабота в терминале: stashwell -cli\n");

    // With a browser it opens the running window's address.
    const fs::path bin = home.dir / "bin", opened = home.dir / "opened";
    fs::create_directory(bin);
    // The script writes its arguments to a .tmp file and renames it, so opened never exists half
    // written and waiting for its existence is enough.
    home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > " + opened.string() + ".tmp && mv " + opened.string() +
                                   ".tmp " + opened.string() + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    // bin comes first in PATH, so its xdg-open is found before one in /usr/bin.
    Program third(home, port, true, bin);
    EXPECT_EQ(third.wait(), 0);
    // The script may still be at work when the program that started it has ended.
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(slurp(opened), address);

    Reply quit = request(port, "POST", "/api/quit", cookie);
    EXPECT_EQ(quit.body, "{\"ok\":true}\n");
    EXPECT_EQ(first.wait(), 0);
    // Checked after the wait, because removing the file belongs to the way out and need not be
    // done when the quit is answered.
    EXPECT_FALSE(fs::exists(windowFile));

    // A new start has a new key: the old page is closed and the old cookie refused.
    Program again(home, port, false);
    // The quit removed the file, so an address found here was written by the new program.
    ASSERT_TRUE(eventually([&] { return slurp(windowFile).starts_with("http://"); }));
    EXPECT_NE(slurp(windowFile), address);
    // With the old cookie the state is refused by status, while the page itself answers with a
    // text saying that it was not opened from the program.
    EXPECT_EQ(request(port, "GET", "/api/state", cookie).status, 403);
    EXPECT_NE(request(port, "GET", "/", cookie).body.find("Эта страница открыта не из программы"), std::string::npos);
    const std::string fresh = signInPage(port, slurp(windowFile));
    EXPECT_EQ(request(port, "POST", "/api/quit", fresh).status, 200);
    EXPECT_EQ(again.wait(), 0);
}

TEST(WindowProgram, EndsWhenNoPageAsksForTheState) {
    Home home;
    const std::string port = std::to_string(sw::peers::freePort());
    const fs::path windowFile = home.dir / ".stashwell-window";
    // No quit is sent in this test; the idle setting, passed on as an extra variable, is what
    // makes the program end.
    Program window(home, port, false, {}, {"STASHWELL_TEST_IDLE_MS=300"});
    std::string address;
    ASSERT_TRUE(eventually([&] {
        address = slurp(windowFile);
        return address.starts_with("http://");
    }));
    // One page looks once, then nobody does.
    EXPECT_EQ(request(port, "GET", "/api/state", signInPage(port, address)).status, 200);
    // Ending for lack of pages counts as a normal end: code 0, the window file removed and the
    // port closed, as after a quit. A -1 would mean that it was still running.
    EXPECT_EQ(window.wait(), 0);
    EXPECT_FALSE(fs::exists(windowFile));
    EXPECT_FALSE(sw::peers::accepts(std::stoi(port)));
}

// Every file under dir, as paths relative to it.
std::vector<std::string> filesUnder(const fs::path& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (!it->is_directory()) out.push_back(it->path().lexically_relative(dir).string());
    std::sort(out.begin(), out.end());
    return out;
}

// A systemctl that keeps a log of its calls and does what enable and disable do to the files;
// "show-environment" answers as manager says (a user manager runs, or none does).
void fakeSystemctl(const Home& home, bool manager) {
    fs::create_directories(home.dir / "bin");
    const std::string log = (home.dir / "systemctl.log").string();
    const std::string wants = (home.dir / ".config/systemd/user/default.target.wants").string();
    home.write("bin/systemctl",
               "#!/bin/sh\n"
               "echo \"$*\" >> " +
                   log +
                   "\n"
                   "case \"$2\" in\n"
                   "show-environment) exit " +
                   std::string(manager ? "0" : "1") +
                   " ;;\n"
                   "enable) /bin/mkdir -p " +
                   wants + " && /bin/ln -sf ../stashwell.service " + wants +
                   "/stashwell.service ;;\n"
                   "disable) /bin/rm -f " +
                   wants +
                   "/stashwell.service ;;\n"
                   "esac\n");
    ::chmod((home.dir / "bin/systemctl").c_str(), 0755);
}

TEST(LoginItemProgram, TurnedOnAndOffFromTheTerminalLeavesNothingBehind) {
    const std::string program = fs::canonical(STASHWELL_PROGRAM).string();
    for (bool manager : {true, false}) {
        SCOPED_TRACE(manager ? "a user manager runs" : "no user manager");
        Home home;
        fakeSystemctl(home, manager);
        const std::string port = std::to_string(sw::peers::freePort());
        Program on(home, port, false, home.dir / "bin", {}, {"-cli", "-autostart", "on"});
        ASSERT_EQ(on.wait(), 0) << on.out();
        EXPECT_EQ(on.out(),
                  "Хранилка будет запускаться при входе в систему и делать копии по расписанию без окна браузера. "
                  "Выключить: stashwell -cli -autostart off\n");
        const fs::path config = home.dir / ".config";
        if (manager) {
            EXPECT_EQ(filesUnder(config),
                      (std::vector<std::string>{"systemd/user/default.target.wants/stashwell.service",
                                                "systemd/user/stashwell.service"}));
            EXPECT_NE(
                slurp(config / "systemd/user/stashwell.service").find("\nExecStart=\"" + program + "\" -background\n"),
                std::string::npos);
            EXPECT_EQ(slurp(home.dir / "systemctl.log"),
                      "--user show-environment\n--user daemon-reload\n--user enable stashwell.service\n"
                      "--user start --no-block stashwell.service\n");
        } else {
            EXPECT_EQ(filesUnder(config), std::vector<std::string>{"autostart/stashwell.desktop"});
            EXPECT_NE(slurp(config / "autostart/stashwell.desktop").find("\nExec=\"" + program + "\" -background\n"),
                      std::string::npos);
        }

        Program off(home, port, false, home.dir / "bin", {}, {"-cli", "-autostart", "off"});
        ASSERT_EQ(off.wait(), 0) << off.out();
        EXPECT_EQ(off.out(), "Хранилка больше не запускается при входе в систему.\n");
        EXPECT_EQ(filesUnder(config), std::vector<std::string>{});
        if (manager) {
            EXPECT_NE(slurp(home.dir / "systemctl.log").find("--user disable --now stashwell.service\n"),
                      std::string::npos);
        }
    }
}

TEST(LoginItemProgram, AMovedProgramRenewsItsLoginItemWhenItStarts) {
    const std::string program = fs::canonical(STASHWELL_PROGRAM).string();
    Home home;
    fakeSystemctl(home, true);
    const fs::path unit = home.dir / ".config/systemd/user/stashwell.service";
    const fs::path entry = home.dir / ".config/autostart/stashwell.desktop";
    fs::create_directories(unit.parent_path());
    fs::create_directories(entry.parent_path());
    home.write(".config/systemd/user/stashwell.service",
               "[Service]\nExecStart=\"/Applications/old/stashwell\" -background\n");
    home.write(".config/autostart/stashwell.desktop", "[Desktop Entry]\nExec=\"/old/stashwell\" -background\n");
    const std::string port = std::to_string(sw::peers::freePort());
    Program window(home, port, false, home.dir / "bin", {"STASHWELL_TEST_IDLE_MS=300"});
    EXPECT_EQ(window.wait(), 0);  // nobody looks: it ends by itself
    EXPECT_NE(slurp(unit).find("ExecStart=\"" + program + "\" -background"), std::string::npos) << slurp(unit);
    EXPECT_NE(slurp(entry).find("Exec=\"" + program + "\" -background"), std::string::npos) << slurp(entry);
    EXPECT_EQ(slurp(home.dir / "systemctl.log"), "--user daemon-reload\n");

    // Nothing to renew: nothing is written and systemd is not asked.
    fs::remove(home.dir / "systemctl.log");
    const auto written = fs::last_write_time(unit);
    Program again(home, port, false, home.dir / "bin", {"STASHWELL_TEST_IDLE_MS=300"});
    EXPECT_EQ(again.wait(), 0);
    EXPECT_TRUE(fs::last_write_time(unit) == written);  // compared, not printed: a Mac's library lacks the printer
    EXPECT_FALSE(fs::exists(home.dir / "systemctl.log"));
}

// The account file of a ready account whose repeat fell due while the program was not running;
// its mail server refuses connections, as a network not up yet after waking.
void dueAccount(const Home& home) {
    fs::create_directories(home.dir / "copy");
    home.write(".stashwell.json", R"({"login": "ivan@yandex.ru",
        "local": {"enabled": true, "path": ")" +
                                      (home.dir / "copy").string() + R"("},
        "mail": {"enabled": true, "host": "127.0.0.1:1", "app_password": "p"},
        "repeat": {"enabled": true, "next_run": "2020-01-01T00:00:00Z", "last_clean": "0001-01-01T00:00:00Z"}})");
}

TEST(LoginItemProgram, StartedAtLoginRunsTheDueCopyAndHandsTheBrowserToItsWindow) {
    Home home;
    dueAccount(home);
    const std::string port = std::to_string(sw::peers::freePort());
    const fs::path windowFile = home.dir / ".stashwell-window";
    const std::vector<std::string> fast = {"STASHWELL_TEST_IDLE_MS=300"};
    // As the login item starts it; the browser would be opened, if the program asked for it.
    const fs::path bin = home.dir / "bin", opened = home.dir / "opened";
    fs::create_directory(bin);
    home.write("bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$*\" > " + opened.string() + ".tmp && mv " + opened.string() +
                                   ".tmp " + opened.string() + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    auto background = std::make_unique<Program>(home, port, true, bin, fast, std::vector<std::string>{"-background"});
    std::string address;
    ASSERT_TRUE(eventually([&] {
        address = slurp(windowFile);
        return address.starts_with("http://");
    }));
    ASSERT_TRUE(eventually([&] { return !background->out().empty(); }));
    EXPECT_EQ(background->out(),
              "Хранилка работает в фоне: копии по расписанию идут. Окно откроется командой stashwell.\n");
    EXPECT_FALSE(fs::exists(opened));

    // The page, once opened, shows the copy that fell due; it failed on a network that may come
    // back, so the next try is two minutes after its end.
    const std::string cookie = signInPage(port, address);
    nlohmann::json account;
    ASSERT_TRUE(eventually([&] {
        Reply r = request(port, "GET", "/api/state", cookie);
        account = nlohmann::json::parse(r.body, nullptr, false)["accounts"][0];
        return account["job"].is_object() && account["job"]["running"] == false;
    }));
    EXPECT_EQ(account["repeat"], true);
    auto finished = sw::parseRFC3339(account["job"]["finished"].get<std::string>());
    auto next = sw::parseRFC3339(account["nextRun"].get<std::string>());
    ASSERT_TRUE(finished && next);
    EXPECT_EQ(*next - *finished, std::chrono::minutes(2));

    // Opening the program again opens the running one's page; a second login start does nothing.
    Program second(home, port, true, bin);
    EXPECT_EQ(second.wait(), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(opened); }));
    EXPECT_EQ(slurp(opened), address);
    fs::remove(opened);
    Program twice(home, port, true, bin, fast, {"-background"});
    EXPECT_EQ(twice.wait(), 0);
    EXPECT_EQ(twice.out(), "");
    EXPECT_FALSE(fs::exists(opened));

    // Killed, and started again the way the login item starts it: the saved repeat goes on. The
    // page shows a copy's end before the file that keeps it is on disk (a durable write, slow on a
    // busy disk), and a kill in between rightly makes the restart copy again: the kill waits.
    ASSERT_TRUE(eventually([&] {
        auto saved = nlohmann::json::parse(slurp(home.dir / ".stashwell.json"), nullptr, false);
        if (!saved.is_object()) return false;
        return sw::parseRFC3339(saved.value(nlohmann::json::json_pointer("/repeat/next_run"), std::string())) == next;
    }));
    background->killNow();
    Program again(home, port, true, bin, fast, {"-background"});
    ASSERT_TRUE(eventually([&] {
        std::string a = slurp(windowFile);
        return a.starts_with("http://") && a != address;
    }));
    const std::string fresh = signInPage(port, slurp(windowFile));
    Reply r = request(port, "GET", "/api/state", fresh);
    auto state = nlohmann::json::parse(r.body, nullptr, false);
    EXPECT_EQ(state["accounts"][0]["repeat"], true);
    EXPECT_EQ(sw::parseRFC3339(state["accounts"][0]["nextRun"].get<std::string>()), next);
    EXPECT_EQ(request(port, "POST", "/api/quit", fresh).status, 200);
    EXPECT_EQ(again.wait(), 0);
}

TEST(LoginItemProgram, TheRepeatTurnedOnInTheWindowOutlivesTheProcess) {
    Home home;
    dueAccount(home);
    home.write(".stashwell.json", R"({"login": "ivan@yandex.ru", "mail": {"enabled": true, "host": "127.0.0.1:1"},
        "local": {"enabled": true, "path": ")" +
                                      (home.dir / "copy").string() + R"("}})");
    const std::string port = std::to_string(sw::peers::freePort());
    const fs::path windowFile = home.dir / ".stashwell-window";
    auto window = std::make_unique<Program>(home, port, false);
    ASSERT_TRUE(eventually([&] { return slurp(windowFile).starts_with("http://"); }));
    const std::string address = slurp(windowFile);
    const std::string cookie = signInPage(port, address);
    Reply set = request(port, "POST", "/api/options", cookie, R"({"id": "stashwell", "mail": true, "repeat": true})");
    ASSERT_EQ(set.status, 200) << set.body;
    window->killNow();

    auto saved = nlohmann::json::parse(slurp(home.dir / ".stashwell.json"));
    EXPECT_EQ(saved["repeat"]["enabled"], true);
    auto next = sw::parseRFC3339(saved["repeat"]["next_run"].get<std::string>());
    ASSERT_TRUE(next);
    // The killed window left its file; the new one replaces it once it serves.
    Program again(home, port, false);
    ASSERT_TRUE(eventually([&] {
        std::string a = slurp(windowFile);
        return a.starts_with("http://") && a != address;
    }));
    const std::string fresh = signInPage(port, slurp(windowFile));
    auto state = nlohmann::json::parse(request(port, "GET", "/api/state", fresh).body, nullptr, false);
    EXPECT_EQ(state["accounts"][0]["repeat"], true);
    EXPECT_EQ(sw::parseRFC3339(state["accounts"][0]["nextRun"].get<std::string>()), next);
    EXPECT_EQ(request(port, "POST", "/api/quit", fresh).status, 200);
    EXPECT_EQ(again.wait(), 0);
}

}  // namespace

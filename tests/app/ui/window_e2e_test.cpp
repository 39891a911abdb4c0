// The built program started without arguments: the window, a second start, quit and restart.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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
            const std::vector<std::string>& more = {}) {
        // Programs of one test share a home folder; the running number keeps their outputs in
        // separate files.
        out_ = home.dir / ("stdout-" + std::to_string(++count_));
        // The child gets this list and nothing else from the test's environment. The service
        // addresses point at port 1 of the loopback, so the program does not turn to real
        // services.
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
        // execve takes a null-terminated array of pointers. They point into the strings of env,
        // which therefore has to be complete before this loop. Building it ahead of the fork
        // leaves the child with system calls only.
        std::vector<char*> cenv;
        for (auto& e : env) cenv.push_back(e.data());
        cenv.push_back(nullptr);
        std::string program = STASHWELL_PROGRAM;
        char* argv[] = {program.data(), nullptr};
        // O_CLOEXEC closes these descriptors at the exec; the copies dup2 makes as 0 and 1 do not
        // carry the flag and stay open.
        int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        int in = open("/dev/null", O_RDONLY | O_CLOEXEC);
        pid_ = fork();
        if (pid_ == 0) {
            // _exit ends the child without flushing the test's buffered output a second time or
            // running its exit handlers. Standard error is not redirected and so never shows up in
            // out().
            if (dup2(in, 0) < 0 || dup2(out, 1) < 0) _exit(126);
            execve(argv[0], argv, cenv.data());
            _exit(127);
        }
        close(out);
        close(in);
    }
    ~Program() {
        // code_ stays negative until wait() has seen the end, so a program left running by a
        // failed assertion is killed and reaped. Once it is reaped, the pid may belong to another
        // process and must not be signalled.
        if (pid_ > 0 && code_ < 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    // The exit code once the program has ended; -1 when it does not end.
    int wait() {
        int status = 0;
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended. That
        // call also reaps it, so wait() can succeed just once per program.
        if (!eventually([&] { return waitpid(pid_, &status, WNOHANG) == pid_; })) return -1;
        // Death by a signal gives 128, whichever signal it was.
        code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
        return code_;
    }
    std::string out() const { return slurp(out_); }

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

Reply request(const std::string& port, const std::string& method, const std::string& path, const std::string& cookie) {
    httplib::Client c("127.0.0.1", std::stoi(port));
    httplib::Headers h = {{"Host", "localhost:" + port}, {"X-Stashwell", "1"}};
    if (!cookie.empty()) h.emplace("Cookie", cookie);
    auto r = method == "POST" ? c.Post(path, h, "", "application/json") : c.Get(path, h);
    if (!r) return {};
    std::string set = r->get_header_value("Set-Cookie");
    // Cuts the attributes off: "a=1; Path=/" becomes "a=1". Without a semicolon find gives npos
    // and the whole value stays; without the header the cookie is empty.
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

}  // namespace

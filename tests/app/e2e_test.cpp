// The built program, started as a user starts it. Every run gets an empty home folder,
// standard input from a file, loopback addresses for every service and no browser; where the
// system allows it, it also runs in an empty network namespace, so nothing can leave the
// machine whatever the program tries.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "stashwell_version.h"

namespace {

namespace fs = std::filesystem;

const char* const usageText =
    "stashwell " STASHWELL_VERSION
    " — копия Яндекс Почты и Диска в свой бакет и/или в папку на диске.\n"
    "  stashwell            открыть окно программы в браузере\n"
    "  stashwell -cli       то же в терминале: настроить при первом запуске и скопировать новое\n"
    "  stashwell setup      изменить настройки\n"
    "  stashwell -dry-run   посчитать объём, ничего не копируя\n"
    "  stashwell -verify    проверить копию и скопировать заново то, что расходится с Яндексом\n"
    "  stashwell -only mail (или disk)\n"
    "  stashwell -autostart on   запускать при входе в систему, копии по расписанию без окна (off — не запускать)\n"
    "  stashwell -version   номер версии\n";

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "stashwell-e2e-XXXXXX").string();
        if (mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

bool canIsolateNetwork() {
    static const bool ok = [] {
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execlp("unshare", "unshare", "-rn", "true", static_cast<char*>(nullptr));
            _exit(127);
        }
        int status = 0;
        return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return ok;
}

struct Outcome {
    int code = -1;
    std::string out, err;
    fs::perms settingsMode{};  // of the settings file after the run
};

// Runs the program; a run that does not end is killed (a hang guard, not a time budget).
// settings, when given, is the text of ~/.stashwell.json; "{root}" in it (and in args) names
// the run's own temporary folder.
// settingsAfter, when given, receives the text of that file after the run. The file is
// private, as the program writes it, unless settingsMode says otherwise.
Outcome runProgram(std::vector<std::string> args, const std::string& input = "", std::string settings = "",
                   std::string* settingsAfter = nullptr,
                   fs::perms settingsMode = fs::perms::owner_read | fs::perms::owner_write) {
    TempDir dir;
    fs::path home = dir.path() / "home";
    fs::create_directory(home);
    auto expand = [&](std::string& s) {
        for (size_t at; (at = s.find("{root}")) != std::string::npos;) s.replace(at, 6, dir.path().string());
    };
    for (auto& a : args) expand(a);
    expand(settings);
    {
        std::ofstream(dir.path() / "stdin") << input;
        if (!settings.empty()) std::ofstream(home / ".stashwell.json") << settings;
    }
    if (!settings.empty()) fs::permissions(home / ".stashwell.json", settingsMode);
    std::vector<std::string> argv;
    if (canIsolateNetwork()) argv = {"unshare", "-rn"};
    argv.push_back(STASHWELL_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> env = {
        "HOME=" + home.string(),
        "PATH=/usr/bin:/bin",
        "LANG=C.UTF-8",
        "STASHWELL_NO_BROWSER=1",
        "STASHWELL_PORT=1",
        "STASHWELL_IMAP=127.0.0.1:1",
        "STASHWELL_DISK_API=http://127.0.0.1:1",
        "STASHWELL_WEBDAV=http://127.0.0.1:1",
        "STASHWELL_OAUTH=http://127.0.0.1:1",
        "STASHWELL_LOGIN_INFO=http://127.0.0.1:1/info",
    };

    // Everything the child needs is prepared before fork: after it, only system calls. The
    // program is looked up on the child's PATH here, as execvpe (Linux only) would.
    if (argv[0].find('/') == std::string::npos) {
        for (const char* dir : {"/usr/bin/", "/bin/"}) {
            if (::access((dir + argv[0]).c_str(), X_OK) == 0) {
                argv[0] = dir + argv[0];
                break;
            }
        }
    }
    std::vector<char*> cargs, cenv;
    for (auto& a : argv) cargs.push_back(a.data());
    cargs.push_back(nullptr);
    for (auto& e : env) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    int in = open((dir.path() / "stdin").c_str(), O_RDONLY | O_CLOEXEC);
    int out = open((dir.path() / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    int err = open((dir.path() / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_t pid = (in < 0 || out < 0 || err < 0) ? -1 : fork();
    if (pid == 0) {
        if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(126);
        execve(cargs[0], cargs.data(), cenv.data());
        _exit(127);
    }
    for (int fd : {in, out, err}) {
        if (fd >= 0) close(fd);
    }
    Outcome r;
    if (pid < 0) {
        ADD_FAILURE() << "could not start the program";
        return r;
    }
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "the program did not end";
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (WIFEXITED(status)) r.code = WEXITSTATUS(status);
    r.out = slurp(dir.path() / "stdout");
    r.err = slurp(dir.path() / "stderr");
    if (settingsAfter) *settingsAfter = slurp(home / ".stashwell.json");
    std::error_code ec;
    r.settingsMode = fs::status(home / ".stashwell.json", ec).permissions();
    // The run's folder reads as "{root}" again, so expectations need not know it.
    for (size_t at; (at = r.out.find(dir.path().string())) != std::string::npos;)
        r.out.replace(at, dir.path().string().size(), "{root}");
    return r;
}

TEST(EntryProgram, PrintsItsVersion) {
    Outcome r = runProgram({"-version", "-cli"});
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.out, STASHWELL_VERSION "\n");
    EXPECT_EQ(r.err, "");
}

TEST(EntryProgram, HelpShowsTheUsage) {
    for (const char* flag : {"-h", "--help"}) {
        Outcome r = runProgram({flag});
        EXPECT_EQ(r.code, 0) << flag;
        EXPECT_EQ(r.out, usageText) << flag;
        EXPECT_EQ(r.err, "") << flag;
    }
}

TEST(EntryProgram, UnknownFlagIsRefused) {
    Outcome r = runProgram({"-bogus"});
    EXPECT_EQ(r.code, 2);
    EXPECT_EQ(r.err, "флаг не определён: -bogus\n");
    EXPECT_EQ(r.out, usageText);
}

// Without settings and without answers the terminal road cannot succeed: it must say so in
// one closing line and end with an error, never report a copy that did not happen.
TEST(EntryProgram, TerminalWithoutSettingsEndsWithAnError) {
    Outcome r = runProgram({"-cli"});
    EXPECT_EQ(r.code, 1);
    ASSERT_FALSE(r.out.empty());
    EXPECT_EQ(r.out.back(), '\n');
    // The closing line follows the last unanswered prompt, which the ended input left without
    // a line feed.
    size_t at = r.out.rfind("Настройка не завершена: ");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\n', at), r.out.size() - 1) << r.out;
    EXPECT_EQ(r.out.find("Готово."), std::string::npos) << r.out;
}

// Settings in which mail and Disk are both switched off: nothing to copy, said in one line,
// before any destination or source is touched.
TEST(EntryProgram, NothingEnabledIsRefused) {
    Outcome r = runProgram({"-cli"}, "",
                           R"({"bucket": {"bucket": "b", "secret_key": "S", "endpoint": "127.0.0.1:1"},
                               "local": {"enabled": true, "path": "{root}/copy"}, "login": "anna",
                               "mail": {"enabled": false}, "disk": {"enabled": false}})");
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "Ни почта, ни Диск не выбраны. Запустите: stashwell setup\n");
    EXPECT_EQ(r.err, "");
}

// A settings file that others could read is narrowed to its owner as soon as it is read, and
// the program says so first; its content stays as it was.
TEST(EntryProgram, SettingsOthersCouldReadAreNarrowedAndSaid) {
    const std::string text = R"({"login": "anna", "mail": {"enabled": false}, "disk": {"enabled": false}})";
    std::string after;
    Outcome r = runProgram({"-cli"}, "", text, &after, fs::perms(0644));
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out,
              "Файл настроек {root}/home/.stashwell.json был доступен другим пользователям (права 0644), теперь "
              "права 0600.\nНи почта, ни Диск не выбраны. Запустите: stashwell setup\n");
    EXPECT_EQ(r.settingsMode, fs::perms(0600));
    EXPECT_EQ(after, text);
}

// Only a folder is chosen and its drive is not connected: the run ends before any source is
// listed, with the folder's own message under the heading of the whole copy. Into a file the
// output carries no terminal sequences.
TEST(EntryProgram, FolderOnlyRunWithTheFolderMissing) {
    const std::string settings = R"({"local": {"enabled": true, "path": "{root}/Volumes/Backup"}, "login": "anna",
                                     "mail": {"enabled": true, "app_password": "p"},
                                     "disk": {"enabled": true, "app_password": "p"}})";
    for (const auto& args : std::vector<std::vector<std::string>>{{"-cli"}, {"-dry-run", "-only", "disk"}}) {
        Outcome r = runProgram(args, "", settings);
        EXPECT_EQ(r.code, 1) << args[0];
        EXPECT_EQ(r.out,
                  "\n== Копия →  ==\n"
                  "  не получилось: папки {root}/Volumes/Backup нет (диск отключён?)\n"
                  "\nЗавершено с ошибками — см. выше.\n")
            << args[0];
        EXPECT_EQ(r.err, "") << args[0];
    }
}

// A settings path that is there but cannot be read is named with its reason before anything
// else, and the run ends: the dialogue would only end in a save that fails the same way.
TEST(EntryProgram, UnreadableSettingsPathIsNamedAndEndsTheRun) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-cli", "-config", "{root}/home"}, "{root}/home: это папка, а не файл"},
        {{"-config", "{root}/stdin/s.json", "setup"}, "{root}/stdin/s.json: часть пути — это файл, а не папка"},
    };
    for (const auto& [args, reason] : cases) {
        Outcome r = runProgram(args, "1\n");
        EXPECT_EQ(r.code, 1) << args[1];
        EXPECT_EQ(r.out, "Настройки не прочитаны: " + reason + "\n") << args[1];
        EXPECT_EQ(r.err, "") << args[1];
    }
}

// A damaged settings file: the program says what is wrong before the dialogue starts from what
// could be read, and the file stays as it was while the dialogue does not complete.
TEST(EntryProgram, DamagedSettingsAreNamedAndKept) {
    const std::string said = "Настройки прочитаны не полностью: файл настроек {root}/home/.stashwell.json";
    const std::pair<std::string, std::string> cases[] = {
        {R"({"login": "anna", "bucket": {"bucket": "b", "secret_key": "S"}, "mail": {"enabled": true, "app_pass)",
         said + " повреждён: ошибка JSON около байта "},
        {R"({"login": "anna", "mail": {"enabled": "yes", "app_password": "p"}, "disk": {"folder": 5}})",
         said + ": неверный тип значения: mail.enabled, disk.folder\n"},
    };
    for (const auto& [text, says] : cases) {
        std::string after;
        Outcome r = runProgram({"-cli"}, "", text, &after);
        EXPECT_EQ(r.code, 1) << text;
        EXPECT_TRUE(r.out.starts_with(says)) << r.out;
        EXPECT_NE(r.out.find("Настройка не завершена: "), std::string::npos) << r.out;
        EXPECT_EQ(after, text);
    }
}

}  // namespace

// Child processes and file-system figures, shared by the macOS and Linux layers.
#include "app/platform_unix.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "app/platform.h"
#include "core/mutex.h"
#include "core/os_error.h"
#include "core/text.h"

extern char** environ;

namespace sw::app {

namespace posix {

namespace {

// Owns one file descriptor.
class ownedFd {
public:
    ownedFd() = default;
    explicit ownedFd(int fd) : fd_(fd) {}
    ~ownedFd() { reset(); }
    ownedFd(ownedFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ownedFd& operator=(ownedFd&& o) noexcept {
        if (this != &o) {
            reset();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

struct pipeEnds {
    ownedFd read, write;
};

Result<pipeEnds> makePipe() {
    int p[2];
#ifdef __linux__
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(lastOSError("канал к дочернему процессу"));
#else
    // No pipe2 here; POSIX_SPAWN_CLOEXEC_DEFAULT keeps our children from inheriting the pipe anyway.
    if (::pipe(p) != 0) return fail(lastOSError("канал к дочернему процессу"));
    ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
#endif
    return pipeEnds{ownedFd(p[0]), ownedFd(p[1])};
}

// Waits for the child to end: its exit code, or -1 when a signal ended it.
int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Frees a posix_spawn file-actions object and attribute set when the scope ends.
struct spawnSetup {
    posix_spawn_file_actions_t fa;
    posix_spawnattr_t attr;
    spawnSetup() {
        posix_spawn_file_actions_init(&fa);
        posix_spawnattr_init(&attr);
    }
    ~spawnSetup() {
        posix_spawn_file_actions_destroy(&fa);
        posix_spawnattr_destroy(&attr);
    }
    spawnSetup(const spawnSetup&) = delete;
    spawnSetup& operator=(const spawnSetup&) = delete;
};

Result<pid_t> spawnWith(const std::vector<std::string>& argv, const Streams& s, int outFd, int errFd) {
    if (argv.empty()) return fail(Error("не указана программа для запуска"));
    spawnSetup ss;
    if (s.stdinFd >= 0) {
        posix_spawn_file_actions_adddup2(&ss.fa, s.stdinFd, 0);
    } else if (!s.keepStdin) {
        posix_spawn_file_actions_addopen(&ss.fa, 0, "/dev/null", O_RDONLY, 0);
    } else {
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
        // With close-on-exec by default even our own standard input must be named to be kept.
        posix_spawn_file_actions_addinherit_np(&ss.fa, 0);
#endif
    }
    if (outFd >= 0)
        posix_spawn_file_actions_adddup2(&ss.fa, outFd, 1);
    else
        posix_spawn_file_actions_addopen(&ss.fa, 1, "/dev/null", O_WRONLY, 0);
    if (errFd >= 0)
        posix_spawn_file_actions_adddup2(&ss.fa, errFd, 2);
    else
        posix_spawn_file_actions_addopen(&ss.fa, 2, "/dev/null", O_WRONLY, 0);

    // Ignored signals survive exec: a tool must not inherit, say, an ignored SIGPIPE or the
    // blocked signals of the thread that starts it.
    sigset_t defaults, mask;
    sigemptyset(&defaults);
    for (int sig :
         {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN, SIGTTOU})
        sigaddset(&defaults, sig);
    sigemptyset(&mask);
    posix_spawnattr_setsigdefault(&ss.attr, &defaults);
    posix_spawnattr_setsigmask(&ss.attr, &mask);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
#ifdef POSIX_SPAWN_CLOEXEC_DEFAULT
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;  // only the three streams set up above are inherited
#endif
    posix_spawnattr_setflags(&ss.attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0].c_str(), &ss.fa, &ss.attr, args.data(), environ);
    if (rc != 0) return fail(osError(argv[0], rc));
    return pid;
}

// Appends what is readable on fd to out; false once the stream ended or failed.
bool drainInto(int fd, std::string& out) {
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (n <= 0) return false;
    out.append(buf, size_t(n));
    return true;
}

}  // namespace

std::string findProgram(std::string_view name) {
    const char* env = std::getenv("PATH");
    std::string_view path = env != nullptr ? env : "/usr/bin:/bin";
    while (true) {
        size_t colon = path.find(':');
        std::string_view dir = path.substr(0, colon);
        std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(name);
        struct stat st;
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos) return {};
        path.remove_prefix(colon + 1);
    }
}

Result<pid_t> spawn(const std::vector<std::string>& argv, const Streams& s) { return spawnWith(argv, s, -1, -1); }

Result<Finished> run(const std::vector<std::string>& argv, const Streams& s) {
    pipeEnds out, err;
    if (s.captureOut) {
        auto p = makePipe();
        if (!p) return fail(p.error());
        out = std::move(*p);
    }
    if (s.captureErr) {
        auto p = makePipe();
        if (!p) return fail(p.error());
        err = std::move(*p);
    }
    auto pid = spawnWith(argv, s, out.write.get(), err.write.get());
    if (!pid) return fail(pid.error());
    // Our copies of the writing ends go, so the reads below end when the child's do.
    out.write.reset();
    err.write.reset();

    Finished f;
    bool outOpen = s.captureOut, errOpen = s.captureErr;
    while (outOpen || errOpen) {
        pollfd fds[2];
        nfds_t n = 0;
        if (outOpen) fds[n++] = {out.read.get(), POLLIN, 0};
        if (errOpen) fds[n++] = {err.read.get(), POLLIN, 0};
        if (::poll(fds, n, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (nfds_t i = 0; i < n; ++i) {
            if (fds[i].revents == 0) continue;
            bool isOut = outOpen && fds[i].fd == out.read.get();
            if (isOut)
                outOpen = drainInto(fds[i].fd, f.out);
            else
                errOpen = drainInto(fds[i].fd, f.err);
        }
    }
    out.read.reset();
    err.read.reset();
    f.code = reap(*pid);
    return f;
}

bool startDetached(const std::vector<std::string>& argv) {
    auto pid = spawn(argv, {});
    if (!pid) return false;
    // Nobody waits for the tool's outcome, but it must not stay behind as a zombie.
    std::thread([p = *pid] { reap(p); }).detach();
    return true;
}

namespace {

// One running keep-awake helper and the pipe that keeps it alive.
class holder {
public:
    holder(pid_t pid, ownedFd keep) : pid_(pid), keep_(std::move(keep)) {}
    ~holder() { end(); }
    holder(const holder&) = delete;
    holder& operator=(const holder&) = delete;

    void end() EXCLUDES(mu_) {
        MutexLock lock(mu_);
        if (pid_ <= 0) return;
        keep_.reset();
        ::kill(pid_, SIGTERM);
        // A helper that ignores the request is made to stop after a short grace.
        int status = 0;
        for (int i = 0; i < 200; ++i) {
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_ || (r < 0 && errno != EINTR)) {
                pid_ = -1;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::kill(pid_, SIGKILL);
        reap(pid_);
        pid_ = -1;
    }

private:
    Mutex mu_;
    pid_t pid_ GUARDED_BY(mu_);
    ownedFd keep_ GUARDED_BY(mu_);
};

}  // namespace

std::function<void()> holdWhileAlive(const std::vector<std::string>& argv) {
    auto p = makePipe();
    if (!p) return [] {};
    auto pid = spawn(argv, {.stdinFd = p->read.get()});
    if (!pid) return [] {};
    p->read.reset();
    auto h = std::make_shared<holder>(*pid, std::move(p->write));
    return [h] { h->end(); };
}

Error folderDialogueFailed(const Finished& f) {
    std::string why(trimSpace(f.err));
    if (why.empty()) return errorf("окно выбора папки не открылось (код {})", f.code);
    return errorf("окно выбора папки не открылось (код {}): {}", f.code, truncChars(why, 200));
}

std::string chosenFolder(std::string_view out) {
    std::string_view s = trimSpace(out);
    if (s.empty()) return {};
    size_t end = s.find_last_not_of('/');
    if (end == std::string_view::npos) return "/";
    return std::string(s.substr(0, end + 1));
}

bool lowOnPmset(std::string_view out) {
    // "Now drawing from 'Battery Power'" then " -InternalBattery-0 (id=…)\t15%; discharging; …".
    if (out.find("'Battery Power'") == std::string_view::npos) return false;
    const size_t battery = out.find("InternalBattery");
    if (battery == std::string_view::npos) return false;
    const size_t pct = out.find('%', battery);
    if (pct == std::string_view::npos) return false;
    size_t start = pct;
    while (start > battery && out[start - 1] >= '0' && out[start - 1] <= '9') --start;
    if (start == pct) return false;
    int percent = 0;
    for (size_t i = start; i < pct && percent < 1000; ++i) percent = percent * 10 + (out[i] - '0');
    return percent < lowBatteryPercent;
}

namespace {

std::string firstLine(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return std::string(trimSpace(line));
}

}  // namespace

bool lowOnPowerSupply(const std::string& dir) {
    std::error_code ec;
    int batteries = 0, percentSum = 0;
    bool discharging = false;
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::filesystem::path supply = it->path();
        const std::string type = firstLine(supply / "type");
        if (type == "Mains" || type == "USB") {
            if (firstLine(supply / "online") == "1") return false;
            continue;
        }
        // A battery of a device (a mouse, a headset) says nothing about the computer's.
        if (type != "Battery" || firstLine(supply / "scope") == "Device") continue;
        const std::string capacity = firstLine(supply / "capacity");
        if (capacity.empty() || capacity.size() > 3 || capacity.find_first_not_of("0123456789") != std::string::npos)
            continue;
        ++batteries;
        percentSum += std::stoi(capacity);
        if (firstLine(supply / "status") == "Discharging") discharging = true;
    }
    return batteries > 0 && discharging && percentSum < lowBatteryPercent * batteries;
}

Status checkItemProgram(std::string_view program) {
    const bool control = std::any_of(program.begin(), program.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7f;
    });
    if (!program.starts_with('/') || control || !validUTF8(program))
        return fail(errorf("путь к программе нельзя записать в автозапуск: {}", program));
    return {};
}

namespace {

std::string xmlEscaped(std::string_view s) {
    std::string out;
    for (char c : s) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// The program as the first word of a systemd command line: quoted, "%" doubled so that it is no
// specifier, the quote and the backslash escaped C-style. ("$" is expanded only in the words
// after the first, so it stays as it is here.)
std::string systemdProgram(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '"':
                out += "\\\"";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out += c;
        }
    }
    return out + "\"";
}

// One argument of a desktop entry's Exec: quoted, with the four characters the quoting rule
// names escaped by a backslash; then every backslash doubled again for the value's own string
// escaping, and "%" doubled so that it is no field code.
std::string execWord(std::string_view s) {
    std::string quoted = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '%')
            out += "%%";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string launchAgentPlist(std::string_view program) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
           "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
           "<plist version=\"1.0\">\n"
           "<dict>\n"
           "\t<key>Label</key>\n"
           "\t<string>" +
           std::string(launchAgentLabel) +
           "</string>\n"
           "\t<key>ProgramArguments</key>\n"
           "\t<array>\n"
           "\t\t<string>" +
           xmlEscaped(program) +
           "</string>\n"
           "\t\t<string>" +
           std::string(backgroundFlag) +
           "</string>\n"
           "\t</array>\n"
           "\t<key>RunAtLoad</key>\n"
           "\t<true/>\n"
           "</dict>\n"
           "</plist>\n";
}

std::string systemdUnit(std::string_view program) {
    return "[Unit]\n"
           "Description=Хранилка: копии Яндекс Почты и Диска по расписанию\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "ExecStart=" +
           systemdProgram(program) + " " + std::string(backgroundFlag) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

std::string desktopEntry(std::string_view program) {
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Хранилка\n"
           "Comment=Копии Яндекс Почты и Диска по расписанию\n"
           "Exec=" +
           execWord(program) + " " + std::string(backgroundFlag) +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::string configHome() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg != nullptr && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return std::string(home != nullptr && *home != '\0' ? home : ".") + "/.config";
}

}  // namespace posix

namespace {

// While typing is hidden, a Ctrl-C or a closed window must not leave the user's terminal without
// echo: the handler puts the terminal back as it was and then lets the signal do what it would
// have done. Only async-signal-safe calls happen inside it.
termios savedTerminal{};
volatile sig_atomic_t terminalSaved = 0;
constexpr int hiddenSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous[std::size(hiddenSignals)];

void restoreTerminal(int sig) {
    if (terminalSaved) (void)::tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void guardHiddenInput(bool on) {
    if (on) {
        if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) return;
        terminalSaved = 1;
        struct sigaction sa {};
        sa.sa_handler = restoreTerminal;
        sigemptyset(&sa.sa_mask);
        for (size_t i = 0; i < std::size(hiddenSignals); ++i) ::sigaction(hiddenSignals[i], &sa, &previous[i]);
        return;
    }
    if (!terminalSaved) return;
    for (size_t i = 0; i < std::size(hiddenSignals); ++i) ::sigaction(hiddenSignals[i], &previous[i], nullptr);
    terminalSaved = 0;
}

}  // namespace

bool setEcho(bool on) {
    std::string stty = posix::findProgram("stty");
    if (stty.empty()) return false;
    if (!on) guardHiddenInput(true);
    auto f = posix::run({stty, on ? "echo" : "-echo"}, {.keepStdin = true});
    bool ok = f && f->code == 0;
    if (on || !ok) guardHiddenInput(false);
    return ok;
}

}  // namespace sw::app

#include "peers/dovecot.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/loopback.h"

extern char** environ;

namespace sw::peers {
namespace fs = std::filesystem;

namespace {

// Runs argv[0] (looked up on PATH) with output into logFile; gives the child's pid or -1.
// ownGroup: the child leads a process group of its own, which its children join.
int spawn(const std::vector<std::string>& argv, const fs::path& logFile, bool ownGroup = false) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    if (ownGroup) {
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
        posix_spawnattr_setpgroup(&attr, 0);
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, args[0], &fa, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

int runWait(const std::vector<std::string>& argv, const fs::path& logFile) {
    int pid = spawn(argv, logFile);
    if (pid < 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string findDovecot() {
    for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/opt/homebrew/sbin", "/usr/bin"}) {
        auto p = fs::path(d) / "dovecot";
        if (fs::exists(p)) return p.string();
    }
    return "dovecot";
}

void writeFile(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

Result<std::unique_ptr<Dovecot>> Dovecot::start(const Options& opt) {
    std::unique_ptr<Dovecot> d(new Dovecot);
    std::string tmpl = (fs::temp_directory_path() / "sw-dovecot-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return fail(Error("mkdtemp failed"));
    d->dir_ = tmpl;
    // The mail user and Dovecot's own users must reach their files below this folder.
    fs::permissions(d->dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (::geteuid() == 0) {
        const passwd* pw = ::getpwnam("nobody");
        d->uid_ = pw ? pw->pw_uid : 65534;
        d->gid_ = pw ? pw->pw_gid : 65534;
    } else {
        d->uid_ = ::getuid();
        d->gid_ = ::getgid();
    }
    // One CA per build tree: key generation costs seconds, and parallel test processes share it.
    d->ca_ = fs::path(STASHWELL_BINARY_DIR) / "peers" / "ca";
    fs::create_directories(d->ca_.parent_path());
    {
        int lock = ::open((d->ca_.parent_path() / "ca.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (lock >= 0) ::flock(lock, LOCK_EX);
        int rc =
            runWait({"bash", STASHWELL_SOURCE_DIR "/tests/peers/make_ca.sh", d->ca_.string()}, d->dir_ / "make_ca.log");
        if (lock >= 0) ::close(lock);
        if (rc != 0) return fail(Error("make_ca.sh failed"));
    }

    std::ostringstream pw;
    for (auto& [name, pass] : opt.users) {
        auto home = d->dir_ / "home" / name;
        fs::create_directories(home / "Maildir");
        d->own(d->dir_ / "home");
        d->own(home);
        d->addFolder(name, "");
        pw << fmt::format("{}:{{PLAIN}}{}:{}:{}::{}::\n", name, pass, d->uid_, d->gid_, home.string());
    }
    writeFile(d->dir_ / "passwd", pw.str());
    if (!opt.tokeninfoURL.empty())
        writeFile(d->dir_ / "oauth2.conf",
                  fmt::format("tokeninfo_url = {}\nusername_attribute = username\n", opt.tokeninfoURL));

    d->opt_ = opt;
    for (int attempt = 0; attempt < 5; ++attempt) {
        d->port_ = freePort();
        d->configure();
        auto st = d->launch();
        if (st) return d;
        if (attempt == 4) return fail(errorf("{}\n{}", st.error(), d->log()));
    }
    return fail(Error("unreachable"));
}

void Dovecot::configure() {
    const Options& opt = opt_;
    std::string user, group;
    if (::geteuid() != 0) {
        const passwd* me = ::getpwuid(::getuid());
        const struct group* gr = ::getgrgid(::getgid());
        user = me ? me->pw_name : "";
        group = gr ? gr->gr_name : "";
    }
    const auto& D = dir_.string();
    std::ostringstream c;
    c << "base_dir = " << D << "/run\n"
      << "state_dir = " << D << "/state\n"
      << "instance_name = swtest-" << port_ << "\n"
      << "log_path = " << D << "/dovecot.log\n"
      << "protocols = imap\n"
      << "listen = 127.0.0.1, 127.0.0.2\n"
      << "ssl = required\n"
      << "ssl_cert = <" << ca_.string() << "/server.pem\n"
      << "ssl_key = <" << ca_.string() << "/server.key\n"
      << "auth_mechanisms = plain login" << (opt.tokeninfoURL.empty() ? "" : " xoauth2") << "\n"
      << "auth_failure_delay = 0\n"
      << "mail_location = maildir:~/Maildir\n"
      << "first_valid_uid = 1\n"
      << "mail_max_userip_connections = 100\n"
      << "namespace inbox {\n  inbox = yes\n"
      << "  mailbox Junk {\n    special_use = \\Junk\n  }\n"
      << "  mailbox Trash {\n    special_use = \\Trash\n  }\n}\n"
      << "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " << D << "/passwd\n}\n";
    if (!opt.tokeninfoURL.empty())
        c << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = " << D << "/oauth2.conf\n}\n";
    c << "userdb {\n  driver = passwd-file\n  args = username_format=%u " << D << "/passwd\n}\n"
      << "service imap-login {\n  chroot =\n  inet_listener imap {\n    port = 0\n  }\n"
      << "  inet_listener imaps {\n    port = " << port_
      << "\n    ssl = yes\n  }\n}\n"
      // No penalty pause after a refused login (the tests refuse on purpose): without its
      // socket the auth process keeps no penalty.
      << "service anvil {\n  chroot =\n  unix_listener anvil-auth-penalty {\n    mode = 0\n  }\n}\n";
    if (!user.empty())  // without root every service runs as the current user
        c << "default_internal_user = " << user << "\ndefault_login_user = " << user
          << "\ndefault_internal_group = " << group << "\n";
    writeFile(dir_ / "dovecot.conf", c.str());
}

Status Dovecot::launch() {
    pid_ = spawn({findDovecot(), "-F", "-c", (dir_ / "dovecot.conf").string()}, dir_ / "stderr.log", true);
    if (pid_ < 0) return fail(Error("dovecot could not be started"));
    for (int i = 0; i < 500; ++i) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return fail(Error("dovecot exited at start"));
        }
        if (accepts(port_)) return {};
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    stop();  // not left running behind the next attempt
    return fail(Error("dovecot did not start listening"));
}

void Dovecot::stop() {
    if (pid_ <= 0) return;
    // The whole server ends, as a restart of the system's service ends it: a master that is
    // killed alone leaves its processes behind, and they go on serving their clients. Every
    // process of the server is in the master's process group.
    const pid_t group = pid_;
    ::kill(-group, SIGTERM);
    int status = 0;
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // What is left of the server now ends at once.
    ::kill(-group, SIGKILL);
    if (!gone) ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Its other processes are no children of ours: gone once the group is empty.
    for (int i = 0; i < 250 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

Status Dovecot::restart() {
    stop();
    // Dovecot listens with SO_REUSEADDR, so the port is free again at once; a process of the
    // old server still ending may hold it for a moment.
    Status st = fail(Error("not started"));
    for (int attempt = 0; attempt < 50 && !st; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = launch();
    }
    if (!st) return fail(errorf("{}\n{}", st.error(), log()));
    return st;
}

Dovecot::~Dovecot() {
    stop();
    if (!std::getenv("SW_KEEP_DOVECOT")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string Dovecot::addr() const { return fmt::format("localhost:{}", port_); }

fs::path Dovecot::maildir(const std::string& user) const { return dir_ / "home" / user / "Maildir"; }

void Dovecot::own(const fs::path& p) const {
    if (::geteuid() == 0) (void)::lchown(p.c_str(), uid_, gid_);
}

fs::path Dovecot::addFolder(const std::string& user, const std::string& raw) {
    auto base = maildir(user);
    auto dir = raw.empty() || raw == "INBOX" ? base : base / ("." + raw);
    for (auto sub : {"", "cur", "new", "tmp"}) {
        auto p = sub[0] ? dir / sub : dir;
        fs::create_directories(p);
        own(p);
    }
    own(base);
    return dir;
}

fs::path Dovecot::addMessage(const std::string& user, const std::string& raw, std::string_view content) {
    auto dir = addFolder(user, raw);
    // S= and W= spare the server from reading a file to learn its sizes (the content uses CR LF).
    auto name = fmt::format("{}.M{}P{}.swtest,S={},W={}:2,", 1700000000 + seq_, seq_, ::getpid(), content.size(),
                            content.size());
    ++seq_;
    auto p = dir / "cur" / name;
    writeFile(p, content);
    own(p);
    return p;
}

std::vector<fs::path> Dovecot::messageFiles(const std::string& user) const {
    std::vector<fs::path> out;
    for (auto& e : fs::recursive_directory_iterator(maildir(user)))
        if (e.is_regular_file() &&
            (e.path().parent_path().filename() == "cur" || e.path().parent_path().filename() == "new"))
            out.push_back(e.path());
    return out;
}

std::string Dovecot::log() const {
    std::ifstream f(dir_ / "dovecot.log");
    std::ostringstream s;
    s << f.rdbuf();
    std::ifstream e(dir_ / "stderr.log");
    s << e.rdbuf();
    return s.str();
}

int Dovecot::logins() const {
    auto text = log();
    int n = 0;
    for (size_t at = text.find("imap-login: Info: Login:"); at != std::string::npos;
         at = text.find("imap-login: Info: Login:", at + 1))
        ++n;
    return n;
}

}  // namespace sw::peers

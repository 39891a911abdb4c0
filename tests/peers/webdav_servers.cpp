/*
 * Runs an Apache or rclone WebDAV server as a child process on a loopback port, serving a given
 * folder to one user. start() makes a private folder and calls launch() until a server listens,
 * five times at most. launch() picks the port, writes the configuration, spawns the server and
 * waits for it. Configuration, locks and logs lie in dir_, so the destructor ends the process
 * before it removes that folder.
 */
#include "peers/webdav_servers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <openssl/sha.h>

#include "peers/loopback.h"
#include "peers/peer_process.h"
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "core/crypto.h"

namespace sw::peers {
namespace fs = std::filesystem;

namespace {

// The served user of Apache when we are root: it refuses to serve as root.
constexpr unsigned nobodyID = 65534;

// Starts argv with its output in logFile; the child gets SIGTERM when the starting thread ends.
int spawn(const std::vector<std::string>& argv, const fs::path& logFile) {
    // Everything that allocates is done before the fork: in a process with several threads,
    // another one may hold the allocator's lock at that moment, and the child would wait for it
    // forever.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::string log = logFile.string();
    pid_t parent = ::getpid();
    // Nonzero covers both the parent, which gets the child's pid, and a failed fork, which gives
    // -1.
    pid_t pid = ::fork();
    if (pid != 0) return pid;
        // Child: only async-signal-safe calls from here on.
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
#endif
    // A parent that ended before prctl took effect sends no signal any more. The child then has
    // another parent than the pid noted before the fork, and leaves.
    if (::getppid() != parent) ::_exit(127);
    // Appending keeps the output of earlier attempts, which start() reports when all of them fail.
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
    }
    int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
}

// Truncates, so a repeated launch() replaces the old port's configuration. The stream closes on
// return, so the server spawned next reads the whole content.
void writeFile(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string findApache() {
    for (const char* p : {"/usr/sbin/apache2", "/usr/sbin/httpd", "/opt/homebrew/bin/httpd", "/usr/local/bin/httpd"})
        if (fs::exists(p)) return p;
    // Without a slash in the name, execvp looks it up on PATH.
    return "apache2";
}

std::string apacheModules() {
    for (const char* p : {"/usr/lib/apache2/modules", "/usr/lib64/httpd/modules", "/opt/homebrew/lib/httpd/modules"})
        if (fs::exists(p)) return p;
    return "/usr/lib/apache2/modules";
}

// An htpasswd line: "{SHA}" and the Base64 of the password's SHA-1 is understood everywhere.
std::string htpasswd(const std::string& user, const std::string& pass) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    ::SHA1(reinterpret_cast<const unsigned char*>(pass.data()), pass.size(), digest);
    // Doubled braces give literal ones. The digest is 20 raw bytes that may include zeros, hence
    // the explicit length; its Base64 has 28 characters.
    return fmt::format("{}:{{SHA}}{}\n", user,
                       base64Encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest)));
}

}  // namespace

const char* kindName(WebdavKind kind) { return kind == WebdavKind::apache ? "apache" : "rclone"; }

// root stays the caller's: the destructor removes only dir_.
Result<std::unique_ptr<WebdavServer>> WebdavServer::start(WebdavKind kind, const fs::path& root,
                                                          const std::string& user, const std::string& pass) {
    std::unique_ptr<WebdavServer> s(new WebdavServer);
    std::string tmpl = (fs::temp_directory_path() / fmt::format("sw-{}-XXXXXX", kindName(kind))).string();
    if (!::mkdtemp(tmpl.data())) return fail(Error("mkdtemp failed"));
    s->dir_ = tmpl;
    // mkdtemp gives the folder to its owner alone, but Apache started as root serves as nobodyID
    // and must reach the password file and the lock folder inside.
    fs::permissions(s->dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    Status st;
    // A port that was free when picked can be taken before the server binds it. Each attempt asks
    // for a port again, so such a clash costs one attempt.
    for (int attempt = 0; attempt < 5; ++attempt) {
        st = s->launch(kind, root, user, pass);
        if (st) return s;
    }
    // The log is read while s still exists, since its destructor may remove the folder.
    return fail(errorf("{}\n{}", st.error(), s->log()));
}

// A failed call leaves pid_ at -1 with no server running, so start() can call it again on the same
// folder.
Status WebdavServer::launch(WebdavKind kind, const fs::path& root, const std::string& user, const std::string& pass) {
    port_ = freePort();
    const auto D = dir_.string();
    std::vector<std::string> argv;
    if (kind == WebdavKind::apache) {
        fs::create_directories(dir_ / "logs");
        fs::create_directories(dir_ / "run");
        fs::create_directories(dir_ / "lock");
        // mod_dav_fs creates its lock database from the serving processes, which could not write
        // to a folder owned by root.
        if (::geteuid() == 0) (void)::chown((dir_ / "lock").c_str(), nobodyID, nobodyID);
        writeFile(dir_ / "htpasswd", htpasswd(user, pass));
        // Set explicitly, so the umask cannot keep the serving user from reading the file.
        fs::permissions(dir_ / "htpasswd", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                               fs::perms::others_read);
        const auto M = apacheModules();
        std::ostringstream c;
        c << "ServerRoot \"" << D << "\"\n"
          << "DefaultRuntimeDir \"" << D << "/run\"\n"
          << "PidFile \"" << D << "/run/httpd.pid\"\n"
          << "Mutex file:" << D << "/run default\n"
          << "ServerName 127.0.0.1\n"
          << "Listen 127.0.0.1:" << port_ << "\n"
          << "User #" << nobodyID << "\nGroup #" << nobodyID << "\n";  // only applies when started as root
        // The first entry names std::pair so that the list has an element type; the others convert
        // to it.
        for (auto [name, file] : {std::pair{"mpm_event", "mod_mpm_event.so"},
                                  {"authn_core", "mod_authn_core.so"},
                                  {"authn_file", "mod_authn_file.so"},
                                  {"authz_core", "mod_authz_core.so"},
                                  {"authz_user", "mod_authz_user.so"},
                                  {"auth_basic", "mod_auth_basic.so"},
                                  {"mime", "mod_mime.so"},
                                  {"dav", "mod_dav.so"},
                                  {"dav_fs", "mod_dav_fs.so"}})
            c << "LoadModule " << name << "_module " << M << "/" << file << "\n";
        // The limits belong together: 2 processes of 32 threads make the 64 request workers.
        // Raising one alone runs into the others. Access is denied for the whole file system, then
        // opened for the served folder.
        c << "StartServers 1\nServerLimit 2\nThreadsPerChild 32\nMaxRequestWorkers 64\n"
          << "MinSpareThreads 1\nMaxSpareThreads 64\n"
          << "KeepAlive On\nMaxKeepAliveRequests 0\n"
          << "ErrorLog \"" << D << "/logs/error.log\"\nLogLevel warn\n"
          << (fs::exists("/etc/mime.types") ? "TypesConfig /etc/mime.types\n" : "") << "DAVLockDB \"" << D
          << "/lock/DAVLock\"\n"
          << "DocumentRoot \"" << root.string() << "\"\n"
          << "<Directory />\n  Require all denied\n  AllowOverride None\n</Directory>\n"
          << "<Directory \"" << root.string() << "\">\n"
          << "  DAV On\n  Options None\n  AllowOverride None\n"
          << "  AuthType Basic\n  AuthName \"stashwell test\"\n"
          << "  AuthBasicProvider file\n  AuthUserFile \"" << D << "/htpasswd\"\n"
          << "  Require valid-user\n</Directory>\n";
        writeFile(dir_ / "httpd.conf", c.str());
        // In the foreground the spawned process stays Apache's master. A server that put itself
        // into the background would look as if it had exited at start.
        argv = {findApache(), "-f", D + "/httpd.conf", "-DFOREGROUND"};
    } else {
        // With its own configuration and cache folder, rclone leaves the user's settings out of
        // the test, and its cache goes with dir_.
        writeFile(dir_ / "rclone.conf", "");
        argv = {"rclone",           "serve",       "webdav",     root.string(), "--config",
                D + "/rclone.conf", "--cache-dir", D + "/cache", "--addr",      fmt::format("127.0.0.1:{}", port_),
                "--user",           user,          "--pass",     pass};
    }
    // A program that cannot be executed still yields a pid here: the child exits with 127, and the
    // wait below reports it.
    pid_ = spawn(argv, dir_ / "server.log");
    if (pid_ < 0) return fail(Error("the WebDAV server could not be started"));
    std::string why;
    if (awaitListening(pid_, port_, "the WebDAV server", why)) return {};
    // Ends a server that runs but did not listen in time. For one that exited, awaitListening has
    // set pid_ to -1 and this does nothing.
    stop();
    return fail(Error(why));
}

WebdavServer::~WebdavServer() {
    stop();
    // Any value of the variable, even an empty one, keeps the folder with its configuration and
    // logs.
    if (!std::getenv("SW_KEEP_WEBDAV")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

void WebdavServer::stop() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        bool gone = false;
        // 250 polls 20 ms apart give the server about 5 s to end on SIGTERM. After that comes
        // SIGKILL, which cannot be caught, so the wait without a time limit is enough to reap it.
        for (int i = 0; i < 250 && !gone; ++i) {
            gone = ::waitpid(pid_, &status, WNOHANG) == pid_;
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!gone) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
        }
        // Once reaped, the number may go to another process, so it is forgotten and a second
        // stop() signals nobody.
        pid_ = -1;
    }
}

// No slash at the end: callers append a path that starts with one. The port is that of the last
// launch(), so the address holds once start() has returned.
std::string WebdavServer::base() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::string WebdavServer::log() const {
    std::ostringstream s;
    for (auto f : {"server.log", "logs/error.log"}) {
        std::ifstream in(dir_ / f);
        s << in.rdbuf();
    }
    return s.str();
}

}  // namespace sw::peers

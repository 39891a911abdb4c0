/*
 * Runs a private Cyrus IMAP server for tests out of an unpacked tree and fills its mailboxes over
 * IMAP. Starting checks that tree, makes a folder for this server, writes certificates, users and
 * configuration there once, then launches the master process on a port, retrying with another if
 * it does not come up. The server has a process group of its own, and a helper shell ends that
 * group if the test process dies without cleanup. Folders and messages are added through short
 * IMAP logins with the passwords given in the options, so the server must be up by then.
 */
#include "peers/cyrus.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "peers/imap_session.h"
#include "peers/loopback.h"
#include "peers/peer_process.h"

extern char** environ;

namespace sw::peers {
namespace fs = std::filesystem;

namespace {

fs::path unpacked() { return fs::path(STASHWELL_SOURCE_DIR) / "tests" / "peers" / "cyrus" / "root"; }

// The unpacked libraries, ahead of the system's.
std::string libraryPath(const fs::path& root) {
    std::string out;
    std::error_code ec;
    // Takes the per-architecture folders, such as x86_64-linux-gnu. With the error code passed in,
    // a missing usr/lib gives an empty walk instead of an exception.
    for (auto& e : fs::directory_iterator(root / "usr" / "lib", ec)) {
        auto name = e.path().filename().string();
        if (e.is_directory() && name.find("-linux-") != std::string::npos)
            out += (out.empty() ? "" : ":") + e.path().string();
    }
    if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old) out += ":" + std::string(old);
    return out;
}

// A watcher that ends process group `group` and removes folder `dir` once this process is gone
// however it ended (an aborted test runs no destructor): it waits on a pipe only this process
// writes to. Gives the watcher's pid and the pipe's end to close, or -1.
int watchGroup(int group, const fs::path& dir, int& writeEnd) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    // Both ends close on exec. If the watcher or the server inherited the write end, the pipe
    // would stay open after this process died and the read would never end.
    for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The copy made on descriptor 0 does not carry the close-on-exec flag, so the shell keeps the
    // read end as its standard input.
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    std::string g = std::to_string(group), d = dir.string();
    // Nothing is ever written to the pipe, so read returns only at end of file, when the last
    // write end closes. The argument "sh" fills $0, which makes the group $1 and the folder $2.
    // The minus sign before $1 addresses the whole group, and the pause lets its processes go
    // before their files are removed.
    std::vector<char*> args = {const_cast<char*>("/bin/sh"),
                               const_cast<char*>("-c"),
                               const_cast<char*>("read _; kill -KILL -\"$1\"; sleep 1; rm -rf \"$2\""),
                               const_cast<char*>("sh"),
                               g.data(),
                               d.data(),
                               nullptr};
    char* envp[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    pid_t pid = -1;
    int rc = posix_spawn(&pid, "/bin/sh", &fa, nullptr, args.data(), envp);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[0]);
    if (rc != 0) {
        ::close(fds[1]);
        return -1;
    }
    // Set only on success; after a failure the caller's value is untouched and both ends are
    // closed.
    writeEnd = fds[1];
    return pid;
}

void writeFile(const fs::path& p, std::string_view content) {
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// A file that cannot be opened reads as an empty string, so the logs can be asked for before they
// exist.
std::string readFile(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

}  // namespace

// An empty string means the server can be run; otherwise the text is the reason it cannot.
std::string Cyrus::unavailable() {
    if (!fs::exists(unpacked() / "usr" / "lib" / "cyrus" / "bin" / "master"))
        return fmt::format("Cyrus IMAP is not unpacked in {} (scripts/deps.sh --test does it)", unpacked().string());
    return "";
}

Result<std::unique_ptr<Cyrus>> Cyrus::start(const Options& opt) {
    if (auto why = unavailable(); !why.empty()) return fail(Error(why));
    std::unique_ptr<Cyrus> c(new Cyrus);
    c->opt_ = opt;
    c->root_ = unpacked();
    auto dir = makePeerFolder("cyrus");
    if (!dir) return fail(dir.error());
    c->dir_ = *dir;
    // The owner and the CA folder must be known before configure(), which hands files to the one
    // and copies the key from the other.
    mailOwner(c->uid_, c->gid_);
    // The suite's CA, shared with the other peers of the build tree.
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
    auto ca = suiteCa(c->dir_ / "make_ca.log", {.env = &env, .input = {}, .ownGroup = false});
    if (!ca) return fail(ca.error());
    c->ca_ = *ca;
    if (auto st = c->configure(); !st) return fail(errorf("{}\n{}", st.error(), c->log()));
    // A port found free can be taken before the server binds it, so up to five are tried. Only
    // launch() is repeated, since the configuration from configure() holds a marker in place of
    // the port. The log goes into the error because the folder is removed with c on return.
    for (int attempt = 0; attempt < 5; ++attempt) {
        c->port_ = freePort();
        auto st = c->launch();
        if (st) return c;
        if (attempt == 4) return fail(errorf("{}\n{}", st.error(), c->log()));
    }
    return fail(Error("unreachable"));
}

Status Cyrus::configure() {
    const auto& D = dir_;
    for (auto sub : {"conf", "spool", "tmp"}) fs::create_directories(D / sub);
    // The server reads its key as the user it runs as.
    fs::copy_file(ca_ / "server.pem", D / "server.pem", fs::copy_options::overwrite_existing);
    fs::copy_file(ca_ / "server.key", D / "server.key", fs::copy_options::overwrite_existing);

    // The users, in a SASL database of the server's own.
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + libraryPath(root_), "PATH=/usr/bin:/bin"};
    for (auto& [name, pass] : opt_.users) {
        writeFile(D / "secret", pass);
        std::vector<std::string> argv = {(root_ / "usr" / "sbin" / "saslpasswd2").string(), "-c", "-p", "-f",
                                         (D / "sasldb2").string()};
        auto at = name.find('@');
        if (at != std::string::npos) {
            argv.insert(argv.end(), {"-u", name.substr(at + 1), name.substr(0, at)});
        } else {
            argv.push_back(name);
        }
        int rc =
            waitExit(spawnLogged(argv, D / "saslpasswd2.log", {.env = &env, .input = D / "secret", .ownGroup = false}));
        // Removed before the result is looked at, so a failed run leaves no password file behind
        // either.
        fs::remove(D / "secret");
        if (rc != 0) return fail(errorf("saslpasswd2 failed for {}", name));
    }

    std::string user, group;
    const passwd* pw = ::getpwuid(uid_);
    const struct group* gr = ::getgrgid(gid_);
    user = pw ? pw->pw_name : "nobody";
    group = gr ? gr->gr_name : "nogroup";
    std::ostringstream c;
    c << "configdirectory: " << (D / "conf").string() << "\n"
      << "partition-default: " << (D / "spool").string() << "\n"
      << "temp_path: " << (D / "tmp").string() << "\n"
      << "cyrus_user: " << user << "\ncyrus_group: " << group << "\n"
      << "sasl_pwcheck_method: auxprop\nsasl_auxprop_plugin: sasldb\n"
      << "sasl_sasldb_path: " << (D / "sasldb2").string() << "\n"
      << "sasl_mech_list: PLAIN LOGIN\nallowplaintext: yes\n"
      << "tls_server_cert: " << (D / "server.pem").string() << "\n"
      << "tls_server_key: " << (D / "server.key").string() << "\n"
      << "unixhierarchysep: yes\naltnamespace: yes\nvirtdomains: userid\n"
      << "specialusealways: " << (opt_.specialUseAlways ? 1 : 0)
      << "\n"
      // Messages are kept as they come: 8-bit headers neither refused nor rewritten.
      << "reject8bit: no\nmunge8bit: no\n"
      << "autocreate_quota: 0\n"
      << "syslog_prefix: swcyrus-" << fs::path(D).filename().string() << "\n";
    writeFile(D / "imapd.conf", c.str());

    const auto bin = root_ / "usr" / "lib" / "cyrus" / "bin";
    const auto conf = (D / "imapd.conf").string();
    std::ostringstream m;
    // Both services share one port on two loopback addresses, and @PORT@ stays in the text until
    // launch() fills it in.
    m << "START {\n  recover cmd=\"" << (bin / "ctl_cyrusdb").string() << " -r -C " << conf << "\"\n}\n"
      << "SERVICES {\n"
      << "  imaps cmd=\"" << (bin / "imapd").string() << " -s -C " << conf
      << "\" listen=\"127.0.0.1:@PORT@\" prefork=0\n"
      << "  imaps2 cmd=\"" << (bin / "imapd").string() << " -s -C " << conf
      << "\" listen=\"127.0.0.2:@PORT@\" prefork=0\n"
      << "}\nEVENTS {\n}\n";
    writeFile(D / "cyrus.conf.in", m.str());

    // Only root can give files away. This comes after everything above is written, so that the
    // server's user owns the database, the spool and the key; a file added later in this function
    // would be missed.
    if (::geteuid() == 0)
        for (auto& e : fs::recursive_directory_iterator(D)) (void)::lchown(e.path().c_str(), uid_, gid_);
    fs::permissions(D / "server.key", fs::perms::owner_read | fs::perms::owner_write);
    return {};
}

Status Cyrus::launch() {
    auto text = readFile(dir_ / "cyrus.conf.in");
    // Each search starts from the beginning again, and the loop ends because the digits put in
    // never contain the marker.
    for (size_t at; (at = text.find("@PORT@")) != std::string::npos;) text.replace(at, 6, std::to_string(port_));
    writeFile(dir_ / "cyrus.conf", text);
    std::vector<std::string> env = {"LD_LIBRARY_PATH=" + libraryPath(root_), "PATH=/usr/bin:/bin",
                                    "TMPDIR=" + (dir_ / "tmp").string()};
    // With a group of its own, the master's pid is also the group number that stopGroup() and the
    // watcher signal.
    pid_ = spawnLogged(
        {(root_ / "usr" / "lib" / "cyrus" / "bin" / "master").string(), "-C", (dir_ / "imapd.conf").string(), "-M",
         (dir_ / "cyrus.conf").string(), "-p", (dir_ / "master.pid").string()},
        dir_ / "master.log", {.env = &env, .input = {}, .ownGroup = true});
    if (pid_ < 0) return fail(Error("cyrus master could not be started"));
    // Started before the wait below, so an abort while the server is coming up is covered too. If
    // it gives -1 the server runs on without a watcher, and stop() skips that part.
    watcher_ = watchGroup(pid_, dir_, watchPipe_);
    std::string why;
    if (awaitListening(pid_, port_, "cyrus master", why)) return {};
    stop();
    return fail(Error(why));
}

// The watcher is killed before its pipe is closed: closing first would wake it, and it would
// remove the folder that a further launch() and log() still need.
void Cyrus::stop() {
    if (pid_ <= 0) return;
    // The watcher goes first: it must never act on a group number that was given out again.
    if (watcher_ > 0) {
        ::kill(watcher_, SIGKILL);
        ::waitpid(watcher_, nullptr, 0);
        ::close(watchPipe_);
        watcher_ = -1;
    }
    stopGroup(pid_);
}

// Setting SW_KEEP_CYRUS to any value, even an empty one, keeps the folder for a look afterwards.
// The error code keeps a failed removal from throwing out of the destructor.
Cyrus::~Cyrus() {
    stop();
    if (!std::getenv("SW_KEEP_CYRUS")) {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string Cyrus::addr() const { return fmt::format("localhost:{}", port_); }

// Names are compared whole, domain included; an unknown user gives an empty password.
std::string Cyrus::password(const std::string& user) const {
    for (auto& [name, pass] : opt_.users)
        if (name == user) return pass;
    return "";
}

// With raw "Sent" and specialUse "\Sent" the command ends in (USE (\Sent)); an empty specialUse
// leaves that part out.
Status Cyrus::addFolder(const std::string& user, const std::string& raw, const std::string& specialUse) {
    auto s = ImapSession::open(addr(), user, password(user));
    if (!s) return fail(s.error());
    auto made = (*s)->run("CREATE " + imapQuoted(raw) + (specialUse.empty() ? "" : " (USE (" + specialUse + "))"));
    if (!made) return fail(made.error());
    return {};
}

Status Cyrus::addMessage(const std::string& user, const std::string& raw, std::string_view content, bool binary) {
    auto s = ImapSession::open(addr(), user, password(user));
    if (!s) return fail(s.error());
    std::string folder = raw.empty() ? "INBOX" : raw;
    auto appended = (*s)->append(folder, content, binary);
    // Any failed append, not just one to a missing folder, leads to a create and one more try. If
    // the folder was there already, the caller gets the error of the create instead of the first
    // one.
    if (!appended && folder != "INBOX") {
        if (auto st = addFolder(user, raw); !st) return st;
        appended = (*s)->append(folder, content, binary);
    }
    if (!appended) return fail(appended.error());
    return {};
}

std::string Cyrus::log() const { return readFile(dir_ / "master.log") + readFile(dir_ / "saslpasswd2.log"); }

}  // namespace sw::peers

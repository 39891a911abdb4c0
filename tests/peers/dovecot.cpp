/*
 * Sets up a private mail server in a temporary folder, runs it and fills its mailboxes by writing
 * message files straight to disk. start() settles the folder, the mail's owner and the CA before
 * anything else, since configure(), own() and addFolder() read them from the object. A port is
 * then picked, the configuration written for it and the server launched, in that order. pid_ ties
 * launch(), stop() and the destructor together: -1 means that there is nothing to stop.
 */
#include "peers/dovecot.h"

#include <fmt/format.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "peers/loopback.h"
#include "peers/peer_process.h"

namespace sw::peers {
namespace fs = std::filesystem;

namespace {

std::string findDovecot() {
    // The first folder that has the binary wins. The bare name at the end leaves the search to
    // PATH, which works because launch() passes no environment and spawnLogged() then uses
    // posix_spawnp.
    for (const char* d : {"/usr/sbin", "/usr/local/sbin", "/opt/homebrew/sbin", "/usr/bin"}) {
        auto p = fs::path(d) / "dovecot";
        if (fs::exists(p)) return p.string();
    }
    return "dovecot";
}

void writeFile(const fs::path& p, std::string_view content) {
    // Truncates, so the configuration of a second attempt in start() fully replaces the first
    // one's.
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(content.data(), static_cast<std::streamsize>(content.size()));
}

}  // namespace

Result<std::unique_ptr<Dovecot>> Dovecot::start(const Options& opt) {
    // From here on an early return destroys the object, which removes the folder if it was already
    // made; with pid_ still -1 no process is signalled.
    std::unique_ptr<Dovecot> d(new Dovecot);
    // The mail user and Dovecot's own users must reach their files below this folder.
    auto dir = makePeerFolder("dovecot");
    if (!dir) return fail(dir.error());
    d->dir_ = *dir;
    mailOwner(d->uid_, d->gid_);
    auto ca = suiteCa(d->dir_ / "make_ca.log");
    if (!ca) return fail(ca.error());
    d->ca_ = *ca;

    std::ostringstream pw;
    for (auto& [name, pass] : opt.users) {
        auto home = d->dir_ / "home" / name;
        fs::create_directories(home / "Maildir");
        // Directories made as root belong to root, so the parent and the user's home are handed
        // over here; addFolder() does the same for Maildir and what lies below it.
        d->own(d->dir_ / "home");
        d->own(home);
        d->addFolder(name, "");
        // One line serves both as password entry and as user entry. User "ann" with password "pw",
        // uid and gid 65534 and home /t/home/ann gives "ann:{PLAIN}pw:65534:65534::/t/home/ann::".
        // Colons separate the fields, so neither name nor password may contain one.
        pw << fmt::format("{}:{{PLAIN}}{}:{}:{}::{}::\n", name, pass, d->uid_, d->gid_, home.string());
    }
    writeFile(d->dir_ / "passwd", pw.str());
    if (!opt.tokeninfoURL.empty())
        writeFile(d->dir_ / "oauth2.conf",
                  fmt::format("tokeninfo_url = {}\nusername_attribute = username\n", opt.tokeninfoURL));

    d->opt_ = opt;
    for (int attempt = 0; attempt < 5; ++attempt) {
        // freePort() has closed its socket again by now, so another process can take the port
        // before the server binds it. Each attempt therefore picks a new port and rewrites the
        // configuration; the fifth failure is returned with the log.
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
    // A "<" before a path makes Dovecot take the file's content as the value. first_valid_uid = 1
    // admits system accounts with low numbers as mail owners.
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
    // This passdb answers for xoauth2 alone. The home and uid still come from the passwd-file
    // userdb below, so the user of a token has to be in opt.users as well.
    if (!opt.tokeninfoURL.empty())
        c << "passdb {\n  driver = oauth2\n  mechanisms = xoauth2\n  args = " << D << "/oauth2.conf\n}\n";
    // Port 0 turns the plain imap listener off, which leaves only the TLS one on port_.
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
    // -F keeps the master in the foreground, so pid_ is the server itself and not a parent that
    // exits after forking. ownGroup is what lets stop() reach its helper processes too.
    pid_ = spawnLogged({findDovecot(), "-F", "-c", (dir_ / "dovecot.conf").string()}, dir_ / "stderr.log",
                       {.env = nullptr, .input = {}, .ownGroup = true});
    if (pid_ < 0) return fail(Error("dovecot could not be started"));
    std::string why;
    // If the process has exited, awaitListening() has set pid_ to -1 and the stop() below does
    // nothing; after a timeout it ends the server that is still running.
    if (awaitListening(pid_, port_, "dovecot", why)) return {};
    stop();  // not left running behind the next attempt
    return fail(Error(why));
}

void Dovecot::stop() {
    // The whole server ends, as a restart of the system's service ends it.
    stopGroup(pid_);
}

Status Dovecot::restart() {
    stop();
    // Dovecot listens with SO_REUSEADDR, so the port is free again at once; a process of the
    // old server still ending may hold it for a moment.
    Status st = fail(Error("not started"));
    // Up to 50 launches with 49 pauses of 50 ms, about 2.5 seconds besides the launches
    // themselves. port_ and dovecot.conf stay as they are, so addr() remains valid for the
    // clients.
    for (int attempt = 0; attempt < 50 && !st; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        st = launch();
    }
    if (!st) return fail(errorf("{}\n{}", st.error(), log()));
    return st;
}

Dovecot::~Dovecot() {
    // The server ends first, as it would otherwise go on writing into the folder being removed.
    // With SW_KEEP_DOVECOT set, to whatever value, the folder stays for inspection.
    stop();
    if (!std::getenv("SW_KEEP_DOVECOT")) {
        // The error_code form does not throw on a failed removal, which matters in a destructor.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
}

std::string Dovecot::addr() const { return fmt::format("localhost:{}", port_); }

fs::path Dovecot::maildir(const std::string& user) const { return dir_ / "home" / user / "Maildir"; }

void Dovecot::own(const fs::path& p) const {
    // Only root can give files away; for other users the files already carry uid_ and gid_. lchown
    // changes a symbolic link itself, not its target.
    if (::geteuid() == 0) (void)::lchown(p.c_str(), uid_, gid_);
}

fs::path Dovecot::addFolder(const std::string& user, const std::string& raw) {
    auto base = maildir(user);
    // Folders of all levels lie side by side in Maildir: "Work.Old" becomes Maildir/.Work.Old,
    // while "" and "INBOX" are Maildir itself.
    auto dir = raw.empty() || raw == "INBOX" ? base : base / ("." + raw);
    // The empty entry stands for the folder itself. Existing directories are accepted, so
    // addMessage() can call this for each message.
    for (auto sub : {"", "cur", "new", "tmp"}) {
        auto p = sub[0] ? dir / sub : dir;
        fs::create_directories(p);
        own(p);
    }
    // Creating a subfolder may have created Maildir on the way, which then needs its owner too.
    own(base);
    return dir;
}

fs::path Dovecot::addMessage(const std::string& user, const std::string& raw, std::string_view content) {
    auto dir = addFolder(user, raw);
    // S= and W= spare the server from reading a file to learn its sizes (the content uses CR LF).
    auto name = fmt::format("{}.M{}P{}.swtest,S={},W={}:2,", 1700000000 + seq_, seq_, ::getpid(), content.size(),
                            content.size());
    // seq_ keeps names unique within this object: the first message, of 120 bytes and written by
    // process 4321, is "1700000000.M0P4321.swtest,S=120,W=120:2,". Nothing follows "2,", so it has
    // no flags and counts as unread.
    ++seq_;
    auto p = dir / "cur" / name;
    writeFile(p, content);
    own(p);
    return p;
}

std::vector<fs::path> Dovecot::messageFiles(const std::string& user) const {
    std::vector<fs::path> out;
    // Subfolders lie inside Maildir, so one recursive walk covers them. The parent's name leaves
    // out tmp and the server's own files; the order is unspecified.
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
    // Counts over the whole log, which a restart() does not empty, so logins from before it stay
    // in the number.
    for (size_t at = text.find("imap-login: Info: Login:"); at != std::string::npos;
         at = text.find("imap-login: Info: Login:", at + 1))
        ++n;
    return n;
}

}  // namespace sw::peers

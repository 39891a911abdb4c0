// The mailbox source against real servers (Dovecot, Cyrus) with a generated mailbox: logins, listing,
// byte-exact messages, connection reuse, and a mailbox left exactly as it was.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "core/stream.h"
#include "core/thread.h"
#include "imapsrc/source.h"
#include "mirror/sync.h"
#include "net/tls_socket.h"
#include "peers/cyrus.h"
#include "peers/dovecot.h"
#include "peers/imap_session.h"
#include "support/fd.h"
#include "support/latency_proxy.h"
#include "support/peer_missing.h"

namespace sw::imapsrc {
namespace {

namespace fs = std::filesystem;

const std::string user = "u@example.ru";
const std::string password = "se\"cr\\et pass";  // quoting reaches the server intact
const std::string goodToken = "good-token-1";

const std::string sent = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-";            // Отправленные
const std::string projects = "&BCAEMAQxBD4EQgQw-/&BB8EQAQ+BDUEOgRCBEs-";  // Работа.Проекты
const std::string deleted = "&BCMENAQwBDsEUQQ9BD0ESwQ1-";                 // Удалённые

std::string message(const std::string& subject, const std::string& body) {
    return "From: Anna <anna@example.ru>\r\nTo: u@example.ru\r\nSubject: " + subject +
           "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\nMessage-ID: <" +
           hexLower(sha256(subject + body)).substr(0, 16) + "@example.ru>\r\n\r\n" + body;
}

std::string bigMessage() {
    std::string line(76, 'x');
    line += "\r\n";
    std::string body;
    body.reserve((20 << 20) + (1 << 20));
    for (int i = 0; body.size() < (20u << 20) + 12345; ++i) {
        line[0] = static_cast<char>('a' + i % 26);
        body += line;
    }
    return message("big", body);
}

// One mail server of the table, as the suite fills it and looks at it.
class mailServer {
public:
    virtual ~mailServer() = default;
    virtual std::string addr() const = 0;
    virtual int port() const = 0;
    virtual fs::path caFile() const = 0;
    virtual fs::path dir() const = 0;
    // raw: modified UTF-7 levels joined by "/"; "" is the inbox.
    virtual void addFolder(const std::string& who, const std::string& raw) = 0;
    virtual void addMessage(const std::string& who, const std::string& raw, const std::string& content) = 0;
    // Successful logins so far, where the server's log tells; -1 where it does not.
    virtual int logins() const { return -1; }
    virtual bool oauth() const { return false; }
    // What the server answers a wrong password.
    virtual std::string refusal() const = 0;
    // Checks what the server keeps on disk for read flags (where it is readable files).
    virtual void expectNoSeenFiles(const std::string&) const {}
    // The name the server lists for raw.
    virtual std::string listed(const std::string& raw) const { return raw; }
    // The selectable folders of the suite's mailbox: Cyrus makes the parent of a nested folder
    // a folder of its own.
    virtual int folders() const = 0;
    // Dovecot hands out NUL bytes of a body as 0x80 (its documented habit); Cyrus keeps them.
    virtual bool keepsNul() const = 0;
};

class dovecotServer final : public mailServer {
public:
    explicit dovecotServer(std::unique_ptr<peers::Dovecot> d) : d_(std::move(d)) {}
    std::string addr() const override { return d_->addr(); }
    int port() const override { return d_->port(); }
    fs::path caFile() const override { return d_->caFile(); }
    fs::path dir() const override { return d_->dir(); }
    // Maildir++ joins levels with ".".
    static std::string onDisk(std::string raw) {
        std::replace(raw.begin(), raw.end(), '/', '.');
        return raw;
    }
    void addFolder(const std::string& who, const std::string& raw) override { d_->addFolder(who, onDisk(raw)); }
    std::string listed(const std::string& raw) const override { return onDisk(raw); }
    int folders() const override { return 7; }
    bool keepsNul() const override { return false; }
    void addMessage(const std::string& who, const std::string& raw, const std::string& content) override {
        d_->addMessage(who, onDisk(raw), content);
    }
    int logins() const override { return d_->logins(); }
    bool oauth() const override { return true; }
    std::string refusal() const override {
        return "вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Authentication failed.";
    }
    void expectNoSeenFiles(const std::string& who) const override {
        for (auto& p : d_->messageFiles(who)) {
            auto name = p.filename().string();
            EXPECT_EQ(name.substr(name.find(":2,")).find('S'), std::string::npos) << name;
        }
    }

private:
    std::unique_ptr<peers::Dovecot> d_;
};

class cyrusServer final : public mailServer {
public:
    explicit cyrusServer(std::unique_ptr<peers::Cyrus> c) : c_(std::move(c)) {}
    std::string addr() const override { return c_->addr(); }
    int port() const override { return c_->port(); }
    fs::path caFile() const override { return c_->caFile(); }
    fs::path dir() const override { return c_->dir(); }
    void addFolder(const std::string& who, const std::string& raw) override {
        // Cyrus marks junk and trash only when asked: the folders of those names are made so.
        std::string use = raw == "Junk" ? "\\Junk" : raw == "Trash" ? "\\Trash" : "";
        auto st = c_->addFolder(who, raw, use);
        ASSERT_TRUE(st) << st.error().message();
    }
    void addMessage(const std::string& who, const std::string& raw, const std::string& content) override {
        auto st = c_->addMessage(who, raw, content, content.find('\0') != std::string::npos);
        ASSERT_TRUE(st) << st.error().message();
    }
    std::string refusal() const override {
        return "вход не принят: сервер ответил: NO Login failed: authentication failure";
    }
    int folders() const override { return 8; }
    bool keepsNul() const override { return true; }

private:
    std::unique_ptr<peers::Cyrus> c_;
};

// Users of their own for the tests that change a mailbox; the suite's shared mailbox stays as
// it was filled.
const std::string renumbered = "renumbered@example.ru";
const std::string changing = "changing@example.ru";
const std::string binary = "binary@example.ru";
const std::string lines = "lines@example.ru";

// Each server of the table is started once for the whole suite, on first use.
class MailServers : public ::testing::TestWithParam<std::string> {
protected:
    struct state {
        std::unique_ptr<mailServer> server;
        std::string startError;
        std::map<std::string, std::multiset<std::string>> contents;  // folder -> digests
        std::map<std::string, std::multiset<int64_t>> sizes;
    };

    static void SetUpTestSuite() {
        tokens_ = std::make_unique<httplib::Server>();
        tokens_->Get("/tokeninfo", [](const httplib::Request& req, httplib::Response& res) {
            if (req.get_param_value("access_token") == goodToken) {
                res.set_content(R"({"username": "u@example.ru"})", "application/json");
            } else {
                res.status = 401;
                res.set_content(R"({"error": "invalid_token"})", "application/json");
            }
        });
        tokenPort_ = tokens_->bind_to_any_port("127.0.0.1");
        tokenThread_ = std::thread([] { tokens_->listen_after_bind(); });
        // A stop that comes before the loop runs is lost and the join at the end never returns.
        while (!tokens_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    static void TearDownTestSuite() {
        states_.clear();
        if (tokens_) tokens_->stop();
        if (tokenThread_.joinable()) tokenThread_.join();
        tokens_.reset();
    }

    static void start(state& st, const std::string& kind) {
        std::vector<std::pair<std::string, std::string>> users = {
            {user, password}, {renumbered, password}, {changing, password}, {binary, password}, {lines, password}};
        if (kind == "Dovecot") {
            peers::Dovecot::Options opt;
            opt.users = users;
            opt.tokeninfoURL = fmt::format("http://127.0.0.1:{}/tokeninfo?access_token=", tokenPort_);
            auto d = peers::Dovecot::start(opt);
            if (!d) {
                st.startError = d.error().message();
                return;
            }
            st.server = std::make_unique<dovecotServer>(std::move(*d));
        } else {
            peers::Cyrus::Options opt;
            opt.users = users;
            auto c = peers::Cyrus::start(opt);
            if (!c) {
                st.startError = c.error().message();
                return;
            }
            st.server = std::make_unique<cyrusServer>(std::move(*c));
        }
        // Both servers share the suite's CA.
        ::setenv("SSL_CERT_FILE", st.server->caFile().c_str(), 1);
        auto add = [&](const std::string& folder, const std::string& content) {
            st.server->addMessage(user, folder, content);
            st.contents[folder].insert(hexLower(sha256(content)));
            st.sizes[folder].insert(static_cast<int64_t>(content.size()));
        };
        add("", bigMessage());
        add("", message("=?utf-8?B?0J/RgNC40LLQtdGC?=", "plain\r\n"));
        add("", message("Привет, это 8-битный заголовок", "Тело письма в UTF-8.\r\n"));
        add(sent, message("sent", "sent body\r\n"));
        add(projects, message("project 1", "one\r\n"));
        add(projects, message("project 2", "two\r\n"));
        st.server->addFolder(user, "Junk");
        add("Junk", message("junk", "spam\r\n"));
        st.server->addFolder(user, "Trash");
        add("Trash", message("trash", "gone\r\n"));
        add(deleted, message("deleted", "gone too\r\n"));
        st.server->addFolder(user, "Empty");
    }

    void SetUp() override {
        auto& st = states_[GetParam()];
        if (!st) {
            st = std::make_unique<state>();
            start(*st, GetParam());
        }
#if defined(__APPLE__)
        // Cyrus comes from Debian's packages: on a Mac only Dovecot runs.
        if (GetParam() == "Cyrus") GTEST_SKIP() << "Cyrus IMAP runs from Debian's packages, on Linux";
#endif
        if (!st->server) SW_PEER_MISSING(GetParam() + " did not start: " + st->startError);
        s_ = st.get();
        ::setenv("SSL_CERT_FILE", s_->server->caFile().c_str(), 1);
    }

    mailServer& server() { return *s_->server; }
    std::map<std::string, std::multiset<std::string>>& contents() { return s_->contents; }
    std::map<std::string, std::multiset<int64_t>>& sizes() { return s_->sizes; }
    std::unique_ptr<Source> source(const std::string& who = user) {
        return Source::New(server().addr(), who, password);
    }
    std::unique_ptr<peers::ImapSession> session(const std::string& who) {
        auto s = peers::ImapSession::open(server().addr(), who, password);
        EXPECT_TRUE(s) << s.error().message();
        return s ? std::move(*s) : nullptr;
    }

    // Reads a message to its end through a digest, without holding it.
    static std::string digestOf(Reader& r, int64_t& total) {
        Digest d(Digest::Kind::SHA256);
        std::string buf(100000, '\0');
        total = 0;
        for (;;) {
            auto n = r.read(buf);
            EXPECT_TRUE(n) << (n ? "" : n.error().message());
            if (!n || *n == 0) break;
            d.update(std::string_view(buf).substr(0, *n));
            total += static_cast<int64_t>(*n);
        }
        return hexLower(d.finish());
    }

    state* s_ = nullptr;
    static inline std::map<std::string, std::unique_ptr<state>> states_;
    static inline std::unique_ptr<httplib::Server> tokens_;
    static inline int tokenPort_ = 0;
    static inline std::thread tokenThread_;
};

const std::map<std::string, std::string> folderOf = {
    {"INBOX", ""},    {"Отправленные", sent}, {"Работа/Проекты", projects},
    {"Junk", "Junk"}, {"Trash", "Trash"},     {"Удалённые", deleted},
};

std::string folderPart(std::string_view key) { return std::string(key.substr(0, key.rfind('/'))); }

TEST_P(MailServers, LoginListsAndOpensEveryMessageUnchanged) {
    auto src = source();
    auto n = src->Check();
    ASSERT_TRUE(n) << n.error().message();
    // INBOX, Отправленные, Работа/Проекты, Junk, Trash, Удалённые, Empty; Работа only on Cyrus.
    EXPECT_EQ(*n, server().folders());

    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::map<std::string, std::multiset<std::string>> got;
    std::map<std::string, std::multiset<int64_t>> listedSizes;
    for (auto& o : *objs) {
        auto folder = folderPart(o.key());
        ASSERT_TRUE(folderOf.contains(folder)) << o.key();
        EXPECT_FALSE(o.modified().isZero()) << o.key();
        listedSizes[folder].insert(o.size());

        auto opened = src->Open(o.key());
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->ContentType, "message/rfc822");
        int64_t total = 0;
        got[folder].insert(digestOf(*opened->Body, total));
        EXPECT_EQ(total, opened->Size) << o.key();
        EXPECT_EQ(opened->Size, o.size()) << o.key();
        ASSERT_TRUE(opened->Body->close());
    }
    std::set<std::string> folders;
    for (auto& [f, _] : got) folders.insert(f);
    EXPECT_EQ(folders, (std::set<std::string>{"INBOX", "Отправленные", "Работа/Проекты"}));
    for (auto& [f, digests] : got) {
        EXPECT_EQ(digests, contents()[folderOf.at(f)]) << f;
        EXPECT_EQ(listedSizes[f], sizes()[folderOf.at(f)]) << f;
    }
    EXPECT_EQ(src->dials(), 1);  // one connection carried the whole run
    src->Close();

    // Nothing gained the read flag: neither in the files nor in what the server reports.
    server().expectNoSeenFiles(user);
    dialParams p;
    p.addr = server().addr();
    p.user = user;
    p.secret = password;
    auto c = conn::dial(p);
    ASSERT_TRUE(c) << c.error().message();
    for (auto& [name, raw] : folderOf) {
        ASSERT_TRUE((*c)->examine(raw.empty() ? "INBOX" : server().listed(raw)));
        auto flags = (*c)->cmd("FETCH 1:* (FLAGS)");
        ASSERT_TRUE(flags) << flags.error().message();
        EXPECT_FALSE(flags->empty()) << name;
        for (auto& line : *flags) EXPECT_EQ(line.find("\\Seen"), std::string::npos) << name << ": " << line;
    }
}

TEST_P(MailServers, JunkAndTrashOnlyWhenAskedFor) {
    auto src = source();
    auto plain = src->List("");
    ASSERT_TRUE(plain) << plain.error().message();
    for (auto& o : *plain) {
        auto f = folderPart(o.key());
        EXPECT_TRUE(f != "Junk" && f != "Trash" && f != "Удалённые") << o.key();
    }
    // A skipped folder is not in the folder map either.
    auto junkKey = fmt::format("Junk/1.1.eml");
    auto refused = src->Open(junkKey);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "неизвестное письмо: Junk/1.1.eml");

    auto all = source();
    all->IncludeSkipped = true;
    auto objs = all->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::set<std::string> folders;
    for (auto& o : *objs) {
        folders.insert(folderPart(o.key()));
        if (folderPart(o.key()) == "Junk") junkKey = o.key();
    }
    EXPECT_EQ(folders,
              (std::set<std::string>{"INBOX", "Отправленные", "Работа/Проекты", "Junk", "Trash", "Удалённые"}));
    auto o = all->Open(junkKey);
    ASSERT_TRUE(o) << o.error().message();
    auto text = readAll(*o->Body);
    ASSERT_TRUE(text);
    EXPECT_TRUE(contents()["Junk"].contains(hexLower(sha256(*text))));
    ASSERT_TRUE(o->Body->close());
}

TEST_P(MailServers, Logins) {
    struct Case {
        std::string name;
        bool oauth;
        std::string secret, want;  // want: empty for success
    } cases[] = {
        {"password", false, password, ""},
        {"wrong password", false, "nope", server().refusal()},
        {"token", true, goodToken, ""},
        // Dovecot sends its refusal details as a "+" challenge first.
        {"wrong token", true, "bad-token",
         "вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Authentication failed."},
    };
    for (auto& c : cases) {
        if (c.oauth && !server().oauth()) continue;  // the unpacked Cyrus has no XOAUTH2
        auto src =
            c.oauth ? Source::NewOAuth(server().addr(), user, c.secret) : Source::New(server().addr(), user, c.secret);
        auto n = src->Check();
        if (c.want.empty()) {
            ASSERT_TRUE(n) << c.name << ": " << n.error().message();
            EXPECT_EQ(*n, server().folders()) << c.name;
        } else {
            ASSERT_FALSE(n) << c.name;
            EXPECT_EQ(n.error().message(), c.want) << c.name;
            // Told apart from a server that cannot be reached: the user must sign in again.
            EXPECT_TRUE(n.error().is(errSignInRefused())) << c.name;
        }
    }
}

TEST_P(MailServers, ConnectionsAreReused) {
    int before = server().logins();
    auto src = source();
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::string big, other;
    for (auto& o : *objs) {
        if (folderPart(o.key()) == "INBOX" && o.size() > 1000000) big = o.key();
        if (folderPart(o.key()) == "Работа/Проекты") other = o.key();
    }
    ASSERT_FALSE(big.empty());
    ASSERT_FALSE(other.empty());

    // A reader far behind its large message keeps that connection busy, so a second Open at
    // the same time gets a connection of its own; a third Open after both were read and
    // closed takes one of them again instead of logging in.
    auto a = src->Open(big);
    ASSERT_TRUE(a) << a.error().message();
    auto b = src->Open(other);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_EQ(src->dials(), 2);
    int64_t total = 0;
    digestOf(*a->Body, total);
    EXPECT_EQ(total, a->Size);
    ASSERT_TRUE(readAll(*b->Body));
    ASSERT_TRUE(a->Body->close());
    ASSERT_TRUE(b->Body->close());
    auto c = src->Open(other);
    ASSERT_TRUE(c) << c.error().message();
    ASSERT_TRUE(readAll(*c->Body));
    ASSERT_TRUE(c->Body->close());
    EXPECT_EQ(src->dials(), 2);
    src->Close();

    // The server agrees: two logins for the whole exchange (where its log tells).
    if (before < 0) return;
    for (int i = 0; i < 100 && server().logins() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(server().logins() - before, 2);
}

TEST_P(MailServers, ParallelWorkersReadTheSameMessages) {
    auto src = source();
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::vector<std::string> keys;
    for (auto& o : *objs)
        if (o.size() < 1000000) keys.emplace_back(o.key());
    std::atomic<int> failures{0};
    {
        std::vector<sw::Thread> workers;
        for (int w = 0; w < 4; ++w)
            workers.emplace_back([&] {
                for (int round = 0; round < 3; ++round)
                    for (auto& k : keys) {
                        auto o = src->Open(k);
                        if (!o || !readAll(*o->Body) || !o->Body->close()) ++failures;
                    }
            });
    }
    EXPECT_EQ(failures, 0);
    EXPECT_LE(src->dials(), 4);
}

// A destination that keeps only what each object's bytes digest to.
class digestDest : public mirror::Dest {
public:
    Status Delete(std::string_view) override { return {}; }
    Result<mirror::Listing> List(std::string_view) override { return std::vector<mirror::Object>{}; }
    Status PutStream(std::string_view key, Reader& body, int64_t size, std::string_view) override {
        Digest d(Digest::Kind::SHA256);
        std::string buf(65536, '\0');
        int64_t total = 0;
        for (;;) {
            auto n = body.read(buf);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            d.update(std::string_view(buf).substr(0, *n));
            total += static_cast<int64_t>(*n);
        }
        if (total != size) return fail(Error("size"));
        std::lock_guard lock(mu);
        got[std::string(key)] = hexLower(d.finish());
        return {};
    }
    std::mutex mu;  // guards got
    std::map<std::string, std::string> got;
};

TEST_P(MailServers, AFarAwayServerGivesEveryMessageOnceOverFewConnections) {
    // Each way 3 ms: the read-ahead has round trips to fill.
    sw::testing::LatencyProxy far(server().port(), std::chrono::milliseconds(3));
    ASSERT_NE(far.port(), 0);
    auto src = Source::New(fmt::format("localhost:{}", far.port()), user, password);
    src->IncludeSkipped = true;
    digestDest dest;
    mirror::Dest* dests[] = {&dest};
    mirror::Options opts;
    opts.Workers = 4;
    opts.KeepForever = true;
    opts.ExistenceOnly = true;
    auto out = mirror::SyncAll(*src, dests, {}, opts);
    ASSERT_FALSE(out.sourceError) << out.sourceError->message();
    ASSERT_TRUE(out.results[0]);
    EXPECT_TRUE(out.results[0]->Errors.empty()) << out.results[0]->Errors.front().message();
    EXPECT_EQ(out.results[0]->Copied, 9);

    std::map<std::string, std::multiset<std::string>> got;
    for (auto& [key, digest] : dest.got) got[folderPart(key)].insert(digest);
    for (auto& [name, raw] : folderOf) EXPECT_EQ(got[name], contents()[raw]) << name;
    // No more connections than workers, the listing's one among them.
    EXPECT_LE(src->dials(), 4);
    EXPECT_LE(far.connections(), 4);
    src->Close();

    server().expectNoSeenFiles(user);
}

TEST_P(MailServers, TlsChecksTheServer) {
    // The right CA and name: accepted.
    auto ok = net::dialTLS(server().addr(), std::chrono::seconds(20));
    ASSERT_TRUE(ok) << ok.error().message();

    // The certificate names 127.0.0.1, not 127.0.0.2.
    auto wrongName = Source::New(fmt::format("127.0.0.2:{}", server().port()), user, password);
    auto n = wrongName->Check();
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message().find("сертификат сервера не принят"), std::string::npos) << n.error().message();

    // A CA the server's certificate does not come from: refused.
    auto other = server().dir() / "other-ca";
    ASSERT_EQ(
        std::system(fmt::format("bash '{}/tests/peers/make_ca.sh' '{}'", STASHWELL_SOURCE_DIR, other.string()).c_str()),
        0);
    ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);
    auto refused = net::dialTLS(server().addr(), std::chrono::seconds(20));
    ::setenv("SSL_CERT_FILE", server().caFile().c_str(), 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("сертификат сервера не принят"), std::string::npos)
        << refused.error().message();
}

// Bodies as literal8 (NUL bytes in them) and a folder deleted and made again by another mail
// program, which renumbers it: what was listed before is never served from the new numbering.
TEST_P(MailServers, BinaryBodiesAndARenumberedFolder) {
    // 8-bit bytes, and NUL bytes where the server keeps them (Cyrus sends such a body as a literal8).
    const std::string withNul = message(
        "binary", server().keepsNul() ? std::string("a\0b\xff\x01 end\r\n", 11) : std::string("a b\xff\x01 end\r\n"));
    server().addMessage(binary, "", withNul);
    auto src = source(binary);
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    ASSERT_EQ(objs->size(), 1u);
    auto o = src->Open((*objs)[0].key());
    ASSERT_TRUE(o) << o.error().message();
    auto text = readAll(*o->Body);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(*text, withNul);
    ASSERT_TRUE(o->Body->close());

    server().addFolder(renumbered, "Box");
    server().addMessage(renumbered, "Box", message("old 1", "one\r\n"));
    server().addMessage(renumbered, "Box", message("old 2", "two\r\n"));
    auto before = source(renumbered);
    before->RetryDelay = std::chrono::milliseconds(10);
    auto old = before->List("");
    ASSERT_TRUE(old) << old.error().message();
    ASSERT_EQ(old->size(), 2u);

    auto other = session(renumbered);
    ASSERT_TRUE(other);
    ASSERT_TRUE(other->run(R"(DELETE "Box")"));
    ASSERT_TRUE(other->run(R"(CREATE "Box")"));
    const std::string fresh = message("new", "three\r\n");
    ASSERT_TRUE(other->append("Box", fresh));

    for (auto& e : *old) {
        auto gone = before->Open(e.key());
        ASSERT_FALSE(gone) << e.key();
        EXPECT_EQ(gone.error().message(), std::string(e.key()) + ": папка изменилась, письмо уйдёт в следующий запуск");
    }
    // The next run lists the folder under its new number and reads what it holds now.
    auto after = source(renumbered);
    auto again = after->List("");
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_EQ(again->size(), 1u);
    auto key = std::string((*again)[0].key());
    auto validity = [](std::string_view k) { return std::string(k.substr(0, k.find('.', k.rfind('/')))); };
    EXPECT_NE(validity(key), validity((*old)[0].key()));
    auto now = after->Open(key);
    ASSERT_TRUE(now) << now.error().message();
    auto body = readAll(*now->Body);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, fresh);
    ASSERT_TRUE(now->Body->close());
}

// Line ends as they come, and folder names that need quoting. Cyrus refuses bare line feeds and
// names with a quote or a backslash: those stay Dovecot's.
TEST_P(MailServers, LineEndsAndQuotedNamesArriveAsTheyAre) {
    const bool dovecot = GetParam() == "Dovecot";
    struct Case {
        std::string folder, name, content;
        bool cyrus;
    } cases[] = {
        {"", "INBOX", message("bare CR", "one\rtwo\r\n"), true},
        {"With space", "With space", message("space", "in a folder with a space\r\n"), true},
        {"", "INBOX", "Subject: bare LF\n\nline one\nline two\n", false},
        {"Say \"hi\"", "Say \"hi\"", message("quote", "in a quoted name\r\n"), false},
        // A backslash in a key is a separator on some file systems: the key has "_" for it.
        {"back\\slash", "back_slash", message("backslash", "in a name with a backslash\r\n"), false},
    };
    std::map<std::string, std::multiset<std::string>> want;
    for (auto& c : cases) {
        if (!c.cyrus && !dovecot) continue;
        server().addMessage(lines, c.folder, c.content);
        want[c.name].insert(hexLower(sha256(c.content)));
    }
    auto src = source(lines);
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::map<std::string, std::multiset<std::string>> got;
    for (auto& o : *objs) {
        auto opened = src->Open(o.key());
        ASSERT_TRUE(opened) << o.key() << ": " << opened.error().message();
        int64_t total = 0;
        got[folderPart(o.key())].insert(digestOf(*opened->Body, total));
        EXPECT_EQ(total, o.size()) << o.key();
        ASSERT_TRUE(opened->Body->close());
    }
    EXPECT_EQ(got, want);
}

// Another mail program works in the folder while it is copied: a message arrives (EXISTS),
// flags change (unsolicited FETCH), a message not yet read is expunged. Every other message
// arrives whole, the expunged one is either whole or named as gone, and nothing else fails.
TEST_P(MailServers, AnotherSessionChangesTheFolderDuringTheCopy) {
    std::map<std::string, std::string> byDigest;
    for (int i = 0; i < 8; ++i) {
        auto m = message(fmt::format("busy {}", i), fmt::format("body {}\r\n", i));
        server().addMessage(changing, "", m);
        byDigest[hexLower(sha256(m))] = m;
    }
    auto src = source(changing);
    // One command at a time and hardly any read-ahead: the changes reach the answers still to come.
    src->Ahead.depth = 1;
    src->Ahead.readAhead = 1;
    auto listed = src->List("");
    ASSERT_TRUE(listed) << listed.error().message();
    ASSERT_EQ(listed->size(), 8u);
    std::string doomed = std::string((*listed)[6].key());
    std::string doomedUid = doomed.substr(doomed.rfind('.', doomed.size() - 5) + 1);
    doomedUid = doomedUid.substr(0, doomedUid.find('.'));

    struct changingDest final : digestDest {
        std::function<void()> first;
        Status PutStream(std::string_view key, Reader& body, int64_t size, std::string_view type) override {
            if (first) std::exchange(first, nullptr)();
            return digestDest::PutStream(key, body, size, type);
        }
    } dest;
    auto other = session(changing);
    ASSERT_TRUE(other);
    dest.first = [&] {
        ASSERT_TRUE(other->run("SELECT INBOX"));
        ASSERT_TRUE(other->append("INBOX", message("late", "arrived during the copy\r\n")));
        ASSERT_TRUE(other->run("STORE 1:* +FLAGS (\\Flagged)"));
        ASSERT_TRUE(other->run("UID STORE " + doomedUid + " +FLAGS (\\Deleted)"));
        ASSERT_TRUE(other->run("EXPUNGE"));
    };
    mirror::Dest* dests[] = {&dest};
    mirror::Options opts;
    opts.Workers = 1;
    opts.KeepForever = true;
    opts.ExistenceOnly = true;
    auto out = mirror::SyncAll(*src, dests, {}, opts);
    ASSERT_FALSE(out.sourceError) << out.sourceError->message();
    ASSERT_TRUE(out.results[0]);
    auto& r = *out.results[0];
    for (auto& e : r.Errors) EXPECT_EQ(e.message(), doomed + ": письма уже нет в ящике");
    EXPECT_LE(r.Errors.size(), 1u);
    EXPECT_EQ(r.Copied + static_cast<int>(r.Errors.size()), 8);
    for (auto& [key, digest] : dest.got) EXPECT_TRUE(byDigest.contains(digest)) << key;
    for (auto& o : *listed) {
        if (o.key() == doomed) continue;
        EXPECT_TRUE(dest.got.contains(std::string(o.key()))) << o.key();
    }
    src->Close();
}

INSTANTIATE_TEST_SUITE_P(, MailServers, ::testing::Values("Dovecot", "Cyrus"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace sw::imapsrc

namespace sw::imapsrc {
namespace {

TEST(TlsSocket, HandshakeWithinTheTimeLimit) {
    // A listener that accepts the TCP connection but never answers the TLS hello.
    int fd = sw::testing::socketNoInherit(AF_INET, SOCK_STREAM);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 4), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    auto c = net::dialTLS(addr, std::chrono::milliseconds(300));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), fmt::format("TLS-соединение с {} не установлено: время ожидания истекло", addr));
    ::close(fd);

    // Nothing listening at all.
    auto refused = net::dialTLS(addr, std::chrono::seconds(5));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("не удалось подключиться к {}: соединение отклонено", addr));
    EXPECT_FALSE(net::dialTLS("no-port", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace sw::imapsrc

// The mailbox source against a real Dovecot with a generated mailbox: logins, listing,
// byte-exact messages, connection reuse, and a mailbox left exactly as it was.
#include "peers/dovecot.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include "support/fd.h"
#include "support/latency_proxy.h"

namespace sw::imapsrc {
namespace {

namespace fs = std::filesystem;

const std::string user = "u@example.ru";
const std::string password = "se\"cr\\et pass";  // quoting reaches the server intact
const std::string goodToken = "good-token-1";

// These are raw server names in modified UTF-7: each run from & to - holds Base64 of UTF-16 text,
// with a comma where plain Base64 has a slash. The dot in projects stands outside the runs,
// because it separates the parent folder from its child.
const std::string sent = "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-";            // Отправленные
const std::string projects = "&BCAEMAQxBD4EQgQw-.&BB8EQAQ+BDUEOgRCBEs-";  // Работа.Проекты
const std::string deleted = "&BCMENAQwBDsEUQQ9BD0ESwQ1-";                 // Удалённые

// The Message-ID is cut from a digest of subject and body, so the same arguments give the same
// bytes on every run, and different messages get different ids. The body goes in as passed, so the
// caller supplies its line ends.
std::string message(const std::string& subject, const std::string& body) {
    return "From: Anna <anna@example.ru>\r\nTo: u@example.ru\r\nSubject: " + subject +
           "\r\nDate: Mon, 7 Oct 2024 10:00:00 +0300\r\nMessage-ID: <" +
           hexLower(sha256(subject + body)).substr(0, 16) + "@example.ru>\r\n\r\n" + body;
}

// Builds a message too large to arrive in one piece. Each line is 76 characters plus CRLF, 78
// bytes, and lines are added until the body holds at least 20,971,520 + 12,345 = 20,983,865 bytes.
// That takes 269,024 lines, or 20,983,872 bytes, which fits the 21 MiB reserved.
std::string bigMessage() {
    std::string line(76, 'x');
    line += "\r\n";
    std::string body;
    body.reserve((20 << 20) + (1 << 20));
    for (int i = 0; body.size() < (20u << 20) + 12345; ++i) {
        // The first letter runs through the alphabet, so a lost, repeated or swapped neighbouring
        // line changes the digest instead of going unnoticed among equal lines.
        line[0] = static_cast<char>('a' + i % 26);
        body += line;
    }
    return message("big", body);
}

// The whole suite shares one server: nothing here changes the mailbox.
class DovecotSource : public ::testing::Test {
protected:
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
        // The port has to be known before Dovecot is configured, because it becomes part of
        // tokeninfoURL. So binding happens here, and only the serving loop moves to its own
        // thread.
        int tport = tokens_->bind_to_any_port("127.0.0.1");
        tokenThread_ = std::thread([] { tokens_->listen_after_bind(); });

        peers::Dovecot::Options opt;
        opt.users = {{user, password}};
        // The address ends in "access_token=" because Dovecot appends the client's token to it.
        // The handler above then reads that token back as a query parameter.
        opt.tokeninfoURL = fmt::format("http://127.0.0.1:{}/tokeninfo?access_token=", tport);
        auto d = peers::Dovecot::start(opt);
        if (!d) {
            // A failed start leaves dovecot_ null and keeps the reason, and SetUp then fails every
            // test with it. The token server is already running at this point and is still stopped
            // in TearDownTestSuite.
            startError_ = d.error().message();
            return;
        }
        dovecot_ = std::move(*d);
        ::setenv("SSL_CERT_FILE", dovecot_->caFile().c_str(), 1);

        // Stores a message and records what the source must later deliver, under the raw folder
        // name. Multisets keep duplicates apart: two messages of equal size count as two, so a
        // message listed once too often or too rarely shows up in a comparison.
        auto add = [](const std::string& folder, const std::string& content) {
            dovecot_->addMessage(user, folder, content);
            contents_[folder].insert(hexLower(sha256(content)));
            sizes_[folder].insert(static_cast<int64_t>(content.size()));
        };
        add("", bigMessage());
        add("", message("=?utf-8?B?0J/RgNC40LLQtdGC?=", "plain\r\n"));
        // Subject and body hold raw 8-bit UTF-8 without any transfer encoding, so a step that
        // re-encoded or normalised text would change the digest.
        add("", message("Привет, это 8-битный заголовок", "Тело письма в UTF-8.\r\n"));
        add(sent, message("sent", "sent body\r\n"));
        add(projects, message("project 1", "one\r\n"));
        add(projects, message("project 2", "two\r\n"));
        add("Junk", message("junk", "spam\r\n"));
        add("Trash", message("trash", "gone\r\n"));
        add(deleted, message("deleted", "gone too\r\n"));
        // This folder counts towards the total that Check returns but yields no objects. That is
        // why folderOf has no entry for it.
        dovecot_->addFolder(user, "Empty");
    }

    static void TearDownTestSuite() {
        // Dovecot goes first, since it asks the token server about logins. Then stop() lets the
        // serving loop return, so that join() can finish, and the server object is destroyed only
        // after the thread that uses it has ended.
        dovecot_.reset();
        if (tokens_) tokens_->stop();
        if (tokenThread_.joinable()) tokenThread_.join();
        tokens_.reset();
    }

    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so the tests may dereference
        // dovecot_ without checking it.
        if (!dovecot_) FAIL() << "Dovecot did not start: " << startError_;
    }

    // Every call makes a fresh Source, so dials() counts only the connections of the test that
    // asked for it.
    static std::unique_ptr<Source> source() { return Source::New(dovecot_->addr(), user, password); }

    // Reads a message to its end through a digest, without holding it.
    static std::string digestOf(Reader& r, int64_t& total) {
        Digest d(Digest::Kind::SHA256);
        std::string buf(100000, '\0');
        total = 0;
        for (;;) {
            auto n = r.read(buf);
            // The ASSERT macros need a function returning void, so a failed read is recorded with
            // EXPECT and the loop is left by hand. The total then stays short, and the caller's
            // size comparison fails as well.
            EXPECT_TRUE(n) << (n ? "" : n.error().message());
            if (!n || *n == 0) break;
            // Only the first *n bytes belong to this read; the rest of the buffer still holds
            // older data.
            d.update(std::string_view(buf).substr(0, *n));
            total += static_cast<int64_t>(*n);
        }
        return hexLower(d.finish());
    }

    static inline std::unique_ptr<peers::Dovecot> dovecot_;
    static inline std::string startError_;
    static inline std::unique_ptr<httplib::Server> tokens_;
    static inline std::thread tokenThread_;
    static inline std::map<std::string, std::multiset<std::string>> contents_;  // folder -> digests
    static inline std::map<std::string, std::multiset<int64_t>> sizes_;
};

// Maps the folder part of a key to the raw name under which contents_ and sizes_ file their
// expectations. The inbox has the empty raw name, as in addMessage.
const std::map<std::string, std::string> folderOf = {
    {"INBOX", ""},    {"Отправленные", sent}, {"Работа/Проекты", projects},
    {"Junk", "Junk"}, {"Trash", "Trash"},     {"Удалённые", deleted},
};

// Cuts at the last slash, because a folder name may hold slashes itself: a key in Работа/Проекты
// keeps both parts. Without a slash, rfind gives npos and the whole key comes back.
std::string folderPart(std::string_view key) { return std::string(key.substr(0, key.rfind('/'))); }

TEST_F(DovecotSource, LoginListsAndOpensEveryMessageUnchanged) {
    auto src = source();
    auto n = src->Check();
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 7);  // INBOX, Отправленные, Работа/Проекты, Junk, Trash, Удалённые, Empty; not Работа

    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::map<std::string, std::multiset<std::string>> got;
    std::map<std::string, std::multiset<int64_t>> listedSizes;
    for (auto& o : *objs) {
        auto folder = folderPart(o.key());
        // This has to be fatal: folderOf.at() further down would throw for a folder that is not in
        // the map.
        ASSERT_TRUE(folderOf.contains(folder)) << o.key();
        EXPECT_FALSE(o.modified().isZero()) << o.key();
        listedSizes[folder].insert(o.size());

        auto opened = src->Open(o.key());
        ASSERT_TRUE(opened) << opened.error().message();
        EXPECT_EQ(opened->ContentType, "message/rfc822");
        int64_t total = 0;
        got[folder].insert(digestOf(*opened->Body, total));
        // Three sizes must agree for each message: the bytes actually read, the size Open
        // announces and the size from the listing.
        EXPECT_EQ(total, opened->Size) << o.key();
        EXPECT_EQ(opened->Size, o.size()) << o.key();
        ASSERT_TRUE(opened->Body->close());
    }
    std::set<std::string> folders;
    for (auto& [f, _] : got) folders.insert(f);
    EXPECT_EQ(folders, (std::set<std::string>{"INBOX", "Отправленные", "Работа/Проекты"}));
    for (auto& [f, digests] : got) {
        // Comparing multisets of digests proves that each message came exactly once and byte for
        // byte, whatever order the listing had.
        EXPECT_EQ(digests, contents_[folderOf.at(f)]) << f;
        EXPECT_EQ(listedSizes[f], sizes_[folderOf.at(f)]) << f;
    }
    EXPECT_EQ(src->dials(), 1);  // one connection carried the whole run
    src->Close();

    // Nothing gained the read flag: neither in the files nor in what the server reports.
    for (auto& p : dovecot_->messageFiles(user)) {
        auto name = p.filename().string();
        // In a Maildir file name the flags follow ":2," and S means seen. The search starts at
        // that marker because the unique part before it may contain an S of its own. A name
        // without the marker would make substr throw.
        EXPECT_EQ(name.substr(name.find(":2,")).find('S'), std::string::npos) << name;
    }
    dialParams p;
    p.addr = dovecot_->addr();
    p.user = user;
    p.secret = password;
    auto c = conn::dial(p);
    ASSERT_TRUE(c) << c.error().message();
    for (auto& [name, raw] : folderOf) {
        // EXAMINE opens a folder read-only, so this check cannot set the flag it looks for. The
        // inbox needs its real name here, as its raw name in the map is empty.
        ASSERT_TRUE((*c)->examine(raw.empty() ? "INBOX" : raw));
        auto flags = (*c)->cmd("FETCH 1:* (FLAGS)");
        ASSERT_TRUE(flags) << flags.error().message();
        EXPECT_FALSE(flags->empty()) << name;
        for (auto& line : *flags) EXPECT_EQ(line.find("\\Seen"), std::string::npos) << name << ": " << line;
    }
}

TEST_F(DovecotSource, JunkAndTrashOnlyWhenAskedFor) {
    auto src = source();
    auto plain = src->List("");
    ASSERT_TRUE(plain) << plain.error().message();
    for (auto& o : *plain) {
        auto f = folderPart(o.key());
        EXPECT_TRUE(f != "Junk" && f != "Trash" && f != "Удалённые") << o.key();
    }
    // A skipped folder is not in the folder map either.
    auto junkKey = fmt::format("Junk/1.1.eml");
    // The key has the right form, so the refusal comes from the folder alone: the listing left
    // Junk out, and Open knows only folders from the listing.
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
        // Replaces the invented key with the one really listed, since its numbers are chosen by
        // the server.
        if (folderPart(o.key()) == "Junk") junkKey = o.key();
    }
    EXPECT_EQ(folders,
              (std::set<std::string>{"INBOX", "Отправленные", "Работа/Проекты", "Junk", "Trash", "Удалённые"}));
    auto o = all->Open(junkKey);
    ASSERT_TRUE(o) << o.error().message();
    auto text = readAll(*o->Body);
    ASSERT_TRUE(text);
    EXPECT_TRUE(contents_["Junk"].contains(hexLower(sha256(*text))));
    ASSERT_TRUE(o->Body->close());
}

TEST_F(DovecotSource, Logins) {
    struct Case {
        std::string name;
        bool oauth;
        std::string secret, want;  // want: empty for success
    } cases[] = {
        {"password", false, password, ""},
        {"wrong password", false, "nope",
         "вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Authentication failed."},
        {"token", true, goodToken, ""},
        // Dovecot sends its refusal details as a "+" challenge first.
        {"wrong token", true, "bad-token",
         "вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Authentication failed."},
    };
    for (auto& c : cases) {
        auto src = c.oauth ? Source::NewOAuth(dovecot_->addr(), user, c.secret)
                           : Source::New(dovecot_->addr(), user, c.secret);
        auto n = src->Check();
        if (c.want.empty()) {
            ASSERT_TRUE(n) << c.name << ": " << n.error().message();
            EXPECT_EQ(*n, 7) << c.name;
        } else {
            ASSERT_FALSE(n) << c.name;
            EXPECT_EQ(n.error().message(), c.want) << c.name;
            // Told apart from a server that cannot be reached: the user must sign in again.
            EXPECT_TRUE(n.error().is(errSignInRefused())) << c.name;
        }
    }
}

TEST_F(DovecotSource, ConnectionsAreReused) {
    // The server is shared by the whole suite, so only the difference from this starting value
    // says anything about this test.
    int before = dovecot_->logins();
    auto src = source();
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::string big, other;
    for (auto& o : *objs) {
        // Only the message from bigMessage exceeds a million bytes, so this picks exactly that
        // one.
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
    // The first Open took over the connection left by the listing, and the second had to log in
    // anew: two dials in all.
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

    // The server agrees: two logins for the whole exchange.
    for (int i = 0; i < 100 && dovecot_->logins() < before + 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The count may lag behind the client, so the loop above waits up to 100 times 10 ms. A third
    // login that has arrived by then would make the difference 3.
    EXPECT_EQ(dovecot_->logins() - before, 2);
}

TEST_F(DovecotSource, ParallelWorkersReadTheSameMessages) {
    auto src = source();
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::vector<std::string> keys;
    // Leaves out the 20 MB message. Five small ones remain, so four workers with three rounds each
    // make 60 opens.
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
                        // The order of the conditions matters: a failed Open has no Body, and the
                        // short circuit keeps it from being touched.
                        if (!o || !readAll(*o->Body) || !o->Body->close()) ++failures;
                    }
            });
    }
    EXPECT_EQ(failures, 0);
    // Each worker holds at most one reader at a time, so four connections are enough, including
    // the one the listing left behind.
    EXPECT_LE(src->dials(), 4);
}

// A destination that keeps only what each object's bytes digest to.
class digestDest final : public mirror::Dest {
public:
    Status Delete(std::string_view) override { return {}; }
    // An empty destination listing means that nothing is there yet, so every message has to be
    // copied.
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
        // A body that ends early without a read error still counts as a failure, so SyncAll
        // reports it instead of a digest of partial data being kept.
        if (total != size) return fail(Error("size"));
        // Only the map insertion is locked; the workers read and digest their bodies in parallel.
        std::lock_guard lock(mu);
        got[std::string(key)] = hexLower(d.finish());
        return {};
    }
    std::mutex mu;  // guards got
    std::map<std::string, std::string> got;
};

TEST_F(DovecotSource, AFarAwayServerGivesEveryMessageOnceOverFewConnections) {
    // Each way 3 ms: the read-ahead has round trips to fill.
    sw::testing::LatencyProxy far(dovecot_->port(), std::chrono::milliseconds(3));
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
    // Three messages in INBOX, one sent, two in projects and one each in Junk, Trash and Удалённые
    // make nine.
    EXPECT_EQ(out.results[0]->Copied, 9);

    std::map<std::string, std::multiset<std::string>> got;
    for (auto& [key, digest] : dest.got) got[folderPart(key)].insert(digest);
    for (auto& [name, raw] : folderOf) EXPECT_EQ(got[name], contents_[raw]) << name;
    // No more connections than workers, the listing's one among them.
    EXPECT_LE(src->dials(), 4);
    EXPECT_LE(far.connections(), 4);
    src->Close();

    for (auto& p : dovecot_->messageFiles(user)) {
        auto name = p.filename().string();
        EXPECT_EQ(name.substr(name.find(":2,")).find('S'), std::string::npos) << name;
    }
}

TEST_F(DovecotSource, TlsChecksTheServer) {
    // The right CA and name: accepted.
    auto ok = net::dialTLS(dovecot_->addr(), std::chrono::seconds(20));
    ASSERT_TRUE(ok) << ok.error().message();

    // The certificate names 127.0.0.1, not 127.0.0.2.
    auto wrongName = Source::New(fmt::format("127.0.0.2:{}", dovecot_->port()), user, password);
    // The error has to be about the certificate, which shows that the connection itself was made
    // and only the name check refused it.
    auto n = wrongName->Check();
    ASSERT_FALSE(n);
    EXPECT_NE(n.error().message().find("сертификат сервера не принят"), std::string::npos) << n.error().message();

    // A CA the server's certificate does not come from: refused.
    auto other = dovecot_->dir() / "other-ca";
    ASSERT_EQ(
        std::system(fmt::format("bash '{}/tests/peers/make_ca.sh' '{}'", STASHWELL_SOURCE_DIR, other.string()).c_str()),
        0);
    ::setenv("SSL_CERT_FILE", (other / "ca.pem").c_str(), 1);
    // The variable applies to the whole process, so the server's own CA is put back before any
    // assertion can leave the test. Otherwise a failure here would spoil later TLS connections.
    auto refused = net::dialTLS(dovecot_->addr(), std::chrono::seconds(20));
    ::setenv("SSL_CERT_FILE", dovecot_->caFile().c_str(), 1);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("сертификат сервера не принят"), std::string::npos)
        << refused.error().message();
}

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
    // Nobody calls accept: the kernel completes TCP connections from the backlog by itself, so the
    // client gets as far as its hello and then waits.
    ASSERT_EQ(::listen(fd, 4), 0);
    // The address was bound with port 0, so the kernel chose a free port, and this call reads it
    // back. len has to hold the buffer size beforehand.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto addr = fmt::format("127.0.0.1:{}", ntohs(a.sin_port));
    auto c = net::dialTLS(addr, std::chrono::milliseconds(300));
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), fmt::format("TLS-соединение с {} не установлено: время ожидания истекло", addr));
    ::close(fd);

    // Nothing listening at all.
    auto refused = net::dialTLS(addr, std::chrono::seconds(5));
    // The listener is closed by now, so the same address is refused at once, with a text different
    // from that of the timeout.
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), fmt::format("не удалось подключиться к {}: соединение отклонено", addr));
    EXPECT_FALSE(net::dialTLS("no-port", std::chrono::seconds(1)));
}

}  // namespace
}  // namespace sw::imapsrc

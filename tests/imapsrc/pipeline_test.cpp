// The mailbox source and its pipeline against a scripted server, for the answers a real server
// cannot be made to give: literals where names usually are quoted, refusals, truncated
// responses, renumbered folders.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "core/clock.h"
#include "core/crypto.h"
#include "core/error.h"
#include "core/stream.h"
#include "core/thread.h"
#include "fakes/imap_fake.h"
#include "imapsrc/source.h"
#include "net/http.h"
#include "support/fd.h"

namespace sw::imapsrc {
namespace {

using fakes::ImapFake;
using fakes::ImapFakeLink;
using Clock = std::chrono::steady_clock;

// A small mailbox behind the fake: every folder holds the same messages.
struct Box {
    // Entries go out as they stand, with a line break added after each, so an entry may carry a
    // break of its own: that is how a test sends a folder name as a literal.
    std::vector<std::string> list = {R"(* LIST (\HasNoChildren) "/" "INBOX")"};
    // Becomes the first number of a message's key: 7 with UID 1 gives "INBOX/7.1.eml". Tests
    // change it after a listing while the fake may be answering, hence the atomic.
    std::atomic<int> validity{7};
    // Keyed by UID. The text's length is also what the listing reports as RFC822.SIZE, so sizes
    // and bodies agree by themselves.
    std::map<int, std::string> messages = {{1, "Subject: one\r\n\r\nfirst\r\n"}, {2, "Subject: two\r\n\r\nsecond\r\n"}};
    // Lines the listing's answer carries after its first entry (what another session's changes bring).
    std::string listingExtra;
    // Answers a body fetch for uid; empty means the normal answer.
    std::function<std::optional<std::string>(const std::string& tag, int uid, ImapFakeLink&)> fetch;
    std::mutex mu;  // guards fetchTimes
    std::vector<Clock::time_point> fetchTimes;

    // Frames a message as a literal: the byte count in braces, a line break, then exactly that
    // many bytes before the closing bracket. Message 1 has 23 bytes, so its line ends in {23}. The
    // sequence number is 1 whatever the UID, so a client has to match bodies by UID. An unknown
    // uid makes at() throw.
    std::string bodyAnswer(const std::string& tag, int uid) {
        auto& m = messages.at(uid);
        return fmt::format("* 1 FETCH (UID {} BODY[] {{{}}}\r\n{})\r\n{} OK Fetch completed\r\n", uid, m.size(), m,
                           tag);
    }

    // The returned function holds a pointer to this Box, so the Box must outlive the fake that
    // uses it. The tests get this by declaring the Box first.
    ImapFake::Handler handler() {
        return
            [this](const std::string& tag, const std::string& cmd, ImapFakeLink& link) -> std::optional<std::string> {
                if (cmd.starts_with("LOGIN ")) return tag + " OK Logged in\r\n";
                if (cmd.starts_with("LIST ")) {
                    std::string out;
                    for (auto& l : list) out += l + "\r\n";
                    return out + tag + " OK List completed\r\n";
                }
                // The folder name is not looked at: all folders share one message count and one
                // UIDVALIDITY, so a change of validity renumbers them all at once.
                if (cmd.starts_with("EXAMINE "))
                    return fmt::format(
                        "* {} EXISTS\r\n* OK [UIDVALIDITY {}] UIDs valid\r\n{} OK [READ-ONLY] Examine done\r\n",
                        messages.size(), validity.load(), tag);
                // Has to be tested before the body fetch below, whose sscanf reports success as
                // soon as it has read a number and would take the 1 of "1:*" for a UID.
                if (cmd == "UID FETCH 1:* (UID RFC822.SIZE INTERNALDATE)") {
                    std::string out;
                    for (auto& [uid, m] : messages) {
                        out += fmt::format(
                            "* {} FETCH (UID {} RFC822.SIZE {} INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n", uid,
                            uid, m.size());
                        // Placed after the first entry, not at the end, so that the extra lines
                        // fall between two real entries of the same answer.
                        if (uid == messages.begin()->first) out += listingExtra;
                    }
                    return out + tag + " OK Fetch completed\r\n";
                }
                int uid = 0;
                // sscanf returns the number of converted fields, so 1 means that a UID was read;
                // the text after the number does not influence the result.
                if (std::sscanf(cmd.c_str(), "UID FETCH %d (BODY.PEEK[])", &uid) == 1) {
                    {
                        // The lock covers the push alone. The fetch hook below may block on the
                        // link for a long time, and a test that reads fetchTimes must not wait for
                        // it.
                        std::lock_guard lock(mu);
                        fetchTimes.push_back(Clock::now());
                    }
                    // The hook replaces the whole answer, tagged line included. If it returns no
                    // value, the connection is closed, which is how tests simulate a server
                    // hanging up.
                    if (fetch) return fetch(tag, uid, link);
                    return bodyAnswer(tag, uid);
                }
                if (cmd == "LOGOUT") return "* BYE Logging out\r\n" + tag + " OK Logout completed\r\n";
                return tag + " BAD Unknown command\r\n";
            };
    }
};

// Replaces the dialling function, so the address is never looked up and connections end at the
// fake. The fake has to be declared before the source, so that it is destroyed after it.
std::unique_ptr<Source> sourceFor(ImapFake& fake) {
    auto s = Source::New("fake:993", "u@example.ru", "pass");
    s->dialFn = fake.dialFn();
    return s;
}

// Counts lines that contain the part, not occurrences: a line holding it twice still counts once.
int countContaining(const std::vector<std::string>& lines, std::string_view part) {
    return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](auto& l) { return l.find(part) != l.npos; }));
}

// Follows one awkward name through the whole path: it arrives as a literal, is written into the
// key, is quoted again for EXAMINE, and leads back to its folder when the key is opened.
TEST(ImapFake, NameSentAsLiteralIsListedLikeAQuotedOne) {
    Box box;
    // The name Old "box" is 9 bytes with its two quotes, which is the 9 in braces. In a literal
    // the quotes stand without backslashes.
    box.list = {R"(* LIST (\HasNoChildren) "/" "INBOX")", "* LIST (\\HasNoChildren) \"/\" {9}\r\nOld \"box\""};
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    // Two folders with the same two messages each make four objects, in the order of the folders,
    // so index 2 is the first message of the second folder.
    ASSERT_EQ(objs->size(), 4u);
    EXPECT_EQ((*objs)[2].key(), "Old \"box\"/7.1.eml");
    EXPECT_EQ((*objs)[2].size(), static_cast<int64_t>(box.messages[1].size()));
    // The fake's date is 02:44:25 at seven hours behind UTC, so the expected time is 09:44:25 in
    // UTC.
    EXPECT_EQ(formatRFC3339((*objs)[2].modified()), "1996-07-17T09:44:25Z");

    // The recorded commands include their tags, so these checks fix the order of the commands as
    // well as the numbering a1, a2, a3.
    auto cmds = fake.commands();
    ASSERT_GE(cmds.size(), 3u);
    EXPECT_TRUE(cmds[0].starts_with("a1 LOGIN \"u@example.ru\" \"pass\""));
    // The tag counter goes on after login; the login's answer named no extensions.
    EXPECT_EQ(cmds[1], "a2 CAPABILITY");
    EXPECT_EQ(cmds[2], "a3 LIST \"\" \"*\"");
    // On the way back to the server the name is a quoted string, so its quotes need backslashes,
    // which this C++ literal escapes once more.
    EXPECT_EQ(countContaining(cmds, "EXAMINE \"Old \\\"box\\\"\""), 1);

    auto o = src->Open("Old \"box\"/7.2.eml");
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->ContentType, "message/rfc822");
    auto text = readAll(*o->Body);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, box.messages[2]);
    ASSERT_TRUE(o->Body->close());
}

// All refusals produce the same kind of message. What differs is whether the error also counts as
// errSignInRefused, the mark that the credentials or the account's settings are at fault and not
// the moment.
TEST(ImapFake, RefusedLoginsAreToldApartFromRefusalsForTheMoment) {
    struct Case {
        std::string answer;
        bool refused;
    };
    // The second and third answers share the code UNAVAILABLE and differ only in their text, so
    // the code alone cannot decide the case.
    const Case cases[] = {
        {"NO [AUTHENTICATIONFAILED] Invalid credentials", true},
        // Yandex, when mail programs are switched off in the mail's settings.
        {"NO [UNAVAILABLE] LOGIN failure: IMAP is disabled for this account", true},
        {"NO [UNAVAILABLE] Temporary failure, try again later", false},
        {"BAD Command syntax error", false},
    };
    for (const auto& c : cases) {
        // Gives the same answer to whatever comes, so the first command, the login, already gets
        // the refusal under its own tag.
        ImapFake fake([&](const std::string& tag, const std::string&, ImapFakeLink&) -> std::optional<std::string> {
            return tag + " " + c.answer + "\r\n";
        });
        auto src = sourceFor(fake);
        auto n = src->Check();
        ASSERT_FALSE(n) << c.answer;
        EXPECT_EQ(n.error().message(), "вход не принят: сервер ответил: " + c.answer);
        EXPECT_EQ(n.error().is(errSignInRefused()), c.refused) << c.answer;
    }
}

// The server says goodbye in its greeting, before any command. The failure is reported as a closed
// connection and must not count as refused credentials, since the account was never examined.
TEST(ImapFake, ByeGreetingFailsTheLogin) {
    ImapFake fake([](auto&, auto&, auto&) { return std::nullopt; }, "* BYE Too many connections\r\n");
    auto src = sourceFor(fake);
    auto n = src->Check();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "вход не принят: сервер закрыл соединение");
    EXPECT_FALSE(n.error().is(errSignInRefused()));
}

// One Open makes up to three attempts at a message the server refuses for the moment. The manual
// clock adds up the pauses, so the test can check their length.
TEST(ImapFake, TemporaryRefusalIsRetriedWithGrowingPauses) {
    Box box;
    std::atomic<int> refusals{3};
    box.fetch = [&](const std::string& tag, int uid, ImapFakeLink&) -> std::optional<std::string> {
        // The counter is compared before it is lowered: starting from 3, the fetches that see 3, 2
        // and 1 are refused, which uses up all three attempts of the first Open.
        if (refusals-- > 0) return tag + " NO [UNAVAILABLE] Try again later\r\n";
        return box.bodyAnswer(tag, uid);
    };
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    ManualClock clock;
    src->clock = &clock;
    ASSERT_TRUE(src->List(""));

    auto o = src->Open("INBOX/7.1.eml");
    ASSERT_FALSE(o);
    // The error carries two marks at once: the server is unavailable for now, and this message was
    // not handed out. Callers can test for either.
    EXPECT_TRUE(o.error().is(errUnavailable()));
    EXPECT_TRUE(o.error().is(errNotHandedOut()));
    EXPECT_EQ(o.error().message(),
              "INBOX/7.1.eml: почтовый сервер временно не отдаёт письма (NO [UNAVAILABLE] Try again later)");
    EXPECT_EQ(countContaining(fake.commands(), "BODY.PEEK"), 3);
    // Three attempts have two pauses between them, 2 and 8 seconds, and none follows the last
    // refusal. The total is therefore 10.
    EXPECT_EQ(clock.Slept(), std::chrono::seconds(2 + 8));
    // A refusal leaves the connection usable: it went back to the pool.
    EXPECT_EQ(fake.connections(), 1);

    // Two refusals, then the message: the third attempt delivers it.
    refusals = 2;
    o = src->Open("INBOX/7.2.eml");
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(*readAll(*o->Body), box.messages[2]);
    ASSERT_TRUE(o->Body->close());
}

// A fetch that ends without a body, whether by OK or by BAD, means the message has vanished.
// Waiting would not bring it back, so there is one fetch, no pause and no mark of unavailability,
// unlike the temporary refusal above.
TEST(ImapFake, AnswerWithoutBodyMeansTheMessageIsGone) {
    for (std::string status : {"OK Fetch completed", "BAD Unknown UID"}) {
        Box box;
        box.fetch = [&](const std::string& tag, int, ImapFakeLink&) -> std::optional<std::string> {
            return tag + " " + status + "\r\n";
        };
        ImapFake fake(box.handler());
        auto src = sourceFor(fake);
        ManualClock clock;
        src->clock = &clock;
        ASSERT_TRUE(src->List(""));
        auto o = src->Open("INBOX/7.1.eml");
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message(), "INBOX/7.1.eml: письма уже нет в ящике") << status;
        EXPECT_EQ(clock.Slept(), Duration::zero()) << status;
        EXPECT_FALSE(o.error().is(errUnavailable()));
        // The vector is filled while the fake answers, so reading it here takes the same lock.
        std::lock_guard lock(box.mu);
        EXPECT_EQ(box.fetchTimes.size(), 1u) << status;
    }
}

// Open succeeds once the literal's size is known, so a connection lost later can only show up
// while the body is read. The reader must get an error there, never a short text that looks
// complete.
TEST(ImapFake, ConnectionDroppedInsideTheBody) {
    Box box;
    box.fetch = [&](const std::string&, int uid, ImapFakeLink& link) -> std::optional<std::string> {
        if (uid == 2) return std::nullopt;  // never reached
        // Announces 100 bytes and sends 40, so the stream ends 60 bytes short of the promised
        // length.
        link.write("* 1 FETCH (UID 1 BODY[] {100}\r\n" + std::string(40, 'x'));
        return std::nullopt;  // hang up in the middle of the literal
    };
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    ASSERT_TRUE(src->List(""));
    auto o = src->Open("INBOX/7.1.eml");
    ASSERT_TRUE(o) << o.error().message();
    // The size is the one announced in the braces, known before the body has arrived.
    EXPECT_EQ(o->Size, 100);
    auto text = readAll(*o->Body);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "сервер закрыл соединение посреди письма");
    ASSERT_TRUE(o->Body->close());

    // The broken connection was not pooled: the next message comes over a new one.
    box.fetch = nullptr;
    auto again = src->Open("INBOX/7.2.eml");
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*readAll(*again->Body), box.messages[2]);
    ASSERT_TRUE(again->Body->close());
    EXPECT_EQ(fake.connections(), 2);
}

// A connection is reusable only when the answer on it has been consumed to its end. Otherwise the
// rest of the literal would be taken for the answer to the next command.
TEST(ImapFake, OnlyReadersReadToTheEndGiveTheirConnectionBack) {
    Box box;
    // At 1 MiB the body cannot already be waiting in full when the reader closes after 10 bytes,
    // so the close really happens in the middle of the literal.
    box.messages[3] = std::string(1 << 20, 'm');  // larger than a reader may fall behind
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    ASSERT_TRUE(src->List(""));

    auto partly = src->Open("INBOX/7.3.eml");
    ASSERT_TRUE(partly);
    char buf[10];
    ASSERT_TRUE(partly->Body->read(buf));
    ASSERT_TRUE(partly->Body->close());  // mid-literal: the connection is dropped

    auto whole = src->Open("INBOX/7.3.eml");
    ASSERT_TRUE(whole);
    // The first connection served the listing and the abandoned body. This Open had to dial the
    // second.
    EXPECT_EQ(fake.connections(), 2);
    auto text = readAll(*whole->Body);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, box.messages[3]);
    ASSERT_TRUE(whole->Body->close());

    auto next = src->Open("INBOX/7.1.eml");
    ASSERT_TRUE(next);
    EXPECT_EQ(*readAll(*next->Body), box.messages[1]);
    ASSERT_TRUE(next->Body->close());
    // Still two: the body read to its end gave its connection back, and the next message came over
    // it. The source's own count of dials agrees with the fake's count of connections.
    EXPECT_EQ(fake.connections(), 2);
    EXPECT_EQ(src->dials(), 2);
}

// A UID has meaning only together with its folder's UIDVALIDITY. Once that changes, UID 1 may name
// a different message, so a key made under the old value must be refused and not fetched.
TEST(ImapFake, RenumberedFolderNeverServesAnOldUid) {
    Box box;
    box.list = {R"(* LIST () "/" "INBOX")", R"(* LIST () "/" "Archive")"};
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    auto objs = src->List("");
    ASSERT_TRUE(objs);
    EXPECT_EQ(objs->front().key(), "INBOX/7.1.eml");

    // The keys from the listing say 7, while EXAMINE answers 8 from here on.
    box.validity = 8;
    for (int round = 0; round < 2; ++round) {
        // The second round takes the connection that already holds the renumbered folder.
        auto o = src->Open("INBOX/7.1.eml");
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message(), "INBOX/7.1.eml: папка изменилась, письмо уйдёт в следующий запуск");
    }
    auto cmds = fake.commands();
    // The error text alone would not prove that nothing was fetched and thrown away. This does.
    EXPECT_EQ(countContaining(cmds, "BODY.PEEK"), 0);
    EXPECT_EQ(fake.connections(), 1);
}

// With XOAUTH2 a refusal takes two steps: the server sends a line beginning with "+", the client
// has to reply with an empty line, and only then comes the tagged NO. A client that skipped the
// reply would wait for an answer that never comes.
TEST(ImapFake, XOAuth2RefusalWithChallenge) {
    std::atomic<bool> emptyAnswer{false};
    std::string initial;
    ImapFake fake(
        [&](const std::string& tag, const std::string& cmd, ImapFakeLink& link) -> std::optional<std::string> {
            if (!cmd.starts_with("AUTHENTICATE XOAUTH2 ")) return tag + " BAD unexpected\r\n";
            // The prefix "AUTHENTICATE XOAUTH2 " is 21 characters long, so the rest is the base64
            // argument. Text that does not decode becomes "?" and fails the comparison at the end.
            initial = base64Decode(cmd.substr(21)).value_or("?");
            link.write("+ eyJzdGF0dXMiOiI0MDAiLCJzY2hlbWVzIjoiQmVhcmVyIn0=\r\n");
            auto answer = link.readLine();
            // Both halves matter: a line must have arrived, and it must be empty. A closed link
            // yields no line and leaves the flag false.
            emptyAnswer = answer && answer->empty();
            return tag + " NO [AUTHENTICATIONFAILED] Invalid credentials\r\n";
        });
    auto src = Source::NewOAuth("fake:993", "u@example.ru", "tok-123");
    src->dialFn = fake.dialFn();
    auto n = src->Check();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Invalid credentials");
    EXPECT_TRUE(n.error().is(errSignInRefused()));
    EXPECT_TRUE(emptyAnswer);
    // The literal is split after \x01 because a hex escape takes in all hex digits that follow,
    // and the "a" of "auth" is one.
    EXPECT_EQ(initial, std::string("user=u@example.ru\x01"
                                   "auth=Bearer tok-123\x01\x01"));
}

// IMAP commands end at a line break, so a break inside a password would let its remainder reach
// the server as a command of its own. The check therefore comes before dialling, and the error
// names the field without showing its value.
TEST(ImapFake, LineBreaksInLoginFieldsAreRefusedBeforeConnecting) {
    // The password with a zero byte is built with an explicit length of 7, because a plain C
    // string would end at the zero and hide the case.
    struct Case {
        std::string user, secret;
        bool oauth;
        std::string want;
    } cases[] = {
        {"u", "secret\r\na2 DELETE INBOX", false,
         "пароль содержит перевод строки или нулевой байт, его нельзя отправить серверу"},
        {"u", std::string("se\0cret", 7), false,
         "пароль содержит перевод строки или нулевой байт, его нельзя отправить серверу"},
        {"u\nx", "secret", false,
         "имя пользователя содержит перевод строки или нулевой байт, его нельзя отправить серверу"},
        {"u", "tok\n", true, "OAuth-токен содержит перевод строки или нулевой байт, его нельзя отправить серверу"},
    };
    for (auto& c : cases) {
        Box box;
        ImapFake fake(box.handler());
        auto src = c.oauth ? Source::NewOAuth("fake:993", c.user, c.secret) : Source::New("fake:993", c.user, c.secret);
        src->dialFn = fake.dialFn();
        auto n = src->Check();
        ASSERT_FALSE(n);
        EXPECT_EQ(n.error().message(), c.want);
        // No connection at all, so no part of the field can have left the program.
        EXPECT_EQ(fake.connections(), 0);
    }
}

// Lengths declared by the server are checked before anything is reserved or read for them. The
// cases are a literal too long for a folder name, a number too large for 64 bits, a line of 2 MiB
// against a limit of 1 MiB, and a name with a line break inside.
TEST(ImapFake, MalformedAnswersAreErrorsNotAllocations) {
    struct Case {
        std::string listLine, want;
    } cases[] = {
        {R"(* LIST () "/" {99999999})", "сервер объявил слишком длинный литерал (99999999 байт) вне текста письма"},
        {R"(* LIST () "/" {999999999999999999999999})",
         "сервер объявил литерал неверной длины: 999999999999999999999999"},
        {"* LIST () \"/\" " + std::string(2 << 20, 'x'), "сервер прислал слишком длинную строку (больше 1048576 байт)"},
        {"* LIST () \"/\" {4}\r\na\r\nb",
         "папка a__b: в имени есть перевод строки или нулевой байт, такую папку нельзя открыть"},
    };
    for (auto& c : cases) {
        Box box;
        // The oversized literals are announced but their bytes never follow, so the error must
        // come from the number itself and not from waiting for data.
        box.list = {c.listLine};
        ImapFake fake(box.handler());
        auto src = sourceFor(fake);
        auto objs = src->List("");
        ASSERT_FALSE(objs);
        EXPECT_EQ(objs.error().message(), c.want);
    }
}

// SPECIAL-USE lets the server mark its junk folder. The client may ask for the marks only if the
// capabilities known after login name the extension, and falls back to the plain listing if the
// extended one is refused.
TEST(ImapFake, SpecialUseAttributesAreAskedForWhereTheServerOffersThem) {
    const std::string plain = R"(LIST "" "*")", special = R"(LIST "" "*" RETURN (SPECIAL-USE))";
    struct Case {
        std::string name, greeting, login, capability, returnAnswer;  // returnAnswer: empty for the listing
        std::vector<std::string> want;                                // commands after login
        // Where the plain form is the expected last step, the mark has to come with it for Bulk to
        // be skipped. In the first two cases it stays false, so a client that wrongly used the
        // plain form would open Bulk and fail the test.
        bool bulkInPlain = false;                                     // \Junk even in the plain listing
    } cases[] = {
        {"announced at login", "", "OK [CAPABILITY IMAP4rev1 SPECIAL-USE] Logged in", "", "", {special}},
        {"announced on request",
         "",
         "OK Logged in",
         "* CAPABILITY IMAP4rev1 LIST-EXTENDED\r\n",
         "",
         {"CAPABILITY", special}},
        {"before login only",
         "* OK [CAPABILITY IMAP4rev1 SPECIAL-USE] ready\r\n",
         "OK [CAPABILITY IMAP4rev1] Logged in",
         "",
         "",
         {plain},
         true},
        {"no extension", "", "OK Logged in", "* CAPABILITY IMAP4rev1\r\n", "", {"CAPABILITY", plain}, true},
        {"capabilities refused", "", "OK Logged in", "", "", {"CAPABILITY", plain}, true},
        {"extended form refused",
         "",
         "OK [CAPABILITY IMAP4rev1 SPECIAL-USE] Logged in",
         "",
         "BAD Unknown option",
         {special, plain},
         true},
    };
    for (auto& c : cases) {
        auto handler = [&](const std::string& tag, const std::string& cmd,
                           ImapFakeLink&) -> std::optional<std::string> {
            if (cmd.starts_with("LOGIN")) return tag + " " + c.login + "\r\n";
            // An empty capability text stands for a server that does not know the command. The
            // client must go on with the plain listing and not give up.
            if (cmd == "CAPABILITY")
                return c.capability.empty() ? tag + " BAD Unknown command\r\n" : c.capability + tag + " OK\r\n";
            if (cmd == special && !c.returnAnswer.empty()) return tag + " " + c.returnAnswer + "\r\n";
            // The condition of the choice is the whole "or": the mark is sent for the extended
            // form, or for the plain one when the case says so. Otherwise the attribute list is
            // empty.
            if (cmd == special || cmd == plain)
                return fmt::format("* LIST () \"/\" INBOX\r\n* LIST ({}) \"/\" Bulk\r\n{} OK\r\n",
                                   cmd == special || c.bulkInPlain ? "\\Junk" : "", tag);
            if (cmd.starts_with("EXAMINE")) return "* 0 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n" + tag + " OK\r\n";
            return tag + " OK\r\n";
        };
        ImapFake fake(handler, c.greeting.empty() ? "* OK fake IMAP ready\r\n" : c.greeting);
        auto src = sourceFor(fake);
        auto n = src->Check();
        ASSERT_TRUE(n) << c.name << ": " << n.error().message();
        // The count covers both listed folders, Bulk included, although Bulk is not opened later.
        EXPECT_EQ(*n, 2) << c.name;
        ASSERT_TRUE(src->List(""));
        auto cmds = fake.commands();
        std::vector<std::string> got;
        // Starts at 1 to leave out the login, and stops at the number of expected commands because
        // those of List follow. Cutting at the first space removes the tag, so "a2 CAPABILITY" is
        // compared as "CAPABILITY".
        for (size_t i = 1; i < cmds.size() && got.size() < c.want.size(); ++i)
            got.push_back(cmds[i].substr(cmds[i].find(' ') + 1));
        EXPECT_EQ(got, c.want) << c.name;
        // Junk is recognised from either answer: Bulk is never opened.
        EXPECT_EQ(countContaining(cmds, "EXAMINE \"Bulk\""), 0) << c.name;
        EXPECT_EQ(countContaining(cmds, "EXAMINE \"INBOX\""), 1) << c.name;
    }
}

// Another session changing the folder while it is listed: the server tells of new flags (Cyrus
// with the UID), new and expunged messages among the answer's lines. None of them is a message of
// the listing.
TEST(ImapFake, UnsolicitedAnswersAmongTheListingAreNoEntries) {
    Box box;
    // The flags line for UID 2 comes before that message's real entry, so a client that took any
    // FETCH with a UID for an entry would list it twice. UID 3 never gets a size and must not
    // appear at all.
    box.listingExtra =
        "* 2 FETCH (FLAGS (\\Flagged) UID 2)\r\n* 3 EXISTS\r\n* 3 FETCH (UID 3 FLAGS (\\Recent))\r\n* 3 EXPUNGE\r\n";
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    std::vector<std::pair<std::string, int64_t>> got;
    for (auto& o : *objs) got.emplace_back(o.key(), o.size());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                       {"INBOX/7.1.eml", static_cast<int64_t>(box.messages[1].size())},
                       {"INBOX/7.2.eml", static_cast<int64_t>(box.messages[2].size())}}));
}

// A folder that cannot be listed completely fails the whole listing. Leaving it out silently would
// make its messages look deleted. An empty UIDVALIDITY counts as a missing one, since keys cannot
// be built without it.
TEST(ImapFake, FolderAnswersThatStopTheListing) {
    struct Case {
        std::string examine, fetch, want;
    } cases[] = {
        {"* 2 EXISTS\r\n", "", "папка INBOX: сервер не сообщил UIDVALIDITY"},
        {"* 2 EXISTS\r\n* OK [UIDVALIDITY ] odd\r\n", "", "папка INBOX: сервер не сообщил UIDVALIDITY"},
        {"* 2 EXISTS\r\n* OK [UIDVALIDITY 5] ok\r\n", "NO Internal error",
         "папка INBOX: сервер ответил: NO Internal error"},
    };
    for (auto& c : cases) {
        ImapFake fake([&](const std::string& tag, const std::string& cmd, ImapFakeLink&) -> std::optional<std::string> {
            if (cmd.starts_with("LOGIN")) return tag + " OK\r\n";
            if (cmd.starts_with("LIST")) return "* LIST () \"/\" INBOX\r\n" + tag + " OK\r\n";
            if (cmd.starts_with("EXAMINE")) return c.examine + tag + " OK\r\n";
            // The login names no capabilities, so the client's CAPABILITY ends up here too. In the
            // last case it is refused like the fetch, but the listing goes on and stops only at
            // the folder.
            return tag + " " + c.fetch + "\r\n";
        });
        auto src = sourceFor(fake);
        auto objs = src->List("");
        ASSERT_FALSE(objs);
        EXPECT_EQ(objs.error().message(), c.want);
    }
}

TEST(ImapFake, FoldersAreListedWithTheirCommandsInFlightTogether) {
    // INBOX answers only once the commands for the next folder have come too: a client that
    // waited for each answer before the next command would never get it. Each folder has a
    // UIDVALIDITY of its own; the empty one refuses "1:*", as some servers do.
    struct Folder {
        int validity, messages;
    };
    // The map is for lookup only. The order of the folders comes from the LIST answer: INBOX,
    // Empty, Archive.
    std::map<std::string, Folder> box = {{"INBOX", {7, 2}}, {"Empty", {9, 0}}, {"Archive", {11, 1}}};
    struct Case {
        std::string name, refuse, want;
    } cases[] = {
        {"every folder listed", "", ""},
        {"a refused folder in the middle stops the listing", "Empty", "сервер ответил: NO Mailbox is gone"},
        {"a refused last folder stops the listing", "Archive", "сервер ответил: NO Mailbox is gone"},
    };
    for (auto& c : cases) {
        // Follows the selection as a real server does, which matters because commands sent ahead
        // are answered strictly in the order they came.
        std::string selected;
        auto answer = [&](const std::string& tag, const std::string& cmd) -> std::string {
            if (cmd.starts_with("EXAMINE ")) {
                selected = unquote(cmd.substr(8));
                if (selected == c.refuse) {
                    // A failed EXAMINE leaves nothing selected, so the fetch already sent behind
                    // it gets BAD. The client must report the NO that caused this and not the BAD
                    // that followed.
                    selected.clear();
                    return tag + " NO Mailbox is gone\r\n";
                }
                auto& f = box.at(selected);
                return fmt::format("* {} EXISTS\r\n* OK [UIDVALIDITY {}] UIDs valid\r\n{} OK [READ-ONLY] done\r\n",
                                   f.messages, f.validity, tag);
            }
            if (cmd.starts_with("UID FETCH 1:* ")) {
                if (selected.empty()) return tag + " BAD No mailbox selected\r\n";
                auto& f = box.at(selected);
                // The refusal is harmless here: EXAMINE announced 0 messages, so the listing must
                // treat the folder as empty and carry on to Archive.
                if (f.messages == 0) return tag + " BAD Invalid messageset\r\n";
                std::string out;
                // The loop variable is the sequence number, and the UID is ten times that: 1 gives
                // 10, 2 gives 20. A client that mixed up the two would produce the key 7.1 instead
                // of 7.10.
                for (int uid = 1; uid <= f.messages; ++uid)
                    out += fmt::format(
                        "* {} FETCH (UID {} RFC822.SIZE 10 INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n", uid,
                        uid * 10);
                return out + tag + " OK done\r\n";
            }
            return tag + " BAD Unknown command\r\n";
        };
        ImapFake fake(
            [&](const std::string& tag, const std::string& cmd, ImapFakeLink& link) -> std::optional<std::string> {
                if (cmd.starts_with("LOGIN")) return tag + " OK\r\n";
                if (cmd.starts_with("LIST"))
                    return "* LIST () \"/\" INBOX\r\n* LIST () \"/\" Empty\r\n* LIST () \"/\" Archive\r\n" + tag +
                           " OK\r\n";
                // Only INBOX's EXAMINE holds back its answer. Everything else is answered at once.
                if (cmd != "EXAMINE \"INBOX\"") return answer(tag, cmd);
                std::string out = answer(tag, cmd);
                for (int i = 0; i < 3; ++i) {
                    // Reads the three commands that should already be under way behind this
                    // EXAMINE. If the client sends none, its command time limit expires and the
                    // listing fails.
                    auto next = link.readLine();
                    if (!next) return std::nullopt;
                    auto sp = next->find(' ');
                    // A line read directly from the link still has its tag, so it is split at the
                    // first space and answered under that tag.
                    out += answer(next->substr(0, sp), next->substr(sp + 1));
                }
                return out;
            });
        auto src = sourceFor(fake);
        src->CommandTimeout = std::chrono::seconds(5);  // a client that waits fails instead of hanging
        auto objs = src->List("");
        if (!c.want.empty()) {
            ASSERT_FALSE(objs) << c.name;
            EXPECT_EQ(objs.error().message(), c.want) << c.name;
            continue;
        }
        ASSERT_TRUE(objs) << objs.error().message();
        std::vector<std::string> keys;
        for (auto& o : *objs) keys.emplace_back(o.key());
        // Empty adds no keys, and Archive's key carries 11, its own UIDVALIDITY. Had the pipelined
        // answers been matched to the wrong folder, the numbers would show it.
        EXPECT_EQ(keys, (std::vector<std::string>{"INBOX/7.10.eml", "INBOX/7.20.eml", "Archive/11.10.eml"}));
        EXPECT_EQ(fake.connections(), 1);
    }
}

// Keys are checked against the listing before anything is sent. A wrong ending is reported as not
// being a message, while a well-ended key that the listing did not contain is reported as unknown.
TEST(ImapFake, KeysThatAreNoMessagesOfTheListing) {
    Box box;
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    ASSERT_TRUE(src->List(""));
    struct Case {
        std::string key, want;
    } cases[] = {
        {"INBOX", "не письмо: INBOX"},
        {"INBOX/7.1.txt", "не письмо: INBOX/7.1.txt"},
        {"Other/7.1.eml", "неизвестное письмо: Other/7.1.eml"},
        {"INBOX/7.1.2.eml", "неизвестное письмо: INBOX/7.1.2.eml"},
        {"INBOX/1.eml", "неизвестное письмо: INBOX/1.eml"},
        {"INBOX/7.1:*.eml", "неизвестное письмо: INBOX/7.1:*.eml"},
    };
    for (auto& c : cases) {
        auto o = src->Open(c.key);
        ASSERT_FALSE(o);
        EXPECT_EQ(o.error().message(), c.want);
    }
    // The last case would otherwise put "1:*" into a fetch and ask for the entire folder, so the
    // absence of any body fetch matters as much as the error texts.
    EXPECT_EQ(countContaining(fake.commands(), "BODY.PEEK"), 0);
}

}  // namespace
}  // namespace sw::imapsrc

namespace sw::imapsrc {
namespace {

TEST(ImapFake, SilentServerRunsIntoTheDeadlines) {
    // A server that greets and then says nothing more: the login waits no longer than the
    // command time limit.
    ImapFake quiet([](const std::string&, const std::string&, ImapFakeLink& link) -> std::optional<std::string> {
        // Swallows whatever the client sends and keeps the connection open, so it is the client's
        // time limit that ends the wait, not a hang-up.
        while (link.readLine()) {
        }
        return std::nullopt;
    });
    auto src = sourceFor(quiet);
    // These limits run on real time, so this part of the test takes about 100 milliseconds and the
    // stalled body below about a second.
    src->CommandTimeout = std::chrono::milliseconds(100);
    auto n = src->Check();
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "вход не принят: время ожидания ответа сервера истекло");
    EXPECT_TRUE(n.error().is(net::errTimeout()));  // a server that may answer later
    EXPECT_FALSE(n.error().is(errSignInRefused()));

    // A body that stops flowing: the read fails once the renewed deadline passes, and the
    // connection is not reused.
    Box box;
    box.fetch = [&](const std::string&, int, ImapFakeLink& link) -> std::optional<std::string> {
        // Only 10 of the 100 announced bytes are sent. Open returns normally on the announced
        // size, and the stall is met by the reader.
        link.write("* 1 FETCH (UID 1 BODY[] {100}\r\n" + std::string(10, 'x'));
        while (link.readLine()) {
        }
        return std::nullopt;
    };
    ImapFake stalling(box.handler());
    auto src2 = sourceFor(stalling);
    src2->CommandTimeout = std::chrono::seconds(1);  // the listing before the stall must fit
    ASSERT_TRUE(src2->List(""));
    auto o = src2->Open("INBOX/7.1.eml");
    ASSERT_TRUE(o) << o.error().message();
    auto text = readAll(*o->Body);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), "время ожидания ответа сервера истекло");
    ASSERT_TRUE(o->Body->close());
    box.fetch = nullptr;
    auto again = src2->Open("INBOX/7.2.eml");
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(again->Body->close());
    // One connection for the listing and the stalled body, one for the message after it. Reusing
    // the first would have mixed late bytes of the old body into the new answer.
    EXPECT_EQ(stalling.connections(), 2);
}

// A read without a deadline has to be released by close() from another thread. The far end of the
// pair stays open throughout, so an end of stream cannot be what wakes the reader.
TEST(NetConn, CloseFromAnotherTaskWakesABlockedRead) {
    int sv[2];
    ASSERT_EQ(sw::testing::socketpairNoInherit(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The connection takes over sv[0] and closes it. The other end stays with the test, which
    // closes it itself.
    auto c = net::adoptSocket(sv[0]);
    sw::Thread closer([&] {
        // Gives the main thread time to reach the read and block there, since waking a blocked
        // read is the point of the test.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        c->close();
    });
    char buf[16];
    auto n = c->read(buf);  // no deadline: only close() can end this
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "соединение закрыто");
    closer.join();
    // After close() a write reports an error too, so a late user of the connection does not go
    // unnoticed.
    EXPECT_FALSE(c->write("x"));
    ::close(sv[1]);
}

}  // namespace
}  // namespace sw::imapsrc

namespace sw::imapsrc {
namespace {

// A backslash is not kept in keys, so the folders a\b and a_b both come to a_b. UIDVALIDITY and
// UID are the same everywhere here, which leaves the folder part of the key as the one thing that
// tells the messages apart.
TEST(ImapFake, FoldersWhoseSafeNamesCoincideKeepTheirOwnMessages) {
    std::mutex mu;  // guards selected
    // The selection belongs to a connection, so it is stored per link and stays right if the
    // source opens more than one.
    std::map<ImapFakeLink*, std::string> selected;
    ImapFake fake(
        [&](const std::string& tag, const std::string& cmd, ImapFakeLink& link) -> std::optional<std::string> {
            if (cmd.starts_with("LOGIN ")) return tag + " OK\r\n";
            if (cmd.starts_with("LIST "))
                return "* LIST () \"/\" \"a\\\\b\"\r\n* LIST () \"/\" \"a_b\"\r\n* LIST () \"/\" INBOX\r\n" + tag +
                       " OK\r\n";
            if (cmd.starts_with("EXAMINE ")) {
                std::lock_guard lock(mu);
                selected[&link] = unquote(cmd.substr(8));
                return "* 1 EXISTS\r\n* OK [UIDVALIDITY 3] ok\r\n" + tag + " OK\r\n";
            }
            if (cmd.starts_with("UID FETCH 1:* ")) return "* 1 FETCH (UID 1 RFC822.SIZE 10)\r\n" + tag + " OK\r\n";
            if (cmd.starts_with("UID FETCH 1 (BODY.PEEK[])")) {
                std::lock_guard lock(mu);
                // The body names the folder selected on this connection, so the text itself shows
                // whether a key led to the right folder.
                std::string body = "from " + selected[&link];
                return fmt::format("* 1 FETCH (UID 1 BODY[] {{{}}}\r\n{})\r\n{} OK\r\n", body.size(), body, tag);
            }
            return tag + " BAD\r\n";
        });
    auto src = sourceFor(fake);
    auto objs = src->List("");
    ASSERT_TRUE(objs) << objs.error().message();
    ASSERT_EQ(objs->size(), 3u);
    // The folder that needed no replacement keeps its plain key; the other one gets its own.
    std::string suffixed((*objs)[0].key());
    // The test fixes the readable start and the "~" but not what follows, so it takes the key from
    // the listing and reuses it as is.
    EXPECT_TRUE(suffixed.starts_with("a_b~")) << suffixed;
    EXPECT_EQ((*objs)[1].key(), "a_b/3.1.eml");
    EXPECT_EQ((*objs)[2].key(), "INBOX/3.1.eml");

    std::map<std::string, std::string> want = {
        {suffixed, "from a\\b"}, {"a_b/3.1.eml", "from a_b"}, {"INBOX/3.1.eml", "from INBOX"}};
    // The map iterates in sorted order, INBOX first, then a_b, then the suffixed key, so the
    // selected folder has to change between the messages.
    for (auto& [key, text] : want) {
        auto o = src->Open(key);
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(*readAll(*o->Body), text) << key;
        ASSERT_TRUE(o->Body->close());
    }
}

}  // namespace
}  // namespace sw::imapsrc

namespace sw::imapsrc {
namespace {

// Announces keys as the engine does, then opens and reads them one after the other: each key
// gives its message's text, or the error of its Open or of its reading.
std::map<std::string, std::string> readInOrder(Source& src, const std::vector<std::string>& keys) {
    std::vector<mirror::Object> objs;
    // The size of 30 is a rough figure for all keys and not the real length. The text is read to
    // its end whatever was announced.
    for (auto& k : keys) objs.push_back({.Key = k, .Size = 30, .ETag = "", .LastModified = {}});
    // Must come before the first Open: it tells the source which messages will be wanted and in
    // which order, so that it can send fetches ahead.
    src.Expect(mirror::expectedOf(std::span<const mirror::Object>(objs)));
    std::map<std::string, std::string> got;
    for (auto& k : keys) {
        // Errors go into the result instead of ending the loop, so a test can see that the
        // messages after a failed one still arrive.
        auto o = src.Open(k);
        if (!o) {
            got[k] = "error: " + o.error().message();
            continue;
        }
        auto text = readAll(*o->Body);
        got[k] = text ? *text : "error: " + text.error().message();
        (void)o->Body->close();
    }
    return got;
}

// Shows that fetches are really sent ahead, using a server that withholds the first answer until
// it holds the second command. All six messages must come over one connection.
TEST(ImapFake, ReadAheadSendsTheNextFetchesBeforeTheFirstAnswer) {
    Box box;
    for (int uid = 3; uid <= 6; ++uid) box.messages[uid] = fmt::format("Subject: {}\r\n\r\nbody {}\r\n", uid, uid);
    // The answer to the first fetch waits until the second has arrived: a client that sent
    // one command at a time would never get it.
    box.fetch = [&](const std::string& tag, int uid, ImapFakeLink& link) -> std::optional<std::string> {
        if (uid != 1) return box.bodyAnswer(tag, uid);
        // Taking the next command off the link here means the handler will not be called for it,
        // so this function has to answer it as well.
        auto next = link.readLine();
        int second = 0;
        // The line still has its tag, which %*s skips without counting it, so a result of 1 means
        // that the UID was read. Anything else closes the connection and makes the test fail.
        if (!next || std::sscanf(next->c_str(), "%*s UID FETCH %d (BODY.PEEK[])", &second) != 1) return std::nullopt;
        // Both answers go out together in the order of the commands, the second under the tag cut
        // from its own line.
        return box.bodyAnswer(tag, uid) + box.bodyAnswer(next->substr(0, next->find(' ')), second);
    };
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    src->CommandTimeout = std::chrono::seconds(5);  // a client that waits fails instead of hanging
    ASSERT_TRUE(src->List(""));
    std::vector<std::string> keys;
    for (int uid = 1; uid <= 6; ++uid) keys.push_back(fmt::format("INBOX/7.{}.eml", uid));
    auto got = readInOrder(*src, keys);
    for (int uid = 1; uid <= 6; ++uid) EXPECT_EQ(got[keys[uid - 1]], box.messages[uid]) << uid;
    EXPECT_EQ(fake.connections(), 1);
    EXPECT_EQ(countContaining(fake.commands(), "EXAMINE"), 1);  // the listing's selection is reused
}

TEST(ImapFake, TheListingLeavesTheRunsFirstFolderSelected) {
    // Work is listed last, but the run begins with INBOX's keys: the listing's connection goes
    // back to INBOX, its EXAMINE sent with the listing, and the run reads on without another.
    // Refused, that EXAMINE leaves no selection and the run examines INBOX itself.
    struct Case {
        bool refuse;
        // The EXAMINEs expected before the one for Work's message. Without refusal they are INBOX,
        // Work, INBOX, which makes 3. With refusal the run has to examine INBOX once more, which
        // makes 4.
        int examines;
    } cases[] = {{false, 3}, {true, 4}};
    for (auto& c : cases) {
        Box box;
        box.list = {R"(* LIST () "/" "INBOX")", R"(* LIST () "/" "Work")"};
        std::atomic<int> examined{0};
        auto inner = box.handler();
        ImapFake fake([&](const std::string& tag, const std::string& cmd, ImapFakeLink& link) {
            // The third EXAMINE is the listing's return to INBOX. The counter is raised before the
            // refusal is considered, so it counts alike in both cases.
            if (cmd.starts_with("EXAMINE ") && ++examined == 3 && c.refuse)
                return std::optional<std::string>(tag + " NO Try again\r\n");
            return inner(tag, cmd, link);
        });
        auto src = sourceFor(fake);
        ASSERT_TRUE(src->List("")) << c.refuse;
        auto got = readInOrder(*src, {"INBOX/7.1.eml", "INBOX/7.2.eml", "Work/7.1.eml"});
        EXPECT_EQ(got["INBOX/7.1.eml"], box.messages[1]) << c.refuse;
        EXPECT_EQ(got["INBOX/7.2.eml"], box.messages[2]) << c.refuse;
        EXPECT_EQ(got["Work/7.1.eml"], box.messages[1]) << c.refuse;
        auto cmds = fake.commands();
        // INBOX and Work for the listing, INBOX again after it, Work once more for its message.
        EXPECT_EQ(countContaining(cmds, "EXAMINE"), c.examines + 1) << c.refuse;
        EXPECT_EQ(fake.connections(), 1) << c.refuse;
    }
}

// Several fetches are under way when something goes wrong with the second message. Each case
// checks that the fault stays with the messages it concerns, and that no text is ever delivered
// under another message's key.
TEST(ImapFake, FaultsInTheMiddleOfAPipeline) {
    struct Case {
        // The answer function gives no value for the normal answer and the word "drop" to close
        // the connection. The calls counter lets a fault strike the first fetch of UID 2 and leave
        // the repeated one alone.
        std::string name;
        // Answers the body fetch of uid; empty for the normal answer.
        std::function<std::optional<std::string>(Box&, const std::string& tag, int uid, ImapFakeLink&, int& calls)>
            answer;
        // UIDs not named here must arrive complete, so an empty map means that the source
        // recovered fully without its caller noticing. Errors are compared by their beginning
        // because some end in a tag number.
        std::map<int, std::string> want;  // uid -> expected text, or the start of an error
    } cases[] = {
        {"a body for a message nobody asked for is an error, never its bytes",
         [](Box&, const std::string& tag, int uid, ImapFakeLink&, int&) -> std::optional<std::string> {
             if (uid == 2) return "* 9 FETCH (UID 9 BODY[] {5}\r\nnine!)\r\n" + tag + " OK done\r\n";
             return std::nullopt;
         },
         {{2, "error: сервер ответил не по порядку: ждали ответ на a"}}},
        {"bodies go by their UID, not by their place in the answers",
         [](Box& b, const std::string& tag, int uid, ImapFakeLink&, int&) -> std::optional<std::string> {
             // UID 2 is answered with the body of UID 3. Message 2 then counts as gone, and
             // message 3 must still come from its own fetch.
             if (uid == 2) return b.bodyAnswer(tag, 3);
             return std::nullopt;
         },
         {{2, "error: INBOX/7.2.eml: письма уже нет в ящике"}}},
        {"a tagged reply for a later command ends the connection",
         [](Box& b, const std::string& tag, int uid, ImapFakeLink&, int& calls) -> std::optional<std::string> {
             if (uid == 2 && calls++ == 0) return "a999 OK done\r\n" + b.bodyAnswer(tag, uid);
             return std::nullopt;
         },
         {}},
        {"the connection drops inside a body with more fetches in flight",
         [](Box&, const std::string&, int uid, ImapFakeLink& link, int&) -> std::optional<std::string> {
             if (uid != 2) return std::nullopt;
             link.write("* 2 FETCH (UID 2 BODY[] {100}\r\n" + std::string(40, 'x'));
             return std::string("drop");
         },
         {{2, "error: сервер закрыл соединение посреди письма"}}},
        {"a temporary refusal in the middle is retried alone",
         [](Box&, const std::string& tag, int uid, ImapFakeLink&, int& calls) -> std::optional<std::string> {
             if (uid == 2 && calls++ == 0) return tag + " NO [UNAVAILABLE] Try again later\r\n";
             return std::nullopt;
         },
         {}},
        {"the folder renumbered while fetches are in flight",
         [](Box& b, const std::string& tag, int uid, ImapFakeLink&, int&) -> std::optional<std::string> {
             if (uid != 2) return std::nullopt;
             // The box changes as well as the answer, so a client that reconnects and examines the
             // folder again also finds 8. The answers for UIDs 3 and 4 must be refused even if
             // already under way; UID 1 was answered before the change.
             b.validity = 8;
             return "* OK [UIDVALIDITY 8] UIDs renumbered\r\n" + b.bodyAnswer(tag, uid);
         },
         {{2, "error: INBOX/7.2.eml: папка изменилась, письмо уйдёт в следующий запуск"},
          {3, "error: INBOX/7.3.eml: папка изменилась, письмо уйдёт в следующий запуск"},
          {4, "error: INBOX/7.4.eml: папка изменилась, письмо уйдёт в следующий запуск"}}},
    };
    for (auto& c : cases) {
        Box box;
        for (int uid = 3; uid <= 4; ++uid) box.messages[uid] = fmt::format("Subject: {}\r\n\r\nbody {}\r\n", uid, uid);
        std::mutex mu;  // guards calls
        int calls = 0;
        box.fetch = [&](const std::string& tag, int uid, ImapFakeLink& link) -> std::optional<std::string> {
            std::optional<std::string> a;
            {
                std::lock_guard lock(mu);
                a = c.answer(box, tag, uid, link, calls);
            }
            // Translates the word into the missing value that closes the connection, since in
            // these cases a missing value already means the normal answer.
            if (a == "drop") return std::nullopt;
            return a ? *a : box.bodyAnswer(tag, uid);
        };
        ImapFake fake(box.handler());
        auto src = sourceFor(fake);
        ManualClock clock;
        src->clock = &clock;
        ASSERT_TRUE(src->List("")) << c.name;
        std::vector<std::string> keys;
        for (int uid = 1; uid <= 4; ++uid) keys.push_back(fmt::format("INBOX/7.{}.eml", uid));
        auto got = readInOrder(*src, keys);
        for (int uid = 1; uid <= 4; ++uid) {
            const std::string& g = got[keys[uid - 1]];
            // Either an expected error matches by its beginning, or the message's text must match
            // in full.
            if (auto w = c.want.find(uid); w != c.want.end()) {
                EXPECT_TRUE(g.starts_with(w->second)) << c.name << ", uid " << uid << ": " << g;
            } else {
                EXPECT_EQ(g, box.messages[uid]) << c.name << ", uid " << uid;
            }
        }
        // One Open at a time: each new connection replaces one that ended (at most three here).
        EXPECT_LE(fake.connections(), 4) << c.name;
    }
}

// Two folders are renumbered, but one is still selected from the time of the listing. The value
// seen when a connection selected its folder is what its UIDs are checked against, so Archive's
// message is served and INBOX's are refused.
TEST(ImapFake, RenumberedFolderAmongOthersFetchesNothingOfIt) {
    Box box;
    box.list = {R"(* LIST () "/" "INBOX")", R"(* LIST () "/" "Archive")"};
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    auto objs = src->List("");
    ASSERT_TRUE(objs);
    box.validity = 8;  // the folders answer EXAMINE with the new value from now on
    // The listing left Archive selected on its connection, which goes on as it is; INBOX is
    // examined afresh and found renumbered, so none of its old UIDs is fetched.
    auto got = readInOrder(*src, {"Archive/7.1.eml", "INBOX/7.1.eml", "INBOX/7.2.eml"});
    EXPECT_EQ(got["Archive/7.1.eml"], box.messages[1]);
    EXPECT_EQ(got["INBOX/7.1.eml"], "error: INBOX/7.1.eml: папка изменилась, письмо уйдёт в следующий запуск");
    EXPECT_EQ(got["INBOX/7.2.eml"], "error: INBOX/7.2.eml: папка изменилась, письмо уйдёт в следующий запуск");
    // The single body fetch is Archive's. Both INBOX keys fail without one.
    EXPECT_EQ(countContaining(fake.commands(), "BODY.PEEK"), 1);
}

// The source may hold fetched data that nobody has read yet, but only up to a limit. The test
// combines many small messages with one larger than the limit, and also checks that all texts
// arrive unharmed.
TEST(ImapFake, ReadAheadStaysWithinItsBound) {
    Box box;
    box.messages.clear();
    // UID 12 is 1 MiB and the others are 40000 bytes. Each body repeats a letter of its own, from
    // "b" for UID 1 to "y" for UID 24, so swapped bodies would be noticed.
    for (int uid = 1; uid <= 24; ++uid) box.messages[uid] = std::string(uid == 12 ? 1 << 20 : 40000, 'a' + uid % 26);
    ImapFake fake(box.handler());
    auto src = sourceFor(fake);
    // Room for five of the 40000-byte messages. Message 12 does not fit at all and has to be
    // passed on in pieces.
    src->Ahead.readAhead = 200000;
    src->Ahead.streamAhead = 65536;
    ASSERT_TRUE(src->List(""));
    std::vector<std::string> keys;
    for (int uid = 1; uid <= 24; ++uid) keys.push_back(fmt::format("INBOX/7.{}.eml", uid));
    auto got = readInOrder(*src, keys);
    for (int uid = 1; uid <= 24; ++uid) EXPECT_EQ(got[keys[uid - 1]], box.messages[uid]) << uid;
    // What waits for its reader: the read-ahead, a piece more, and what a reader fell behind.
    EXPECT_GT(src->readAheadPeak(), 0);
    // The bound comes to 396608 bytes, well below the 1048576 of message 12, so a source that held
    // that message whole would exceed it.
    EXPECT_LE(src->readAheadPeak(), 200000 + 65536 + 2 * 65536);
    EXPECT_EQ(fake.connections(), 1);
}

}  // namespace
}  // namespace sw::imapsrc

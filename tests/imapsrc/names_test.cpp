// The text-level pieces of the IMAP connection: quoting, modified UTF-7, LIST lines, dates and
// the folder part of keys.
#include <gtest/gtest.h>

#include "core/time.h"
#include "imapsrc/source.h"
#include "imapsrc/wire.h"

namespace sw::imapsrc {
namespace {

TEST(ImapNames, DecodeUTF7) {
    struct Case {
        std::string raw, want;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-", "Отправленные"},
        {"A&-B", "A&B"},
        {"&-&-", "&&"},
        {"&Jjo", "&Jjo"},                  // no closing minus: left as it is
        {"&A-", "&A-"},                    // one Base64 character is no whole byte
        {"&AGE-", "a"},                    // one UTF-16 unit
        {"&AGEA-", "&AGEA-"},              // three bytes: an odd count is left as it is
        {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair is one character (U+1F600)
        {"&2D0-", "\xEF\xBF\xBD"},         // a lone surrogate becomes U+FFFD
        {"&!!!-x", "&!!!-x"},              // not Base64 at all
        {"Work&AC8-Old", "Work/Old"},
        {"&BCEEPwQwBDw-/&BCMENAQwBDsEUQQ9BD0ESwQ1-", "Спам/Удалённые"},
    };
    for (auto& c : cases) EXPECT_EQ(decodeUTF7(c.raw), c.want) << c.raw;
}

TEST(ImapNames, QuoteAndUnquote) {
    struct Case {
        std::string plain, quoted;
    } cases[] = {
        {"", "\"\""},           {"INBOX", "\"INBOX\""},   {"a\"b", "\"a\\\"b\""},
        {"a\\b", "\"a\\\\b\""}, {"\\\"", "\"\\\\\\\"\""}, {"Отправленные", "\"Отправленные\""},
    };
    for (auto& c : cases) {
        EXPECT_EQ(quote(c.plain), c.quoted) << c.plain;
        EXPECT_EQ(unquote(c.quoted), c.plain) << c.quoted;
    }
    // Texts that are not quoted strings stay as they are.
    for (std::string s : {"NIL", "INBOX", "\"", "\"abc", "abc\""}) EXPECT_EQ(unquote(s), s);
}

TEST(ImapNames, ListLines) {
    struct Case {
        std::string line;
        bool listed;
        std::string raw, name, delim;
        bool skip;
    } cases[] = {
        {R"(* LIST (\HasNoChildren) "/" "INBOX")", true, "INBOX", "INBOX", "/", false},
        {R"(* LIST (\HasNoChildren) "/" INBOX)", true, "INBOX", "INBOX", "/", false},
        {R"(* LIST (\HasNoChildren) "." "INBOX.a/b")", true, "INBOX.a/b", "INBOX/a_b", ".", false},
        {R"(* LIST (\HasNoChildren) "/" "a/b")", true, "a/b", "a/b", "/", false},
        {R"(* LIST () NIL "a/b")", true, "a/b", "a/b", "NIL", false},
        {R"(* LIST (\HasNoChildren) "\\" "a\\b")", true, "a\\b", "a/b", "\\", false},
        {R"(* LIST (\HasNoChildren) "|" "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-|x")", true,
         "&BB4EQgQ,BEAEMAQyBDsENQQ9BD0ESwQ1-|x", "Отправленные/x", "|", false},
        {R"(* LIST (\HasNoChildren) "/" "Old \"box\"")", true, "Old \"box\"", "Old \"box\"", "/", false},
        {R"(* LIST (\HasNoChildren) "/"   "Padded"  )", true, "Padded", "Padded", "/", false},
        // Folders that cannot be opened are not listed, whatever the case of the flag.
        {R"(* LIST (\Noselect \HasChildren) "/" "Parent")", false, "", "", "", false},
        {R"(* LIST (\NoSelect) "/" "Parent")", false, "", "", "", false},
        {R"(* LIST (\NOSELECT) "/" "Parent")", false, "", "", "", false},
        {R"(* LIST (\NonExistent \HasChildren) "/" "Parent")", false, "", "", "", false},
        // Junk and trash by flag, in any case, or by the whole name.
        {R"(* LIST (\HasNoChildren \Junk) "/" "Bulk")", true, "Bulk", "Bulk", "/", true},
        {R"(* LIST (\TRASH) "/" "Bin")", true, "Bin", "Bin", "/", true},
        {R"(* LIST () "/" "Spam")", true, "Spam", "Spam", "/", true},
        {R"(* LIST () "/" "&BCEEPwQwBDw-")", true, "&BCEEPwQwBDw-", "Спам", "/", true},
        {R"(* LIST () "/" "&BCMENAQwBDsEUQQ9BD0ESwQ1-")", true, "&BCMENAQwBDsEUQQ9BD0ESwQ1-", "Удалённые", "/", true},
        {R"(* LIST () "/" "&BCMENAQwBDsENQQ9BD0ESwQ1-")", true, "&BCMENAQwBDsENQQ9BD0ESwQ1-", "Удаленные", "/", true},
        {R"(* LIST () "/" "Trash/Old")", true, "Trash/Old", "Trash/Old", "/", false},  // a child is kept
        {R"(* LIST () "/" "Spammy")", true, "Spammy", "Spammy", "/", false},
        // Extended data after the name is no part of it.
        {R"(* LIST (\Junk) "/" "Bulk" ("OLDNAME" ("Old")))", true, "Bulk", "Bulk", "/", true},
        {R"(* LIST () "/" INBOX ("CHILDINFO" ("SUBSCRIBED")))", true, "INBOX", "INBOX", "/", false},
        {R"x(* LIST () "/" "a (b)")x", true, "a (b)", "a (b)", "/", false},
        // Other lines are not folders.
        {R"(* LSUB () "/" "INBOX")", false, "", "", "", false},
        {R"(* LIST (\HasNoChildren) "/" )", false, "", "", "", false},
        {R"(* LIST (\HasNoChildren) "/")", false, "", "", "", false},
        {R"(* LIST (\HasNoChildren "/" "INBOX")", false, "", "", "", false},
        {R"(* LIST (\HasNoChildren) X "INBOX")", false, "", "", "", false},
        {R"(* LIST (\HasNoChildren) "/ "INBOX")", false, "", "", "", false},
        {"* OK [CAPABILITY IMAP4rev1]", false, "", "", "", false},
    };
    for (auto& c : cases) {
        auto f = parseListLine(c.line);
        ASSERT_EQ(f.has_value(), c.listed) << c.line;
        if (!f) continue;
        EXPECT_EQ(f->Raw, c.raw) << c.line;
        EXPECT_EQ(f->Name, c.name) << c.line;
        EXPECT_EQ(f->delim, c.delim) << c.line;
        EXPECT_EQ(f->Skip, c.skip) << c.line;
    }
}

TEST(ImapNames, Capabilities) {
    struct Case {
        std::string line;
        std::optional<std::vector<std::string>> want;
    } cases[] = {
        {"* CAPABILITY IMAP4rev1 Special-Use IDLE", std::vector<std::string>{"IMAP4REV1", "SPECIAL-USE", "IDLE"}},
        {"a1 OK [CAPABILITY IMAP4rev1 LIST-EXTENDED] Logged in",
         std::vector<std::string>{"IMAP4REV1", "LIST-EXTENDED"}},
        {"* OK [CAPABILITY IMAP4rev1", std::nullopt},
        {"a1 OK Logged in", std::nullopt},
        {"* LIST () \"/\" CAPABILITY", std::nullopt},
    };
    for (auto& c : cases) EXPECT_EQ(capabilitiesIn(c.line), c.want) << c.line;
}

TEST(ImapNames, InternalDate) {
    struct Case {
        std::string text, want;  // want: RFC 3339 in UTC, empty when unreadable
    } cases[] = {
        {"17-Jul-1996 02:44:25 -0700", "1996-07-17T09:44:25Z"},
        {" 7-Jul-1996 02:44:25 +0300", "1996-07-06T23:44:25Z"},
        {"7-Jul-1996 02:44:25 +0000", "1996-07-07T02:44:25Z"},
        {"29-Feb-2024 23:59:59 +0530", "2024-02-29T18:29:59Z"},
        {"30-Feb-2024 00:00:00 +0000", ""},
        {"17-Jly-1996 02:44:25 -0700", ""},
        {"17-Jul-1996 02:44:25", ""},
        {"17-Jul-96 02:44:25 -0700", ""},
        // Valid, but no time here holds them: none.
        {"31-Dec-9999 23:59:59 +0000", "0001-01-01T00:00:00Z"},
        {"01-Jan-0001 00:00:00 -1200", "0001-01-01T00:00:00Z"},
        {"", ""},
    };
    for (auto& c : cases) {
        auto t = parseInternalDate(c.text);
        EXPECT_EQ(t ? formatRFC3339(*t) : "", c.want) << c.text;
    }
}

TEST(ImapNames, SafeNames) {
    EXPECT_EQ(safeName("Работа/Проекты"), "Работа/Проекты");
    EXPECT_EQ(safeName(std::string("a\x01\tb\\c\x7f", 7)), "a__b_c\x7f");

    // Names that coincide once made safe keep apart; the folder whose name needed no change
    // and every folder outside the clash keep their plain names.
    auto folder = [](std::string raw, std::string name, std::string delim = "/") {
        return Folder{std::move(raw), std::move(name), false, std::move(delim)};
    };
    std::vector<Folder> fs = {
        folder("INBOX", "INBOX"),
        folder("a\\b", "a\\b"),
        folder("a_b", "a_b"),
        folder(std::string("a\x01"
                           "b"),
               std::string("a\x01"
                           "b")),
        folder("x.y/z", "x/y_z", "."),
        folder("x.y_z", "x/y_z", "."),
        folder("Archive", "Archive"),
    };
    auto names = safeNames(fs);
    ASSERT_EQ(names.size(), fs.size());
    EXPECT_EQ(names[0], "INBOX");
    EXPECT_EQ(names[2], "a_b");
    EXPECT_EQ(names[5], "x/y_z");
    EXPECT_EQ(names[6], "Archive");
    for (size_t i : {1, 3}) {
        EXPECT_TRUE(names[i].starts_with("a_b~")) << names[i];
        EXPECT_EQ(names[i].size(), 4 + 8u);
    }
    EXPECT_TRUE(names[4].starts_with("x/y_z~")) << names[4];
    EXPECT_NE(names[1], names[3]);
    // The same folders give the same names on every run, in any order.
    std::vector<Folder> reversed(fs.rbegin(), fs.rend());
    auto again = safeNames(reversed);
    for (size_t i = 0; i < fs.size(); ++i) EXPECT_EQ(again[fs.size() - 1 - i], names[i]);
}

}  // namespace
}  // namespace sw::imapsrc

#include "core/text.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

TEST(Text, TruncCharsCountsCharactersNotBytes) {
    struct Case {
        std::string in;
        size_t n;
        std::string want;
    } cases[] = {
        {"", 5, ""},
        {"abc", 5, "abc"},
        {"abcdef", 3, "abc"},
        {"Привет", 3, "При"},  // two bytes a letter
        {"a😀b", 2, "a😀"},      // four-byte sequence kept whole
        {"\xff\xfe"
         "abc",
         3,
         "\xff\xfe"
         "a"},                  // an invalid byte counts as one character
        {"д\xd0", 2, "д\xd0"},  // a cut sequence at the end stays as it was
    };
    for (const auto& c : cases) EXPECT_EQ(truncChars(c.in, c.n), c.want) << c.in;
}

TEST(Text, NormalisesToNFC) {
    // Three bytes become two, so the result can be shorter than the input.
    EXPECT_EQ(toNFC("e\xcc\x81"), "\xc3\xa9");         // e + combining acute -> é
    EXPECT_EQ(toNFC("\xd0\xb5\xcc\x88"), "\xd1\x91");  // е + diaeresis -> ё
    EXPECT_EQ(toNFC("\xd0\x98\xcc\x86"), "\xd0\x99");  // И + breve -> Й
    EXPECT_EQ(toNFC("plain"), "plain");
    EXPECT_EQ(toNFC("bad\xff"), "bad\xff");  // invalid input is not altered
}

TEST(Text, CaseMappingIsUnicodeAware) {
    EXPECT_EQ(toLower("ВХОДЯЩИЕ Inbox Ё"), "входящие inbox ё");
    EXPECT_EQ(toUpper("спам"), "СПАМ");
    EXPECT_EQ(toLower("A\xffZ"), "a\xffz");
}

TEST(Text, ValidatesAndDecodes) {
    EXPECT_TRUE(validUTF8("Почта"));
    EXPECT_FALSE(validUTF8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(validUTF8("\xed\xa0\x80"));  // surrogate
    std::string s = "я\xff";
    // The letter moves pos from 0 to 2 and the bad byte moves it to 3. Advancing on bad input is
    // what lets a decoding loop end.
    size_t pos = 0;
    EXPECT_EQ(decodeUTF8(s, pos), U'я');
    EXPECT_EQ(decodeUTF8(s, pos), char32_t(0xFFFD));
    EXPECT_EQ(pos, s.size());
}

TEST(Text, DecodesUTF16) {
    EXPECT_EQ(utf16ToUTF8(u"Отправленные"), "Отправленные");
    EXPECT_EQ(utf16ToUTF8(std::u16string{0xD83D, 0xDE00}), "😀");
    // A high surrogate with no partner becomes U+FFFD, and the unit after it is still decoded. The
    // expected literal is split because "a" would otherwise be read as part of the hex escape.
    EXPECT_EQ(utf16ToUTF8(std::u16string{0xD83D, u'a'}),
              "\xef\xbf\xbd"
              "a");
}

TEST(Text, SmallASCIIHelpers) {
    EXPECT_EQ(trimChar("//a/b//", '/'), "a/b");
    EXPECT_EQ(trimChar("\"\"", '"'), "");
    EXPECT_EQ(trimChar("x", '/'), "x");

    // Empty text is refused, so true means at least one digit.
    for (auto [s, want] : {std::pair{"0123456789", true}, {"", false}, {"12a", false}, {"-1", false}, {" 1", false}})
        EXPECT_EQ(allDigits(s), want) << s;

    for (auto [c, want] : {std::pair{'0', 0}, {'9', 9}, {'a', 10}, {'F', 15}, {'g', -1}, {'%', -1}})
        EXPECT_EQ(hexValue(c), want) << c;

    std::string out;
    // unsigned char keeps 0xab and 0xff from turning negative; each byte gives two uppercase
    // digits.
    for (unsigned char b : {0x00, 0x2f, 0xab, 0xff}) appendPercentHex(out, b);
    EXPECT_EQ(out, "%00%2F%AB%FF");
}

// Everything a terminal would act on is shown as an escape; the text around it, Cyrillic and
// emoji included, stays as it was.
TEST(Text, EscapesWhatATerminalWouldActOn) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"Отчёт 2024 🙂.pdf", "Отчёт 2024 🙂.pdf"},
        {"x\nГотово.\n.txt", "x\\x0aГотово.\\x0a.txt"},
        {"\r\t\x01", "\\x0d\\x09\\x01"},
        {std::string("a\0b", 3), "a\\x00b"},
        {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
        {"del\x7f", "del\\x7f"},
        {"c1 \xc2\x9b"
         "31m \xc2\x85",
         "c1 \\u009b31m \\u0085"},                            // CSI and NEL as characters
        {"\xc2\xa0", "\xc2\xa0"},                             // no-break space is text
        {"photo\xe2\x80\xaegpj.exe", "photo\\u202egpj.exe"},  // right-to-left override
        {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x81\xa6\xe2\x81\xa9", "\\u061c\\u200e\\u200f\\u2066\\u2069"},
        {"bad \x9b\xff", "bad \\x9b\\xff"},  // not UTF-8
        {"cut \xd0", "cut \\xd0"},
    };
    for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.want) << c.in;
}

TEST(Text, OneLineFoldsWhiteSpace) {
    EXPECT_EQ(oneLine("<Error>\r\n  <Code>AccessDenied</Code>\n\t<Message>No</Message>\n</Error>\n"),
              "<Error> <Code>AccessDenied</Code> <Message>No</Message> </Error>");
    EXPECT_EQ(oneLine("  one  "), "one");
    EXPECT_EQ(oneLine(" \n "), "");
}

}  // namespace
}  // namespace sw

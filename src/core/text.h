// UTF-8 text helpers. Invalid bytes are never dropped: each one counts as one character and
// passes through unchanged, so no helper here can lose part of a name.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace sw {

bool validUTF8(std::string_view s);

// Decodes the character at s[pos] and advances pos; an invalid or cut sequence yields
// U+FFFD and advances by one byte.
char32_t decodeUTF8(std::string_view s, size_t& pos);
void appendUTF8(std::string& out, char32_t c);

// Unicode normalisation form C; invalid UTF-8 is returned unchanged.
std::string toNFC(std::string_view s);

// Unicode simple case mapping, character by character; invalid bytes are kept.
std::string toLower(std::string_view s);
std::string toUpper(std::string_view s);

// At most the first n characters of s, never cutting a UTF-8 sequence (the "%.120s" rule).
std::string truncChars(std::string_view s, size_t n);

// s on one line: each run of ASCII white space, line breaks included, becomes one blank and none
// is left at either end. For a server's answer quoted inside a message.
std::string oneLine(std::string_view s);

// s with nothing a terminal would act on: C0 and C1 control characters, DEL, the bidirectional
// controls of Unicode and bytes that are not UTF-8 become escapes ("\x1b", "\u202e"), the rest
// stays as it is. For text from outside (names, servers' answers) on its way to a terminal.
std::string escapeControls(std::string_view s);

// s without ASCII white space at either end.
std::string_view trimSpace(std::string_view s);

// s without any c at either end: trimChar("/a/b/", '/') is "a/b".
std::string_view trimChar(std::string_view s, char c);

// True when s is not empty and holds only the ASCII digits 0-9.
bool allDigits(std::string_view s);

// The value of one hexadecimal digit (either case), or -1 for any other character.
int hexValue(char c);

// Appends "%" and the byte as two upper-case hexadecimal digits: the escape of addresses and
// of stored names.
void appendPercentHex(std::string& out, unsigned char b);

// UTF-16 code units to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string utf16ToUTF8(std::u16string_view s);

}  // namespace sw

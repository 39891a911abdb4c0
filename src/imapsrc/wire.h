// The text of the IMAP protocol as the connection writes and reads it: quoted strings, folder
// names in modified UTF-7, LIST lines, INTERNALDATE and the few pieces of response lines the
// mailbox source looks at. No I/O here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.h"

namespace sw::imapsrc {

// One selectable folder of the mailbox.
struct Folder {
    std::string Raw;    // the name as listed, quoting removed, still modified UTF-7; sent back in EXAMINE
    std::string Name;   // readable UTF-8 name, hierarchy written with "/"
    bool Skip = false;  // junk or trash
    std::string delim;  // hierarchy delimiter as listed, quoting removed; "NIL" when there is none
};

std::string quote(std::string_view s);
std::string unquote(std::string_view s);
std::string decodeUTF7(std::string_view raw);

// The words of a line, split at blanks and tabs.
std::vector<std::string_view> fields(std::string_view s);

// The UIDVALIDITY a response line reports ("... [UIDVALIDITY 583] ..."), when it holds a number.
std::optional<std::string> uidValidityIn(std::string_view line);

// The digits right after the first occurrence of word and a blank; with whole, word must not
// be the end of a longer word ("UID" but not "XUID"). Empty when there are none.
std::string_view digitsAfter(std::string_view line, std::string_view word, bool whole);

// True when s holds CR, LF or NUL, which would end or cut an IMAP command line.
bool breaksLine(std::string_view s);

// The capabilities a response line announces: an untagged "* CAPABILITY ..." line or a
// "[CAPABILITY ...]" response code, as upper-case words. Empty for lines that announce none.
std::optional<std::vector<std::string>> capabilitiesIn(std::string_view line);

// One "* LIST (flags) delim name" line as a folder; empty for other lines and for folders that
// cannot be selected.
std::optional<Folder> parseListLine(std::string_view line);

// The IMAP date-time form of INTERNALDATE ("17-Jul-1996 02:44:25 -0700"); empty when malformed.
inline std::optional<Time> parseInternalDate(std::string_view s) { return parseIMAPDateTime(s); }

}  // namespace sw::imapsrc

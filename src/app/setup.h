// The terminal setup dialogue.
#pragma once

#include <string>
#include <string_view>

#include "app/settings.h"
#include "core/error.h"

namespace sw::app {

// Fills cfg by asking on the terminal, checking every piece against the real service, and
// saves it to path. An error when the setup was not completed; the file is then unchanged.
Status setup(const std::string& path, config& cfg);

// Asks on the terminal; the answer without surrounding white space, or def when empty.
std::string ask(std::string_view prompt, std::string_view def);
// A yes/no question; an empty answer gives def.
bool yes(std::string_view question, bool def);
// Asks without echoing the typing when input is a terminal; the answer without surrounding
// white space (empty keeps the stored value; the caller decides).
std::string askSecret(std::string_view prompt, bool stored);

// The rules behind the prompts, apart so they can be checked on their own.
// The number at the start of an answer (blanks, an optional sign, digits); previous when the
// answer does not begin with one, so the question repeats.
int leadingNumber(std::string_view answer, int previous);
// A typed answer means yes: "y", "yes", "д" or "да" in any letter case.
bool yesAnswer(std::string_view answer);
// The application the dialogue signs in through: the stored one, unless it is empty or the
// window's, which give way to the terminal's (empty when the build names none).
std::string clientIDFor(std::string_view stored, std::string_view windowID, std::string_view terminalID);

}  // namespace sw::app

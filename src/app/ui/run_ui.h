// The window from start to end: listening or handing over to a window that already runs, the
// window file, the tick and the end.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

#include "app/ui/ui.h"
#include "core/error.h"

namespace sw::app {

// One tick of the window: starts due repeat copies; false once the window has been idle
// long enough (no copy, no repeat, no page asking for the state). Takes mu.
bool tick(ui& u);

// The window file in dir: the address, no line end, 0600 whatever an older file allowed.
Status writeWindowFile(const std::string& dir, std::string_view address);
std::string windowFilePath(const std::string& dir);

// Serves the window until it is quit or left idle; the process exit code. Lines go to out.
// background: started by the login item, with no browser opened, and nothing to do when a
// window already serves.
int runUI(std::ostream& out, bool background = false);
int runUI(bool background = false);

}  // namespace sw::app

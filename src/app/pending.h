// Stand-ins for the parts of the terminal program that are not built yet: the setup dialogue,
// the copy run and the window. Each one that cannot do its job says so and fails; none of
// them pretends to succeed. Replaced piece by piece as the real ones land.
#pragma once

#include <string>
#include <string_view>

#include "app/settings.h"
#include "core/error.h"

namespace sw::app {

// The setup dialogue; an error when the setup did not complete.
Status setup(const std::string& path, config& cfg);
// Asks a yes/no question on the terminal; an empty answer gives def.
bool yes(std::string_view question, bool def);

// One copy with the terminal report; true when everything went cleanly.
bool run(const config& cfg, bool dryRun, std::string_view only);

// Serves the window until it ends; the process exit code.
int runUI();

}  // namespace sw::app

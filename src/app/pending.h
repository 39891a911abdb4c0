// Stand-in for the window, which is not built yet. It says so and fails; it never pretends
// to succeed.
#pragma once

namespace sw::app {

// Serves the window until it ends; the process exit code.
int runUI();

}  // namespace sw::app

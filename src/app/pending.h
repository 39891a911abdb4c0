// Stand-ins for the parts of the terminal program that are not built yet: the settings file,
// the setup dialogue, the copy run and the window. Each one that cannot do its job says so
// and fails; none of them pretends to succeed. Replaced piece by piece as the real ones land.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"

namespace sw::app {

// The settings record; only what the entry point looks at so far.
struct config {
    struct {
        bool enabled = false;
    } mail;
    struct {
        bool enabled = false;
    } disk;
};

// What load gives: a record (possibly partly filled) and/or an error.
struct Loaded {
    std::optional<config> cfg;
    Status status;
};

// The settings path: the -config value when not empty, else ~/.stashwell.json, else
// stashwell.json in the current folder when the home folder is unknown.
std::string configPath(std::string_view flagValue);
Loaded load(const std::string& path);

// The setup dialogue; an error when the setup did not complete.
Status setup(const std::string& path, config& cfg);
// Asks a yes/no question on the terminal; an empty answer gives def.
bool yes(std::string_view question, bool def);

// One copy with the terminal report; true when everything went cleanly.
bool run(const config& cfg, bool dryRun, std::string_view only);

// Serves the window until it ends; the process exit code.
int runUI();

}  // namespace sw::app

// The program's entry: reads the command line and chooses the road (version, window or
// terminal), and fixes the exit codes of the terminal road.
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/flags.h"
#include "app/settings.h"

namespace sw::app {

struct Flags {
    std::string config{};
    bool dryRun = false;
    std::string only{};
    bool cli = false;
    bool version = false;
    bool verify = false;
    std::string autostart{};  // "on" or "off"
    bool background = false;
};

void registerFlags(FlagSet& fs, Flags& flags);

// The usage text (it replaces the parser's own list of flags).
void usage(std::ostream& out);

// What the entry point drives; the program wires the real ones, tests wire fakes.
class Roads {
public:
    virtual ~Roads() = default;
    virtual std::string configPath(std::string_view flagValue) = 0;
    virtual Loaded load(const std::string& path) = 0;
    virtual Status setup(const std::string& path, config& cfg) = 0;
    virtual bool yes(std::string_view question, bool def) = 0;
    // A copy with a new terminal report and no stop request.
    virtual bool run(const config& cfg, bool dryRun, std::string_view only) = 0;
    // A check of the copy with a new terminal report and no stop request.
    virtual bool verify(const config& cfg, bool dryRun, std::string_view only);
    virtual int runUI() = 0;
    // The window as the login item starts it: no browser, and nothing when one already serves.
    virtual int runBackground() = 0;
    // Turns the program's start at login on or off.
    virtual Status autostart(bool on);
};

// Runs the program on the arguments after its name; the process exit code. out and err are
// standard output and the error stream.
int entry(const std::vector<std::string>& args, Roads& roads, std::ostream& out, std::ostream& err);

}  // namespace sw::app

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/copy_run.h"
#include "app/entry.h"
#include "app/setup.h"
#include "app/startup.h"
#include "app/term_sink.h"
#include "app/ui/run_ui.h"

namespace {

// The program's own roads.
class programRoads final : public sw::app::Roads {
public:
    std::string configPath(std::string_view flagValue) override { return sw::app::configPath(flagValue); }
    sw::app::Loaded load(const std::string& path) override { return sw::app::load(path); }
    sw::Status setup(const std::string& path, sw::app::config& cfg) override { return sw::app::setup(path, cfg); }
    bool yes(std::string_view question, bool def) override { return sw::app::yes(question, def); }
    bool run(const sw::app::config& cfg, bool dryRun, std::string_view only) override {
        sw::app::termSink report(sw::app::stdoutIsTerminal());
        return sw::app::run(cfg, dryRun, only, report, nullptr);
    }
    // The window ends the process as soon as it ends: a copy that still runs is cut off with
    // it, and nothing of the window is torn down beside the tasks still at work.
    [[noreturn]] int runUI() override { end(sw::app::runUI()); }
    [[noreturn]] int runBackground() override { end(sw::app::runUI(true)); }

private:
    [[noreturn]] static void end(int code) {
        std::cout.flush();
        std::_Exit(code);
    }
};

}  // namespace

int main(int argc, char** argv) {
    // Start-up values are in force before the command line is read, whichever road follows.
    sw::app::initStartupValues();
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    programRoads roads;
    return sw::app::entry(args, roads, std::cout, std::cerr);
}

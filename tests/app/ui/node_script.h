// A Node script run as a child of the test, with a line protocol back to it: a line
// "@name argument" on the script's standard output is a request, answered through the handler of
// that name with one line on its standard input; every other line is kept as its log.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace sw::app::testing {

using ScriptHandlers = std::map<std::string, std::function<std::string(const std::string& argument)>>;

struct ScriptRun {
    int code = -1;    // the exit code; 128 + signal when killed
    std::string log;  // every line but the requests, which appear as "> @name argument -> answer"
};

struct ScriptOptions {
    int guardMinutes = 5;  // a hang guard kills the script then
    bool echo = false;     // also print the log's lines as they come
};

// Runs `node script` with this process's environment plus extra (NAME=value, these win).
ScriptRun runNodeScript(const std::string& script, const std::vector<std::string>& extra,
                        const ScriptHandlers& handlers, ScriptOptions opt);
inline ScriptRun runNodeScript(const std::string& script, const std::vector<std::string>& extra,
                               const ScriptHandlers& handlers) {
    return runNodeScript(script, extra, handlers, ScriptOptions{});
}

}  // namespace sw::app::testing

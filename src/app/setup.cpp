// Stand-in until the dialogue lands: setup says it is not ready and fails.
#include "app/setup.h"

#include <fmt/format.h>

#include "app/startup.h"
#include "core/text.h"

namespace sw::app {

Status setup(const std::string&, config&) { return fail("настройка в терминале ещё не готова"); }

namespace {

std::string_view trimmed(std::string_view s) {
    constexpr std::string_view blanks = " \t\r\n\v\f";
    size_t a = s.find_first_not_of(blanks);
    if (a == std::string_view::npos) return {};
    size_t b = s.find_last_not_of(blanks);
    return s.substr(a, b - a + 1);
}

}  // namespace

std::string ask(std::string_view prompt, std::string_view def) {
    if (def.empty()) fmt::print("  {}: ", prompt);
    else fmt::print("  {} [{}]: ", prompt, def);
    std::fflush(stdout);
    auto line = stdinReader().readLine();
    std::string answer = line ? std::string(trimmed(*line)) : std::string();
    return answer.empty() ? std::string(def) : answer;
}

bool yes(std::string_view question, bool def) {
    std::string answer = toLower(ask(std::string(question) + " (д/н)", def ? "д" : "н"));
    return answer == "y" || answer == "yes" || answer == "д" || answer == "да";
}

}  // namespace sw::app

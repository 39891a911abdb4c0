#include "app/pending.h"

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

bool yes(std::string_view question, bool def) {
    fmt::print("  {} (д/н) [{}]: ", question, def ? "д" : "н");
    std::fflush(stdout);
    auto line = stdinReader().readLine();
    std::string answer = line ? toLower(trimmed(*line)) : std::string();
    if (answer.empty()) return def;
    return answer == "y" || answer == "yes" || answer == "д" || answer == "да";
}

bool run(const config&, bool, std::string_view) {
    fmt::print("Копирование в этой сборке ещё не готово.\n");
    return false;
}

int runUI() {
    fmt::print(stderr, "Окно программы в этой сборке ещё не готово.\n");
    return 1;
}

}  // namespace sw::app

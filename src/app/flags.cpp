/*
 * Each registered flag holds a pointer to the caller's variable, and parsing writes straight
 * through it. parse walks the arguments with one index, which parseOne moves past whatever it
 * consumed, until a plain word, "--", a help request or a failure stops it. Names that were set go
 * into given_, so a flag left out differs from one given its default value. Register flags before
 * parsing, since an unregistered name ends the parse.
 */
#include "app/flags.h"

#include <algorithm>
#include <optional>

namespace sw::app {

namespace {

// Only these exact spellings count: "yes", "on" or "tRUE" give nullopt, which parseOne turns into
// a failure.
std::optional<bool> parseBool(std::string_view v) {
    static constexpr std::string_view yes[] = {"1", "t", "T", "true", "TRUE", "True"};
    static constexpr std::string_view no[] = {"0", "f", "F", "false", "FALSE", "False"};
    if (std::ranges::find(yes, v) != std::end(yes)) return true;
    if (std::ranges::find(no, v) != std::end(no)) return false;
    return std::nullopt;
}

ParseOutcome failure(std::string message) { return {ParseOutcome::failed, std::move(message)}; }

}  // namespace

void FlagSet::text(std::string name, std::string* target, std::string help) {
    flags_.push_back({std::move(name), std::move(help), target, nullptr});
}

void FlagSet::boolean(std::string name, bool* target, std::string help) {
    flags_.push_back({std::move(name), std::move(help), nullptr, target});
}

// The pointer leads into flags_, so registering another flag may invalidate it.
FlagSet::flagDef* FlagSet::find(std::string_view name) {
    auto it = std::ranges::find(flags_, name, &flagDef::name);
    return it == flags_.end() ? nullptr : &*it;
}

const std::string* FlagSet::help(std::string_view name) const {
    auto it = std::ranges::find(flags_, name, &flagDef::name);
    return it == flags_.end() ? nullptr : &it->help;
}

ParseOutcome FlagSet::parseOne(const std::vector<std::string>& args, size_t& i, bool& done) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') {  // a word, or a lone "-"
        done = true;
        return {};
    }
    size_t dashes = 1;
    if (arg[1] == '-') {
        dashes = 2;
        if (arg.size() == 2) {  // "--" ends the flags and is not itself an argument
            ++i;
            done = true;
            return {};
        }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return failure("неверная запись флага: " + arg);
    ++i;

    std::optional<std::string_view> value;
    // Splits at the first "=" only: "-config=a=b" gives name "config" and value "a=b".
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
        value = name.substr(eq + 1);
        name = name.substr(0, eq);
    }
    flagDef* flag = find(name);
    if (flag == nullptr) {
        if (name == "help" || name == "h") return {ParseOutcome::help, {}};
        return failure(std::string("флаг не определён: -").append(name));
    }
    if (flag->boolean != nullptr) {
        // a switch never takes the next argument as its value
        bool on = true;
        if (value) {
            auto parsed = parseBool(*value);
            if (!parsed) return failure("неверное значение «" + std::string(*value) + "» флага -" + flag->name);
            on = *parsed;
        }
        *flag->boolean = on;
    } else {
        if (!value) {
            if (i >= args.size()) return failure("флагу нужно значение: -" + flag->name);
            // The next argument is taken even when it starts with a dash: "-only -verify" stores
            // "-verify" in only.
            value = args[i++];
        }
        *flag->text = std::string(*value);
    }
    // A repeated flag overwrites its target but counts once here.
    given_.insert(flag->name);
    return {};
}

ParseOutcome FlagSet::parse(const std::vector<std::string>& args) {
    size_t i = 0;
    bool done = false;
    while (i < args.size() && !done) {
        ParseOutcome r = parseOne(args, i, done);
        // Targets written by earlier flags keep their new values, and positional_ is not updated.
        if (r.kind != ParseOutcome::ok) return r;
    }
    positional_.assign(args.begin() + static_cast<ptrdiff_t>(i), args.end());
    return {};
}

}  // namespace sw::app

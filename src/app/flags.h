// A small command-line flag parser in the single-dash style: "-name", "--name", "-name=value",
// "-name value" for text flags, "-name" or "-name=false" for switches; "--" ends the flags,
// and the first argument that is not a flag ends them too.
#pragma once

#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sw::app {

struct ParseOutcome {
    enum Kind { ok, help, failed };
    Kind kind = ok;
    std::string message;  // for failed: one line naming the flag, in the user's language
};

class FlagSet {
public:
    // target must outlive the set; it keeps its value unless the flag is given.
    void text(std::string name, std::string* target, std::string help);
    void boolean(std::string name, bool* target, std::string help);

    // Parses the arguments after the program name. "-h" and "-help" (when no flag of that
    // name exists) ask for help.
    ParseOutcome parse(const std::vector<std::string>& args);

    bool given(std::string_view name) const { return given_.contains(std::string(name)); }
    size_t givenCount() const { return given_.size(); }
    // The first argument that is not a flag and all after it.
    const std::vector<std::string>& positional() const { return positional_; }
    // The help text registered with a flag; null for an unknown name.
    const std::string* help(std::string_view name) const;

private:
    struct flagDef {
        std::string name;
        std::string help;
        std::string* text = nullptr;
        bool* boolean = nullptr;
    };
    flagDef* find(std::string_view name);
    ParseOutcome parseOne(const std::vector<std::string>& args, size_t& i, bool& done);

    std::vector<flagDef> flags_;
    std::set<std::string> given_;
    std::vector<std::string> positional_;
};

}  // namespace sw::app

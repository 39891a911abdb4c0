// Header fields: an ordered list, names compared without regard to ASCII case.
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/ascii.h"
#include "net/http.h"

namespace sw::net {

// Keeps fields in a list in the order they were added, so one name may occur several times.
// Lookups scan from the front with equalFold.
void Headers::add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }

void Headers::set(std::string name, std::string value) {
    // Removes every field of that name, in any case, so the new one is the only one and stands at
    // the end.
    del(name);
    add(std::move(name), std::move(value));
}

void Headers::del(std::string_view name) {
    std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

bool Headers::has(std::string_view name) const {
    return std::any_of(fields_.begin(), fields_.end(), [&](const auto& f) { return equalFold(f.first, name); });
}

// The first match wins. A missing field and an empty value both give an empty string; has tells
// them apart.
std::string Headers::get(std::string_view name) const {
    for (const auto& f : fields_)
        if (equalFold(f.first, name)) return f.second;
    return {};
}

std::vector<std::string> Headers::values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& f : fields_)
        if (equalFold(f.first, name)) out.push_back(f.second);
    return out;
}

}  // namespace sw::net

// The window's page files, built into the program from src/app/ui/web.
#pragma once

#include <optional>
#include <string_view>

namespace sw::app {

// The page stored under name ("web/index.html", "web/oauth.html", "web/closed.html"); none for
// any other name.
std::optional<std::string_view> page(std::string_view name);

}  // namespace sw::app

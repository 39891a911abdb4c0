// Sizes and spans of time as the user reads them, shared by the terminal report, the setup
// dialogue and the window.
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"

namespace sw::app {

// A byte count as short text: "0 Б", "1 КБ", "1.0 МБ", "1.0 ГБ".
std::string human(int64_t n);
// A span of time as short text: "90 с", "2 мин", "1.5 ч".
std::string left(Duration d);

}  // namespace sw::app

// Where a destination keeps the copies that changed objects replaced: beside mail/ and disk/,
// a folder of earlier copies, in it a folder per run named by the run's time, and below that
// each earlier copy under its own key. Outside every prefix a copy run lists, so never part of
// the copy itself.
#pragma once

#include <string>
#include <string_view>

#include "core/time.h"

namespace sw::mirror {

inline constexpr std::string_view earlierFolder = "Прежние версии";

// The run's folder: its local time in a form Finder sorts and that exFAT and FAT32 can name
// (no ":"), "2027-01-04 10-30-05".
std::string earlierStamp(Time runTime);

// Where the run at runTime keeps its earlier copy of key: "Прежние версии/<stamp>/<key>".
std::string earlierKey(std::string_view key, Time runTime);

}  // namespace sw::mirror

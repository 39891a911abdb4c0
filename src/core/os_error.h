// System call failures as finished Russian sentences: one table of what each errno means, for
// files and network alike.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace sw {

// What errnum means, for example "на диске нет места"; an errno without a text of its own gives
// "системная ошибка 5 (Input/output error)".
std::string errnoText(int errnum);

// The failure errnum of an operation on path, for example "/Volumes/Диск/a: на диске нет места".
// No room, no right and a read-only file system are also of errWriteRefused's kind.
Error osError(std::string_view path, int errnum);

// The same with the current errno.
Error lastOSError(std::string_view path);

}  // namespace sw

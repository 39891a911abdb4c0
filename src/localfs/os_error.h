// System call failures as finished Russian sentences: the path first, then what went wrong.
#pragma once

#include <string_view>

#include "core/error.h"

namespace sw::localfs {

// The failure errnum of an operation on path, for example "/Volumes/Диск/a: на диске нет места".
Error osError(std::string_view path, int errnum);

// The same with the current errno.
Error lastOSError(std::string_view path);

}  // namespace sw::localfs

// How one key part becomes one file name and back. Every part can be stored on common file
// systems, including ones that forbid some characters and device names, and "%" is always
// escaped so that no part ever encodes to a temporary file's name ("%tmp-...").
#pragma once

#include <string>
#include <string_view>

namespace sw::localfs {

// One key part (no "/") to one file name. The empty part becomes "%00".
std::string EncodeName(std::string_view part);

// One file name back to its key part; the exact inverse of EncodeName.
std::string DecodeName(std::string_view name);

}  // namespace sw::localfs

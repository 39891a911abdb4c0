// Small JSON decoding helpers of the Disk REST source. A missing or null field reads as its
// empty value; a field of the wrong type is a decoding error.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/time.h"

namespace sw::yadisk::restjson {

using json = nlohmann::json;

struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Parses a whole body; throws DecodeError.
json parse(std::string_view body);

const json* field(const json& obj, std::string_view name);  // null when absent or JSON null
std::string text(const json& obj, std::string_view name);
int64_t integer(const json& obj, std::string_view name);
Time timeField(const json& obj, std::string_view name);
// An array field; null when absent or null.
const json* array(const json& obj, std::string_view name);

// The 64 lowercase hexadecimal digits of the first "_<digits>_" inside a photo-slice item id,
// or empty.
std::string_view itemHash(std::string_view id);

// Each photo of a photo-slice reply (clusters.items[].items[]), as its path is given
// ("photounlim:...") and the hash of its item id, read from the text as it goes: a slice of a
// million photos is never held as a document. Photos outside the unlimited area or without a
// hash in their id are left out. Throws DecodeError (also after some photos were handed over).
void slicePhotos(std::string_view body, const std::function<void(std::string_view path, std::string_view hash)>& each);

// The user-facing error for a body that did not decode.
Error decodeError(const std::exception& e);

}  // namespace sw::yadisk::restjson

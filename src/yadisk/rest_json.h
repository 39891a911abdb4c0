// Small JSON decoding helpers of the Disk REST source. A missing or null field reads as its
// empty value; a field of the wrong type is a decoding error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>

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

// The user-facing error for a body that did not decode.
Error decodeError(const std::exception& e);

}  // namespace sw::yadisk::restjson

// Small JSON decoding helpers of the Disk REST source. A missing or null field reads as its
// empty value; a field of the wrong type is a decoding error.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <regex>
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

// "_<64 lowercase hex digits>_" inside a photo-slice item id; the digits are captured.
const std::regex& itemIDPattern();

// One photo of the unlimited area named in a photo slice.
struct SlicePhoto {
    std::string path;  // as the API gives it: "photounlim:..."
    std::string hash;  // the 64 hex digits of its item id
};
// The photos of a photo-slice reply (clusters.items[].items[]); photos outside the unlimited
// area or without a hash in their id are left out. Throws DecodeError.
std::vector<SlicePhoto> slicePhotos(const json& slice);

// The user-facing error for a body that did not decode.
Error decodeError(const std::exception& e);

}  // namespace sw::yadisk::restjson

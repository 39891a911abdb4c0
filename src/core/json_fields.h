// Reading one field of a decoded JSON object (nlohmann::json or ordered_json), with the rule
// every decoder of the program keeps: a missing field and a JSON null are both absent, and a
// value of another type is told apart from both, so that each caller reports it in its own
// words (a list of keys, a refused request, an error, an exception at the edge).
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace sw::jsonfield {

// What reading a field found. out is written only on read.
enum class got { absent, read, wrongType, outOfRange };

// The value under key; nullptr when it is missing or null, or when obj is not an object.
template <class Json>
const Json* find(const Json& obj, std::string_view key) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

template <class Json>
got text(const Json& obj, std::string_view key, std::string& out) {
    const Json* v = find(obj, key);
    if (v == nullptr) return got::absent;
    if (!v->is_string()) return got::wrongType;
    out = v->template get<std::string>();
    return got::read;
}

template <class Json>
got flag(const Json& obj, std::string_view key, bool& out) {
    const Json* v = find(obj, key);
    if (v == nullptr) return got::absent;
    if (!v->is_boolean()) return got::wrongType;
    out = v->template get<bool>();
    return got::read;
}

// A whole number; one with a fraction or an exponent is the wrong type, one beyond int64_t
// out of range.
template <class Json>
got integer(const Json& obj, std::string_view key, int64_t& out) {
    const Json* v = find(obj, key);
    if (v == nullptr) return got::absent;
    if (!v->is_number_integer()) return got::wrongType;
    if (v->is_number_unsigned() &&
        v->template get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return got::outOfRange;
    out = v->template get<int64_t>();
    return got::read;
}

// A nested object or an array: the value itself is handed out.
template <class Json>
got object(const Json& obj, std::string_view key, const Json*& out) {
    const Json* v = find(obj, key);
    if (v == nullptr) return got::absent;
    if (!v->is_object()) return got::wrongType;
    out = v;
    return got::read;
}

template <class Json>
got array(const Json& obj, std::string_view key, const Json*& out) {
    const Json* v = find(obj, key);
    if (v == nullptr) return got::absent;
    if (!v->is_array()) return got::wrongType;
    out = v;
    return got::read;
}

}  // namespace sw::jsonfield

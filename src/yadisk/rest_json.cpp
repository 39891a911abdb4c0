#include "yadisk/rest_json.h"

#include <fmt/format.h>

#include <cmath>

#include "core/json_fields.h"

namespace sw::yadisk::restjson {

json parse(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::parse_error& e) {
        throw DecodeError(fmt::format("ответ не разобран: неверный JSON (байт {})", e.byte));
    }
}

namespace {

// A reply's value where an object is expected: an object, or null, which has no fields.
void needObject(const json& obj) {
    if (!obj.is_object() && !obj.is_null()) throw DecodeError("ответ не разобран: ожидался объект JSON");
}

}  // namespace

const json* field(const json& obj, std::string_view name) {
    needObject(obj);
    return jsonfield::find(obj, name);
}

std::string text(const json& obj, std::string_view name) {
    needObject(obj);
    std::string out;
    if (jsonfield::text(obj, name, out) == jsonfield::got::wrongType)
        throw DecodeError(fmt::format("ответ не разобран: поле {} не текст", name));
    return out;
}

int64_t integer(const json& obj, std::string_view name) {
    needObject(obj);
    int64_t out = 0;
    switch (jsonfield::integer(obj, name, out)) {
        case jsonfield::got::wrongType:
            throw DecodeError(fmt::format("ответ не разобран: поле {} не целое число", name));
        case jsonfield::got::outOfRange:
            throw DecodeError(fmt::format("ответ не разобран: поле {} вне допустимых значений", name));
        case jsonfield::got::absent:
        case jsonfield::got::read:
            break;
    }
    return out;
}

Time timeField(const json& obj, std::string_view name) {
    needObject(obj);
    std::string s;
    switch (jsonfield::text(obj, name, s)) {
        case jsonfield::got::absent:
            return Time{};
        case jsonfield::got::read:
            if (auto t = parseRFC3339(s)) return *t;
            break;
        case jsonfield::got::wrongType:
        case jsonfield::got::outOfRange:
            break;
    }
    throw DecodeError(fmt::format("ответ не разобран: поле {} не время", name));
}

const json* array(const json& obj, std::string_view name) {
    needObject(obj);
    const json* v = nullptr;
    if (jsonfield::array(obj, name, v) == jsonfield::got::wrongType)
        throw DecodeError(fmt::format("ответ не разобран: поле {} не массив", name));
    return v;
}

const std::regex& itemIDPattern() {
    static const std::regex re("_([0-9a-f]{64})_");
    return re;
}

std::vector<SlicePhoto> slicePhotos(const json& slice) {
    std::vector<SlicePhoto> out;
    const json* clusters = field(slice, "clusters");
    const json* list = clusters ? array(*clusters, "items") : nullptr;
    if (!list) return out;
    for (const auto& cluster : *list) {
        const json* photos = array(cluster, "items");
        if (!photos) continue;
        for (const auto& photo : *photos) {
            std::string id = text(photo, "item_id");
            std::string path = text(photo, "path");
            std::smatch m;
            if (!std::regex_search(id, m, itemIDPattern())) continue;
            if (!path.starts_with("photounlim:")) continue;
            out.push_back({std::move(path), m[1].str()});
        }
    }
    return out;
}

Error decodeError(const std::exception& e) {
    // Library messages are English and technical; only our own are shown as they are.
    if (dynamic_cast<const DecodeError*>(&e)) return Error(e.what());
    return Error("ответ не разобран: неверный JSON");
}

}  // namespace sw::yadisk::restjson

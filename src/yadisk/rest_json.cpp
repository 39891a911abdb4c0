#include "yadisk/rest_json.h"

#include <fmt/format.h>

#include <cmath>

namespace sw::yadisk::restjson {

json parse(std::string_view body) {
    try {
        return json::parse(body);
    } catch (const json::parse_error& e) {
        throw DecodeError(fmt::format("ответ не разобран: неверный JSON (байт {})", e.byte));
    }
}

const json* field(const json& obj, std::string_view name) {
    if (!obj.is_object()) {
        if (obj.is_null()) return nullptr;
        throw DecodeError("ответ не разобран: ожидался объект JSON");
    }
    auto it = obj.find(name);
    if (it == obj.end() || it->is_null()) return nullptr;
    return &*it;
}

std::string text(const json& obj, std::string_view name) {
    const json* v = field(obj, name);
    if (!v) return {};
    if (!v->is_string()) throw DecodeError(fmt::format("ответ не разобран: поле {} не текст", name));
    return v->get<std::string>();
}

int64_t integer(const json& obj, std::string_view name) {
    const json* v = field(obj, name);
    if (!v) return 0;
    if (v->is_number_integer()) {
        if (v->is_number_unsigned() && v->get<uint64_t>() > uint64_t(INT64_MAX))
            throw DecodeError(fmt::format("ответ не разобран: поле {} вне допустимых значений", name));
        return v->get<int64_t>();
    }
    throw DecodeError(fmt::format("ответ не разобран: поле {} не целое число", name));
}

Time timeField(const json& obj, std::string_view name) {
    std::string s;
    {
        const json* v = field(obj, name);
        if (!v) return Time{};
        if (!v->is_string()) throw DecodeError(fmt::format("ответ не разобран: поле {} не время", name));
        s = v->get<std::string>();
    }
    auto t = parseRFC3339(s);
    if (!t) throw DecodeError(fmt::format("ответ не разобран: поле {} не время", name));
    return *t;
}

const json* array(const json& obj, std::string_view name) {
    const json* v = field(obj, name);
    if (!v) return nullptr;
    if (!v->is_array()) throw DecodeError(fmt::format("ответ не разобран: поле {} не массив", name));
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

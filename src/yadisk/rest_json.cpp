/*
 * Decodes reply bodies in two ways. A body parsed whole becomes a document whose fields are read
 * one at a time by the typed readers. A photo slice goes through an event reader that keeps a
 * stack of the open objects and arrays, and hands a photo to the callback once its object closes.
 * Both ways signal bad input by throwing DecodeError with a message fit for the user, and
 * decodeError turns a caught exception into the Error to return. No state outlives a call.
 */
#include "yadisk/rest_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <optional>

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
    // An array, string or number in place of the object has already thrown, so a null result means
    // an absent or null field and not a reply of the wrong shape.
    return jsonfield::find(obj, name);
}

std::string text(const json& obj, std::string_view name) {
    needObject(obj);
    std::string out;
    // An absent field is no error and leaves out empty, so a caller cannot tell it from a field
    // holding "".
    if (jsonfield::text(obj, name, out) == jsonfield::got::wrongType)
        throw DecodeError(fmt::format("ответ не разобран: поле {} не текст", name));
    return out;
}

int64_t integer(const json& obj, std::string_view name) {
    needObject(obj);
    int64_t out = 0;
    // The switch names each outcome, so that a number too large for int64_t gets its own message
    // instead of being cut short. An absent field gives 0, the same as a real 0.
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
            // Text that is there but is no RFC 3339 time goes on to the throw below, like a field
            // of the wrong type; only an absent field gives the empty Time.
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

// The result is a view into id, so it is valid only as long as the caller's text.
std::string_view itemHash(std::string_view id) {
    constexpr size_t digits = 64;
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
    // The bound makes sure that the closing '_' can be read. With the opening '_' at 3, the digits
    // take 4 to 67 and the closing one sits at 68, so id needs at least 69 characters. After a
    // miss the search goes on from the very next '_', because the one that ended a short run may
    // open the right one: in "a_b_<64 digits>_" the match starts at the second.
    for (size_t at = id.find('_'); at != std::string_view::npos && at + digits + 1 < id.size();
         at = id.find('_', at + 1)) {
        std::string_view d = id.substr(at + 1, digits);
        // Uppercase digits do not match, nor does a run longer than 64, whose 65th character is
        // not '_'.
        if (id[at + 1 + digits] == '_' && std::all_of(d.begin(), d.end(), hex)) return d;
    }
    return {};
}

namespace {

// The photo slice read as events. Where a value sits decides what it must be: the fields on the
// way to a photo must be objects, arrays or null, a photo's item_id and path text or null;
// everything else is skipped whatever it holds.
class sliceReader final : public nlohmann::json_sax<json> {
public:
    using each_t = std::function<void(std::string_view, std::string_view)>;
    // Only a reference to the callback is kept, so it must outlive the reader.
    explicit sliceReader(const each_t& each) : each_(each) {}

    bool null() override { return value(kind::null); }
    bool boolean(bool) override { return value(kind::other); }
    bool number_integer(number_integer_t) override { return value(kind::other); }
    bool number_unsigned(number_unsigned_t) override { return value(kind::other); }
    bool number_float(number_float_t, const string_t&) override { return value(kind::other); }
    bool binary(binary_t&) override { return value(kind::other); }
    bool string(string_t& s) override {
        // The test looks at the innermost open value, so a "path" inside some nested object of a
        // photo meets a skipped frame and does not overwrite the photo's own.
        if (!stack_.empty() && stack_.back().what == role::photo) {
            if (key_ == "item_id") stack_.back().id = std::move(s);
            if (key_ == "path") stack_.back().path = std::move(s);
        }
        return value(kind::text);
    }
    bool start_object(std::size_t) override { return open(kind::object); }
    bool start_array(std::size_t) override { return open(kind::array); }
    bool key(string_t& k) override {
        // The key is not restored when a nested object closes. It need not be: inside an object a
        // new key comes before the next value, and for array elements the place is decided without
        // it.
        key_ = std::move(k);
        // Without the clearing, "path":"a" followed by "path":null would keep "a", since a null
        // stores nothing.
        if (!stack_.empty() && stack_.back().what == role::photo) {
            // A field given twice counts as its last.
            if (key_ == "item_id") stack_.back().id.clear();
            if (key_ == "path") stack_.back().path.clear();
        }
        return true;
    }
    bool end_object() override { return close(); }
    bool end_array() override { return close(); }
    // Throwing is what reports the failure: slicePhotos ignores the result of the parse.
    bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) override {
        throw DecodeError(fmt::format("ответ не разобран: неверный JSON (байт {})", position));
    }

private:
    enum class kind { null, object, array, text, other };
    // root {clusters {items [cluster {items [photo {item_id, path}]}]}}
    enum class role { root, clusters, clusterList, cluster, photoList, photo, skipped };
    struct frame {
        role what;
        std::string id, path;  // of a photo
    };

    // What a value in the current place is to be, and whether kind k may be there; a place
    // that is not on the way to a photo is skipped.
    std::optional<role> place(kind k) const {
        // An empty stack means that this is the outermost value. A body of just null is accepted
        // and yields no photos.
        if (stack_.empty()) {
            if (k != kind::object && k != kind::null) throw DecodeError("ответ не разобран: ожидался объект JSON");
            return role::root;
        }
        // Null passes for either kind, but opens no frame, so it reads as an empty branch.
        auto need = [&](kind want, role r, std::string_view name) -> std::optional<role> {
            if (k == want || k == kind::null) return r;
            throw DecodeError(
                fmt::format("ответ не разобран: поле {} не {}", name, want == kind::array ? "массив" : "объект"));
        };
        // Both the clusters object and each cluster call their array "items"; the role of the open
        // frame tells the two levels apart.
        switch (stack_.back().what) {
            case role::root:
                if (key_ == "clusters") return need(kind::object, role::clusters, "clusters");
                break;
            case role::clusters:
                if (key_ == "items") return need(kind::array, role::clusterList, "items");
                break;
            case role::clusterList:
                return need(kind::object, role::cluster, "items");
            case role::cluster:
                if (key_ == "items") return need(kind::array, role::photoList, "items");
                break;
            case role::photoList:
                return need(kind::object, role::photo, "items");
            case role::photo:
                if ((key_ == "item_id" || key_ == "path") && k != kind::text && k != kind::null)
                    throw DecodeError(fmt::format("ответ не разобран: поле {} не текст", key_));
                break;
            case role::skipped:
                break;
        }
        return std::nullopt;
    }

    bool value(kind k) {
        (void)place(k);
        // True keeps the parser going; a value that may not be here has already left by exception.
        return true;
    }
    bool open(kind k) {
        auto r = place(k);
        // Skipped values get a frame too, so that each close pops its own. Whatever lies inside a
        // skipped frame is skipped as well, so an "items" deep in an unrelated field is not taken
        // for photos.
        stack_.push_back({r.value_or(role::skipped), {}, {}});
        return true;
    }
    bool close() {
        // A photo is handed over at its end because item_id and path may come in either order.
        // Both views point into the frame popped below, so a callback that keeps them must copy.
        if (stack_.back().what == role::photo) {
            const frame& f = stack_.back();
            std::string_view hash = itemHash(f.id);
            if (!hash.empty() && f.path.starts_with("photounlim:")) each_(f.path, hash);
        }
        stack_.pop_back();
        return true;
    }

    const each_t& each_;
    // As deep as the current nesting, however many photos the slice has.
    std::vector<frame> stack_;
    std::string key_;
};

}  // namespace

void slicePhotos(std::string_view body, const std::function<void(std::string_view path, std::string_view hash)>& each) {
    sliceReader reader(each);
    json::sax_parse(body, &reader);
}

Error decodeError(const std::exception& e) {
    // Library messages are English and technical; only our own are shown as they are.
    if (dynamic_cast<const DecodeError*>(&e)) return Error(e.what());
    // Other exceptions, such as those of the JSON library, get this general text and lose their
    // details.
    return Error("ответ не разобран: неверный JSON");
}

}  // namespace sw::yadisk::restjson

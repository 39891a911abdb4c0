#include "app/ui/reply.h"

#include <string>

namespace sw::app::web {

namespace {

constexpr const char* jsonType = "application/json; charset=utf-8";

// Text that is not UTF-8 (a folder name from an old disk, say) is replaced rather than
// failing the whole reply.
std::string encode(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

}  // namespace

void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value) {
    res.status = 200;
    res.set_content(encode(value), jsonType);
}

void fail(httplib::Response& res, const Error& err) {
    nlohmann::ordered_json body = nlohmann::ordered_json::object();
    body["error"] = err.message();
    res.status = 400;
    res.set_content(encode(body), jsonType);
}

void refuse(httplib::Response& res, int status, std::string_view message) {
    res.status = status;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

void admitted(httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Referrer-Policy", "no-referrer");
}

}  // namespace sw::app::web

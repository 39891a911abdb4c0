// The window server's replies: JSON answers, JSON errors and plain-text refusals.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>
#include <string_view>

#include "core/error.h"

namespace sw::app::web {

// 200, "application/json; charset=utf-8", the value and a line feed.
void writeJSON(httplib::Response& res, const nlohmann::ordered_json& value);

// 400 with the same content type: {"error": message} and a line feed.
void fail(httplib::Response& res, const Error& err);

// A refusal of the guard or the page handler: the status, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff" and the message with a line feed.
void refuse(httplib::Response& res, int status, std::string_view message);

// The three headers of every admitted request: no caching, no framing, no referrer.
void admitted(httplib::Response& res);

}  // namespace sw::app::web

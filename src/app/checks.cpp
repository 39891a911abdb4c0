#include "app/checks.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <string>

#include "app/services.h"
#include "core/json_fields.h"
#include "localfs/dir.h"
#include "net/http.h"

namespace sw::app {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view checkKey = "_stashwell-check";
constexpr std::string_view checkContent = "проверка доступа";

// The login-information answer is tiny; anything longer is not read.
constexpr size_t loginInfoLimit = 65536;

// Closes a response body when the scope ends, whichever way it ends.
struct BodyCloser {
    net::Body* body;
    ~BodyCloser() {
        if (body != nullptr) (void)body->close();
    }
};

// A text field of the answer; absent and null are empty.
Result<std::string> textField(const nlohmann::json& j, const char* name) {
    std::string out;
    if (jsonfield::text(j, name, out) == jsonfield::got::wrongType)
        return fail(errorf("ответ Яндекса о логине не читается: поле {} — не текст", name));
    return out;
}

}  // namespace

Status checkBucket(s3::Provider& p) {
    if (auto s = p.Put(checkKey, checkContent); !s) return s;
    if (auto got = p.Get(checkKey); !got) return fail(got.error());
    return p.Delete(checkKey);
}

std::pair<std::string, Status> checkFolder(const std::string& path) {
    auto dir = localfs::New(path);
    if (!dir) return {std::string(), fail(dir.error())};
    Status checked = dir->Check();
    return {dir->Root, std::move(checked)};
}

Result<std::string> yandexEmail(std::string_view token) {
    // A transport of its own: the check is rare, and certificates are then read at the time of
    // the check (SSL_CERT_FILE included), not once per process.
    auto transport = net::Transport::make(
        {.connectTimeout = 10s, .tlsHandshakeTimeout = 10s, .responseHeaderTimeout = 30s, .maxIdlePerHost = 1});
    net::Client client(transport, {.timeout = 30s});
    net::Request req{.method = "GET", .url = loginInfoAddress() + "?format=json"};
    req.headers.set("Authorization", "OAuth " + std::string(token));
    auto resp = client.send(std::move(req));
    if (!resp) return fail(resp.error());
    BodyCloser closer{resp->body.get()};
    if (resp->status != 200) return fail(errorf("Яндекс не принял токен (код {})", resp->status));

    std::string body;
    if (auto s = readUpTo(*resp->body, loginInfoLimit, body); !s) return fail(s.error());
    auto j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_discarded()) return fail(Error("ответ Яндекса о логине не читается: это не JSON"));
    if (!j.is_object() && !j.is_null()) return fail(Error("ответ Яндекса о логине не читается: это не объект JSON"));
    std::string email, login;
    if (j.is_object()) {
        auto e = textField(j, "default_email");
        if (!e) return fail(e.error());
        auto l = textField(j, "login");
        if (!l) return fail(l.error());
        email = std::move(*e);
        login = std::move(*l);
    }
    if (!email.empty()) return email;
    if (!login.empty()) {
        if (login.find('@') != std::string::npos) return login;
        return login + "@" + std::string(yandexMailDomain);
    }
    return fail(Error("Яндекс не сообщил логин"));
}

}  // namespace sw::app

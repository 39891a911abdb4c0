#include "app/checks.h"

#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "app/services.h"
#include "core/json_fields.h"
#include "core/text.h"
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
struct bodyCloser {
    net::Body* body;
    ~bodyCloser() {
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

namespace {

// The text of an element of an S3 error document, empty when it has none.
std::string_view errorField(std::string_view answer, std::string_view name) {
    const std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
    const size_t from = answer.find(open);
    if (from == std::string_view::npos) return {};
    const size_t start = from + open.size();
    const size_t end = answer.find(close, start);
    return end == std::string_view::npos ? std::string_view() : answer.substr(start, end - start);
}

// A refusal that means the key may not delete, as a policy without s3:DeleteObject or an
// Object Lock gives it, rather than a bucket that does not work.
bool deleteForbidden(int status, std::string_view answer) {
    const std::string_view code = errorField(answer, "Code");
    if (status == 403 && code == "AccessDenied") return true;
    if (code == "ObjectLocked") return true;
    const std::string message = toLower(errorField(answer, "Message"));
    return (status == 400 || status == 403 || status == 409) &&
           (message.find("object lock") != std::string::npos || message.find("worm") != std::string::npos ||
            message.find("retention") != std::string::npos || message.find("legal hold") != std::string::npos);
}

}  // namespace

Result<std::vector<std::string>> checkBucket(s3::Provider& p) {
    if (auto s = p.Put(checkKey, checkContent); !s) return fail(s.error());
    if (auto got = p.Get(checkKey); !got) return fail(got.error());
    std::vector<std::string> notes;
    auto resp = p.Do("DELETE", checkKey, {}, {});
    if (!resp) return fail(resp.error());
    std::string answer;
    (void)readUpTo(*resp->body, 4096, answer);
    (void)resp->body->close();
    if (resp->status != 200 && resp->status != 204) {
        if (!deleteForbidden(resp->status, answer))
            return fail(errorf("{}: удаление {}: {} {}", p.Name, checkKey, resp->status, answer.substr(0, 200)));
        notes.push_back(fmt::format(
            "Ключ не может удалять из бакета — так копию не сотрёт ничто на этом компьютере. Пробный файл {} "
            "остался в бакете.",
            checkKey));
    }
    if (p.Versioned())
        notes.emplace_back("В бакете включено версионирование: прежние версии изменённых файлов хранит сам бакет.");
    return notes;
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
    bodyCloser closer{resp->body.get()};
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

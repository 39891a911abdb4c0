/*
 * Resolves each service address from its own environment variable through one shared rule, reading
 * the environment again on every call.
 */
#include "app/services.h"

#include <cstdlib>
#include <string>

#include "core/text.h"

namespace sw::app {

std::string serviceAddress(const char* envValue, std::string_view builtIn) {
    std::string s = envValue != nullptr && *envValue != '\0' ? std::string(envValue) : std::string(builtIn);
    while (!s.empty() && s.back() == '/') s.pop_back();
    return s;
}

std::string imapAddress() {
    std::string s = serviceAddress(std::getenv("STASHWELL_IMAP"), "imap.yandex.ru:993");
    constexpr std::string_view scheme = "imaps://";
    if (s.starts_with(scheme)) s.erase(0, scheme.size());
    return s;
}

std::string diskAPIBase() { return serviceAddress(std::getenv("STASHWELL_DISK_API"), "https://cloud-api.yandex.net"); }

std::string webdavBase() { return serviceAddress(std::getenv("STASHWELL_WEBDAV"), "https://webdav.yandex.ru"); }

std::string oauthBase() { return serviceAddress(std::getenv("STASHWELL_OAUTH"), "https://oauth.yandex.ru"); }

std::string loginInfoAddress() {
    return serviceAddress(std::getenv("STASHWELL_LOGIN_INFO"), "https://login.yandex.ru/info");
}

Duration idleLimitFrom(const char* env, Duration limit) {
    // Checked before std::stol, which throws on overflow; nine digits fit even a 32-bit long.
    if (env == nullptr || !allDigits(env) || std::string_view(env).size() > 9) return limit;
    const Duration asked = std::chrono::milliseconds(std::stol(env));
    // With a limit of 60 s, 100 and 60000 are taken, while 99 and 60001 leave the limit.
    return asked >= std::chrono::milliseconds(100) && asked <= limit ? asked : limit;
}

}  // namespace sw::app

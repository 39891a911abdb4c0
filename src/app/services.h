// The addresses of the outside services the program talks to, in one place. Each Yandex
// address has an environment override (full address with its scheme), so a user or a test can
// point the program elsewhere; an unset or empty variable means the built-in value.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/time.h"

namespace sw::app {

// IMAP server as host:port, used when mail.host is empty. STASHWELL_IMAP, written as
// "imaps://host:port" or plain "host:port".
std::string imapAddress();
// Disk REST API base: scheme and host, no trailing slash. STASHWELL_DISK_API.
std::string diskAPIBase();
// Disk WebDAV base: scheme and host, no trailing slash. STASHWELL_WEBDAV.
std::string webdavBase();
// OAuth service base; "/authorize" is appended for sign-in. STASHWELL_OAUTH.
std::string oauthBase();
// The full login-information address; "?format=json" is appended. STASHWELL_LOGIN_INFO.
std::string loginInfoAddress();
// Yandex's own mail domain, for logins given without one.
inline constexpr std::string_view yandexMailDomain = "yandex.ru";

// The rule shared by every override: the variable's value when set and not empty, else the
// built-in value, in both cases without a trailing "/".
std::string serviceAddress(const char* envValue, std::string_view builtIn);

// A shorter time limit a test asks for through an environment variable (whole milliseconds,
// given as env; null when unset): a value from 100 up to limit replaces limit; anything else
// leaves it. It can only bring a limit forward. STASHWELL_TEST_IDLE_MS: the end of a window
// left unwatched; STASHWELL_TEST_STALL_MS: how long a WebDAV reply may go without data.
Duration idleLimitFrom(const char* env, Duration limit);

// A bucket service offered by the setup when no S3 address is set yet.
struct bucketPreset {
    std::string_view name;
    std::string_view endpoint;
    std::string_view region;
    std::string_view addressing;
};

inline constexpr std::array<bucketPreset, 5> bucketPresets{{
    {"VK Cloud — рекомендуем: регистрация проще и быстрее", "hb.ru-msk.vkcs.cloud", "ru-msk", "path"},
    {"Selectel", "", "", "path"},
    {"K2 Cloud", "s3.k2.cloud", "ru-msk", "vhost"},
    {"Yandex Cloud", "storage.yandexcloud.net", "ru-central1", "path"},
    {"другое S3-хранилище", "", "", "path"},
}};

}  // namespace sw::app

/*
 * Checks that each service address falls back to a built-in default and that overrides, passed
 * directly or through environment variables, replace it in normalised form.
 */
#include "app/services.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace sw::app {
namespace {

TEST(ServicesTest, OverridesReplaceTheBuiltInAddresses) {
    // The default is trimmed too, not just an override.
    EXPECT_EQ(serviceAddress(nullptr, "https://a.example/"), "https://a.example");
    EXPECT_EQ(serviceAddress("", "https://a.example"), "https://a.example");
    // Every trailing slash goes, not only one.
    EXPECT_EQ(serviceAddress("https://127.0.0.1:8443//", "https://a.example"), "https://127.0.0.1:8443");

    ::unsetenv("STASHWELL_IMAP");
    EXPECT_EQ(imapAddress(), "imap.yandex.ru:993");
    ::setenv("STASHWELL_IMAP", "imaps://127.0.0.1:9993", 1);
    // The scheme is dropped, leaving host:port.
    EXPECT_EQ(imapAddress(), "127.0.0.1:9993");
    ::setenv("STASHWELL_IMAP", "[::1]:9993", 1);
    EXPECT_EQ(imapAddress(), "[::1]:9993");
    ::unsetenv("STASHWELL_IMAP");

    ::setenv("STASHWELL_DISK_API", "https://127.0.0.1:1/", 1);
    EXPECT_EQ(diskAPIBase(), "https://127.0.0.1:1");
    ::unsetenv("STASHWELL_DISK_API");
    // Unsetting takes effect at once, so the earlier override was not cached.
    EXPECT_EQ(diskAPIBase(), "https://cloud-api.yandex.net");
    EXPECT_EQ(webdavBase(), "https://webdav.yandex.ru");
    EXPECT_EQ(oauthBase(), "https://oauth.yandex.ru");
    EXPECT_EQ(loginInfoAddress(), "https://login.yandex.ru/info");
}

}  // namespace
}  // namespace sw::app

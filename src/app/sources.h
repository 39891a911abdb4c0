// The sources of a copy run, made from the settings.
#pragma once

#include <memory>

#include "app/settings.h"
#include "imapsrc/source.h"

namespace sw::app {

// The mailbox of the settings: mail.host, or the Yandex IMAP server when empty; user login;
// OAuth sign-in when mail.oauth_token is set, else the application password.
std::unique_ptr<imapsrc::Source> mailSource(const config& cfg);

}  // namespace sw::app

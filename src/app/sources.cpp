#include "app/sources.h"

#include "app/services.h"

namespace sw::app {

std::unique_ptr<imapsrc::Source> mailSource(const config& cfg) {
    std::string addr = cfg.Mail.Host.empty() ? imapAddress() : cfg.Mail.Host;
    if (!cfg.Mail.Token.empty()) return imapsrc::Source::NewOAuth(std::move(addr), cfg.Login, cfg.Mail.Token);
    return imapsrc::Source::New(std::move(addr), cfg.Login, cfg.Mail.Password);
}

}  // namespace sw::app

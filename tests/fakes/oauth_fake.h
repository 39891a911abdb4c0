// A scripted Yandex OAuth service on loopback (plain HTTP), for sign-in through a browser.
//
// GET /authorize answers as Yandex does after the user decided: a redirect to the request's
// redirect_uri with the outcome in the fragment, either "#access_token=<token>&token_type=bearer"
// or, after refuse(), "#error=access_denied&error_description=<text>". GET /tokeninfo?access_token=
// answers the mail server's token check: {"username": <user>} for the token it hands out, 401 for
// any other.
//
//   sw::fakes::OAuthFake oauth("token-1", "anna@yandex.ru");
//   setenv("STASHWELL_OAUTH", oauth.base().c_str(), 1);
//   dovecotOptions.tokeninfoURL = oauth.tokeninfoURL();
#pragma once

#include <mutex>
#include <string>

#include "fakes/disk_rest_fake.h"

namespace sw::fakes {

class OAuthFake {
public:
    OAuthFake(std::string token, std::string user);

    std::string base() const { return server.base(); }  // the value for STASHWELL_OAUTH
    std::string tokeninfoURL() const { return server.base() + "/tokeninfo?access_token="; }

    // The next sign-ins hand out the token (the first state) or are refused with description.
    void grant();
    void refuse(std::string description);

    // Query parameter of the last /authorize request ("" when absent or none came yet).
    std::string lastAuthorize(const std::string& name) const;

    ScriptedServer server;

private:
    const std::string token_, user_;
    mutable std::mutex mu_;  // guards refusal_, last_
    std::string refusal_;    // empty: grant
    httplib::Params last_;
};

}  // namespace sw::fakes

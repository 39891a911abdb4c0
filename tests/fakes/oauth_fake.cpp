/*
 * Plays both sides of a browser sign-in on a ScriptedServer: one path redirects back with a token
 * or a refusal in the fragment, the other confirms that token and names its user. The token and
 * user are fixed at construction, while the refusal text and the last sign-in parameters change
 * under mu_, as tests and server threads both touch them.
 */
#include "fakes/oauth_fake.h"

#include <cctype>
#include <nlohmann/json.hpp>

namespace sw::fakes {

namespace {

// Percent-encoding of everything but the unreserved characters, spaces included, so the page
// reads the fragment the same way whatever decoder it uses.
std::string escaped(std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // The unsigned type matters for UTF-8 text: a negative char would break both isalnum() and the
    // table index. A space, 0x20, becomes "%20".
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

OAuthFake::OAuthFake(std::string token, std::string user) : token_(std::move(token)), user_(std::move(user)) {
    server.setHandler([this](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/tokeninfo") {
            if (req.get_param_value("access_token") != token_) {
                res.status = 401;
                res.set_content(R"({"error":"invalid_token"})", "application/json");
                return;
            }
            res.set_content(nlohmann::json{{"username", user_}}.dump(), "application/json");
            return;
        }
        if (req.path != "/authorize") {
            res.status = 404;
            return;
        }
        std::string refusal;
        {
            // The parameters are kept before they are checked, so lastAuthorize() also shows those
            // of a request answered with 400. Copying the refusal lets the answer be built without
            // the lock.
            std::lock_guard lock(mu_);
            last_ = req.params;
            refusal = refusal_;
        }
        const std::string back = req.get_param_value("redirect_uri");
        if (back.empty() || req.get_param_value("response_type") != "token") {
            res.status = 400;
            res.set_content("bad request", "text/plain");
            return;
        }
        // An empty refusal_ means the token is granted, so refuse("") has the same effect as
        // grant().
        res.set_redirect(
            back + (refusal.empty() ? "#access_token=" + escaped(token_) + "&token_type=bearer&expires_in=31536000"
                                    : "#error=access_denied&error_description=" + escaped(refusal)),
            302);
    });
}

void OAuthFake::grant() {
    std::lock_guard lock(mu_);
    refusal_.clear();
}

void OAuthFake::refuse(std::string description) {
    std::lock_guard lock(mu_);
    refusal_ = std::move(description);
}

std::string OAuthFake::lastAuthorize(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = last_.find(name);
    return it == last_.end() ? "" : it->second;
}

}  // namespace sw::fakes

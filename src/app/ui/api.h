// What the window's API does once a request has passed the guard: the body of the account
// calls, the account operations behind them and the state reply.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/ui/ui.h"
#include "core/error.h"

namespace sw::app {

// The body of every account call. Missing keys stay empty or false; unknown keys are ignored.
struct request {
    std::string ID;
    std::string Token;      // OAuth token, or the own application's identifier
    int64_t ExpiresIn = 0;  // seconds the OAuth token holds, as Yandex gave them; 0 when unknown
    std::string Login;
    std::string Password;
    std::string Endpoint;
    std::string Region;
    std::string Name;
    std::string Access;
    std::string Secret;
    std::string Addressing;
    bool Mail = false;
    bool Disk = false;
    bool Spam = false;
    std::string Folder;
    bool Repeat = false;
    std::optional<double> Speed;  // MB/s, 0 for none; absent leaves the setting as it is
    bool Dry = false;
    bool Verify = false;  // start a check of the copy instead of a copy
    std::string Path;
    bool UseBucket = false;
    bool UseLocal = false;
    bool On = false;  // the login item, for "/api/autostart"
};

// One JSON value (an object, or null for an empty request). Anything else, a key with the
// wrong kind of value included, is "запрос не разобран".
Result<request> decodeRequest(std::string_view body);

// The answer to a call for an account the window does not have, or no longer has.
inline constexpr char noSuchAccount[] = "нет такого аккаунта";

// An account operation: what one API call does to an account. Each takes mu itself where it
// needs it; tests that reach the network, the disk or the user run without it on a copy of the
// settings, and a failed test leaves the account and its file as they were. The account was
// found before mu was taken: each makes sure under mu that the window still holds it.
using accountOp = Status (*)(ui&, const std::shared_ptr<account>&, const request&);

Status removeAccount(ui& u, const std::shared_ptr<account>& a, const request& r);
// The user has seen the warning of a copy in which much changed at once.
Status alertSeen(ui& u, const std::shared_ptr<account>& a, const request& r);
Status signIn(ui& u, const std::shared_ptr<account>& a, const request& r);
Status setOwnApp(ui& u, const std::shared_ptr<account>& a, const request& r);
Status setMailPassword(ui& u, const std::shared_ptr<account>& a, const request& r);
Status setBucket(ui& u, const std::shared_ptr<account>& a, const request& r);
Status setTargets(ui& u, const std::shared_ptr<account>& a, const request& r);
Status setLocal(ui& u, const std::shared_ptr<account>& a, const request& r);
Status setOptions(ui& u, const std::shared_ptr<account>& a, const request& r);
Status countVolume(ui& u, const std::shared_ptr<account>& a, const request& r);
Status startCopy(ui& u, const std::shared_ptr<account>& a, const request& r);
Status stopCopy(ui& u, const std::shared_ptr<account>& a, const request& r);

// The state reply: every account's view in id order, the sign-in redirect address, the repeat
// period in hours and the version. Marks the page as seen. The caller holds mu.
nlohmann::ordered_json stateReply(ui& u) REQUIRES(u.mu);

}  // namespace sw::app

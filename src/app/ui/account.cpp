/*
 * Holds the small rules of a window account and builds the JSON object and the sign-in address
 * that the page uses. toJSON copies the view key by key in a fixed order, sending null for an
 * absent job or volume. authURL relies on redirectURI for the address to return to.
 */
#include "app/ui/account.h"

#include <regex>

#include "app/services.h"
#include "app/startup.h"
#include "net/url.h"

namespace sw::app {

std::string accountFields::clientID() const { return ownApp.empty() ? std::string(windowClientID()) : ownApp; }

bool accountFields::ready() const {
    // All three conditions must hold: a login and a bucket in use, with both mail and Disk
    // switched off, is not ready. Whether the sources have a token or password is not looked at.
    return !cfg.Login.empty() && (useBucket(cfg) || useLocal(cfg)) && (cfg.Mail.Enabled || cfg.Disk.Enabled);
}

nlohmann::ordered_json toJSON(const accountView& v) {
    nlohmann::ordered_json o;
    o["id"] = v.ID;
    o["rev"] = v.Rev;
    o["login"] = v.Login;
    o["mailAuth"] = v.MailAuth;
    o["diskAuth"] = v.DiskAuth;
    o["mailErr"] = v.MailErr;
    // b refers into o, and ordered_json keeps its members in a vector that may move when a key is
    // added. So b must be filled completely before o gets "local", and l before o gets "mail".
    auto& b = o["bucket"];
    b["endpoint"] = v.Bucket.endpoint;
    b["region"] = v.Bucket.region;
    b["name"] = v.Bucket.name;
    b["access"] = v.Bucket.access;
    b["addressing"] = v.Bucket.addressing;
    b["hasSecret"] = v.Bucket.hasSecret;
    b["enabled"] = v.Bucket.enabled;
    // An empty list goes out as null, not as [].
    b["notes"] = v.Bucket.notes.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(v.Bucket.notes);
    auto& l = o["local"];
    l["enabled"] = v.Local.enabled;
    l["path"] = v.Local.path;
    l["free"] = v.Local.free;
    l["freeH"] = v.Local.freeH;
    l["missing"] = v.Local.missing;
    o["mail"] = v.Mail;
    o["disk"] = v.Disk;
    o["spam"] = v.Spam;
    o["folder"] = v.Folder;
    // The key is left out altogether when there is no limit.
    if (v.Speed > 0) o["speed"] = v.Speed;
    o["repeat"] = v.Repeat;
    o["nextRun"] = formatRFC3339(v.NextRun);
    o["lastClean"] = formatRFC3339(v.LastClean);
    o["signInUntil"] = formatRFC3339(v.SignInUntil);
    o["signInSoon"] = v.SignInSoon;
    o["signInAgain"] = v.SignInAgain;
    o["ready"] = v.Ready;
    o["job"] = v.Job ? toJSON(*v.Job) : nlohmann::ordered_json(nullptr);
    o["authURL"] = v.AuthURL;
    o["ownApp"] = v.OwnApp;
    o["volume"] = v.Volume ? toJSON(*v.Volume) : nlohmann::ordered_json(nullptr);
    o["alert"] = v.Alert;
    return o;
}

std::string redirectURI() { return "http://localhost:" + windowPort() + "/oauth"; }

std::string authURL(std::string_view clientID) {
    if (clientID.empty()) return "";
    return oauthBase() + "/authorize?" +
           net::encodeForm({{"client_id", std::string(clientID)},
                            {"force_confirm", "yes"},
                            {"redirect_uri", redirectURI()},
                            {"response_type", "token"}});
}

}  // namespace sw::app

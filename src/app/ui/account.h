// One account of the window: a settings file of the kind the terminal uses, with what the
// window keeps beside it in memory, and the view of it that the page receives.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/ui/job_records.h"
#include "core/time.h"

namespace sw::app {

// What the window keeps of an account beside its id and file. The window's lock (mu of ui)
// guards it; a field cannot name a lock of another object, and an account has no way back to
// its window, so the fields are reached only through ui::of, which requires the lock, and the
// analysis checks every reach.
struct accountFields {
    config cfg;
    int64_t rev = 0;                               // grows with every change, so the page knows to rebuild the card
    std::shared_ptr<guarded<app::job>> job;        // the latest copy, or none
    bool repeat = false;                           // saved with the settings (cfg.Repeat) by ui::persist
    Time nextRun;                                  // zero when no repeat is due; saved likewise
    Time lastClean;                                // end of the last copy without errors; saved likewise
    size_t retries = 0;                            // early tries made since the last regular repeat
    std::string signInRefused;                     // why Yandex refused the sign-in; the repeat waits for a new one
    std::map<std::string, Time> notified;          // when each kind of notification was last shown
    std::string mailErr;                           // why the mailbox did not open with the last sign-in
    std::string ownApp;                            // the user's own OAuth application, empty for the built-in one
    std::shared_ptr<guarded<app::volume>> volume;  // the latest count, or none
    std::vector<std::string> bucketNotes;          // what the last bucket check had to say; never saved
    // The warning of a copy in which much changed at once, shown until the user has seen it,
    // whatever copies follow; saved likewise.
    std::string alert;

    // ownApp when set, else the window's built-in application.
    std::string clientID() const;
    // A login, a usable destination and a source switched on.
    bool ready() const;
};

// One account of the window: a settings file of the kind the terminal uses, with what the
// window keeps beside it in memory.
class account {
public:
    // Set as the account is made, before the window shares it; the lock does not cover them.
    std::string id;    // unique among the accounts; the file name without "." and ".json"
    std::string path;  // the settings file

private:
    friend class ui;
    accountFields f_;
};

// What the page receives for one account. Secrets never appear: only whether they are present.
struct accountView {
    struct bucketView {
        std::string endpoint, region, name, access, addressing;
        bool hasSecret = false;
        bool enabled = false;
        std::vector<std::string> notes;
    };
    struct localView {
        bool enabled = false;
        std::string path;
        int64_t free = 0;
        std::string freeH;
        std::string missing;
    };
    std::string ID;
    int64_t Rev = 0;
    std::string Login;
    bool MailAuth = false;
    bool DiskAuth = false;
    std::string MailErr;
    bucketView Bucket;
    localView Local;
    bool Mail = false;
    bool Disk = false;
    bool Spam = false;
    std::string Folder;
    double Speed = 0;  // the download limit in MB/s, 0 for none
    bool Repeat = false;
    Time NextRun;
    Time LastClean;
    Time SignInUntil;         // until when the OAuth sign-in holds; zero when unknown
    bool SignInSoon = false;  // it ends within 30 days, or has ended
    std::string SignInAgain;  // why Yandex refused the sign-in; empty while it holds
    bool Ready = false;
    std::optional<job> Job;
    std::string AuthURL;
    bool OwnApp = false;
    std::optional<volume> Volume;
    std::string Alert;
};

// The JSON object of the view, keys in the view's order.
nlohmann::ordered_json toJSON(const accountView& v);

// The window's sign-in redirect address: "http://localhost:" + the window port + "/oauth".
std::string redirectURI();

// The Yandex sign-in address for an application: the OAuth service's "/authorize" with
// client_id, force_confirm, redirect_uri (the window's "/oauth" on localhost and the window
// port) and response_type, in that order; empty when clientID is empty.
std::string authURL(std::string_view clientID);

}  // namespace sw::app

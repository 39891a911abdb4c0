// The settings file: everything the program knows about one Yandex account and where its
// copy goes, as one JSON object. It holds passwords, tokens and the secret key, so it is only
// ever readable and writable by its owner (0600), and it is replaced atomically: a crash
// leaves either the old file or the new one, never half of one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/time.h"

namespace sw::app {

struct bucketConfig {
    std::string Endpoint;  // "https://" and one trailing "/" are dropped when used
    std::string Region;
    std::string Name;        // bucket name
    std::string Access;      // access key identifier
    std::string Secret;      // secret access key
    std::string Addressing;  // "vhost" for virtual-host addressing, anything else path style
    bool Disabled = false;   // switched off by the user; written only when true
    bool operator==(const bucketConfig&) const = default;
};

struct localConfig {
    bool Enabled = false;
    std::string Path;
    bool operator==(const localConfig&) const = default;
};

struct mailConfig {
    bool Enabled = false;
    std::string Host;      // host:port; empty means the Yandex server
    std::string Password;  // application password
    std::string Token;     // OAuth token, used instead of the password when set; written only when set
    bool Spam = false;     // also copy spam and trash
    bool operator==(const mailConfig&) const = default;
};

struct diskConfig {
    bool Enabled = false;
    std::string Token;  // OAuth token for the REST API; empty means WebDAV with the password
    std::string ClientID;
    std::string Password;  // application password for WebDAV
    std::string Folder;    // empty means the whole Disk
    bool operator==(const diskConfig&) const = default;
};

// The window's repeat of the copies, kept with the account so that it outlives the process:
// a copy due while the program was not running is started when it runs again.
struct repeatConfig {
    bool Enabled = false;
    Time NextRun;    // when the next copy is due; zero when none is
    Time LastClean;  // when the last copy without errors ended; zero when none did
    bool operator==(const repeatConfig&) const = default;
};

// The settings record. JSON keys, in the order written: bucket, local, login, mail, disk,
// then oauth_expires, sign_in_refused, repeat, notified and much_changed, each written only when
// set (files without them read as before).
struct config {
    bucketConfig Bucket;
    localConfig Local;
    std::string Login;
    mailConfig Mail;
    diskConfig Disk;
    Time OAuthExpires;          // until when Yandex said the OAuth token holds; zero when unknown
    std::string SignInRefused;  // why Yandex refused the saved sign-in; empty while it holds
    repeatConfig Repeat;
    std::map<std::string, Time> Notified;  // when each kind of notification was last shown
    // The window's warning of a copy in which much changed at once, until the user has seen it.
    std::string MuchChanged;
    // Megabytes (2^20 bytes) a second that a copy run reads from Yandex, over all its parallel
    // downloads together; 0 for no limit. Written only when set.
    double DownloadLimit = 0;
    bool operator==(const config&) const = default;
};

// What load gives: a record (possibly partly filled) and/or an error, and a line for the user
// about the file itself (its permissions narrowed), empty when there is nothing to say.
struct Loaded {
    std::optional<config> cfg;
    Status status;
    std::string note{};
    // Something is at the path but cannot be read (a folder, no permission); a file that does
    // not exist is not unreadable.
    bool unreadable = false;
};

// The settings path: the -config value when not empty, else ~/.stashwell.json, else
// stashwell.json in the current folder when the home folder is unknown.
std::string configPath(std::string_view flagValue);

// Reads and decodes the file. Missing or unreadable: no record and the error. Not valid JSON: the
// settings that precede the damage, and the error. A key holding the wrong kind of value stays
// empty, the rest is read, and the error names the key. Missing keys read as empty or false;
// unknown keys are ignored. A file that others may read or write is narrowed to its owner at
// once (the note says so); its content is left as it is.
Loaded load(const std::string& path);

// The record as written to the file: two-space indentation, keys in the record's order. Fails
// on text that is not UTF-8.
Result<std::string> encode(const config& cfg);

// Writes the record to path through a temporary file in the same folder (created 0600,
// flushed to the device, renamed over the old file), so the result is 0600 whatever the old
// file's permissions were. On failure the old file is untouched and no temporary stays. After
// a save, temporary files of earlier saves of this file that were cut off (ten minutes old and
// more) are removed.
Status save(const std::string& path, const config& cfg);

// The bucket is used: not switched off and both its name and secret key are given.
bool useBucket(const config& cfg);
// The folder is used: enabled and its path given.
bool useLocal(const config& cfg);

}  // namespace sw::app

// What the settings turn into: the sources a copy reads (the mailbox, the Disk) and the
// destinations it writes (the bucket, the folder). Every caller that reads or writes with the
// settings — the copy run, the setup dialogue, the window — builds them here, so each is made
// the same way everywhere.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "core/error.h"
#include "imapsrc/source.h"
#include "mirror/object.h"
#include "s3/provider.h"
#include "yadisk/rest.h"

namespace sw::app {

// The mailbox of the settings: mail.host, or the Yandex IMAP server when empty; user login;
// OAuth sign-in when mail.oauth_token is set, else the application password.
std::unique_ptr<imapsrc::Source> mailSource(const config& cfg);

// The Disk REST source for a token, as every caller makes it: the Disk REST API address, 2 s
// retry base, 1000 entries a page, 8 s to a download's first byte, 5 min pause for a stalled
// storage node, its own HTTP client (the source's default); no progress report.
std::unique_ptr<yadisk::REST> diskREST(std::string token);

// The Disk source of the settings. rest is the same source seen as the REST one (for its
// stalled storage nodes), null when the Disk is read over WebDAV.
struct diskReader {
    std::unique_ptr<mirror::Source> src;
    yadisk::REST* rest = nullptr;
};

// The Disk of the settings: diskREST with the Disk token when the settings hold one, else
// WebDAV with the login and the Disk application password. listing receives the listing's
// progress texts; it may be empty. stop, when given, ends a wait between retries at once.
diskReader diskSource(const config& cfg, std::function<void(std::string_view)> listing,
                      std::function<bool()> stop = {});

// The bucket client for the record's bucket settings.
s3::Provider provider(const config& cfg);

enum class destKind { bucket, folder };

// One destination prepared for a copy run.
struct dest {
    destKind kind;
    std::string where;  // the bucket name, or the folder's absolute path
    std::unique_ptr<mirror::Dest> d;
    // "бакет" or "папка", shown in reports.
    std::string_view name() const { return kind == destKind::bucket ? "бакет" : "папка"; }
};

struct preparedDests {
    std::vector<dest> list;  // the bucket first, then the folder
    std::string warning;     // set when the bucket is used and the folder could not be opened
};

// The destinations of a copy run. Fails when none can be used: nothing chosen, or only the
// folder was chosen and it cannot be opened (then with the folder's own error).
Result<preparedDests> dests(const config& cfg);

}  // namespace sw::app

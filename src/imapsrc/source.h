// A whole IMAP mailbox as a read-only source of message objects for the mirror engine: one
// object per message, keyed "<folder>/<UIDVALIDITY>.<UID>.eml", whose content is the raw message.
// Messages are fetched with BODY.PEEK and folders opened with EXAMINE, so nothing in the
// mailbox changes, not even a message's read flag.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "imapsrc/conn.h"
#include "imapsrc/pipeline.h"
#include "mirror/object.h"

namespace sw::imapsrc {

// The server refuses to hand out a message for the moment; Open retries only this. It is of
// errNotHandedOut's kind: such messages are left for the next run.
const Error& errUnavailable();

// The folder part of a key: Name with control characters and backslashes made "_".
std::string safeName(std::string_view name);

// Safe names for a listing, one per folder in the same order. Folders whose safe names
// coincide would share keys; every folder of such a group except one whose name needed no
// replacement gets a suffix "~" + 8 hex digits of its raw name's SHA-256, so each keeps a key
// space of its own and every other folder keeps its plain safe name.
std::vector<std::string> safeNames(const std::vector<Folder>& folders);

// Bodies travel over the pool's connections with many fetches in flight on each (see
// pipeline.h); there are never more connections than Opens ran at the same time, nor more
// than Ahead.connections.
class Source final : public mirror::Source, public mirror::ReadAhead {
public:
    static std::unique_ptr<Source> New(std::string addr, std::string user, std::string password);
    static std::unique_ptr<Source> NewOAuth(std::string addr, std::string user, std::string token);
    ~Source() override;

    // Every message of every folder (junk and trash only with IncludeSkipped); prefix unused.
    Result<mirror::Listing> List(std::string_view prefix) override;
    // A reader of the raw message; List must have run on this source before.
    Result<mirror::Opened> Open(std::string_view key) override;
    // Starts fetching the run's messages ahead of their Opens; keys that are no messages of
    // the listing are left to Open.
    void Expect(std::span<const mirror::Expected> objs) override;
    // Logs in and counts the selectable folders.
    Result<int> Check();
    // Logs out and closes the idle connections; readers still open keep theirs.
    void Close();

    bool IncludeSkipped = false;
    Duration RetryDelay = std::chrono::seconds(2);  // pauses between Open attempts: 1x, then 4x
    Duration DialTimeout = std::chrono::seconds(20);
    Duration CommandTimeout = std::chrono::seconds(120);
    DialFn dialFn;                // replaces the TLS connection step (tests)
    pipelineLimits Ahead;         // read-ahead bounds; set before the first Open
    Clock* clock = &realClock();  // waits between Open attempts
    std::function<bool()> Stop;   // optional: once true, a wait between attempts ends without a retry

    // Connections dialled so far (tests check pool reuse with it).
    int dials() const;
    // The most message bytes one connection held before their readers took them.
    int64_t readAheadPeak();

    struct shared;  // pool and folder map, shared with open readers

private:
    Source(std::string addr, std::string user, std::string pass, bool oauth);
    Result<std::unique_ptr<conn>> get();
    Result<mirror::Opened> openOnce(std::string_view key);
    // The message a key names, or why it names none.
    Result<wanted> parseKey(std::string_view key);
    static Result<wanted> parseKeyIn(shared& st, std::string_view key);
    std::shared_ptr<pipeline> pipe();

    std::string addr_, user_, pass_;
    bool oauth_;
    std::shared_ptr<shared> st_;
    std::once_flag pipeOnce_;
    std::shared_ptr<pipeline> pipe_;  // made on first use, with Ahead as set then
};

}  // namespace sw::imapsrc

// Message bodies fetched over a few IMAP connections with many commands in flight on each, so
// that a server far away is not asked one message per round trip. Every connection has a task
// that writes its commands and reads the answers in order; the answers wait in a bounded
// read-ahead until the Open that asked for them (or that the run announced) takes them.
//
// What the caller sees stays what one command at a time gave: the same bodies, sizes and
// errors. A reply that does not answer the command next in line ends that connection instead
// of handing one message's bytes to another.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "imapsrc/conn.h"
#include "mirror/object.h"

namespace sw::imapsrc {

// One message to fetch, taken from its key.
struct wanted {
    std::string key;       // as the engine knows it
    std::string raw;       // raw name of its folder
    std::string validity;  // the folder's UIDVALIDITY the key was made with
    std::string uid;       // decimal digits
    int64_t listed = 0;    // size from the listing: what reading it ahead reserves
};

// One message of the run's order: its key (a view of the run's listing, valid until the next
// expect) and listed size; it is taken apart (parse, below) only when reading ahead comes to it.
struct expectedKey {
    std::string_view key;
    int64_t listed = 0;
};

struct pipelineLimits {
    int64_t readAhead = 4 << 20;      // body bytes one connection reads before their Open comes
    int64_t streamAhead = 256 << 10;  // bytes an open reader's message may run ahead of it
    size_t depth = 512;               // commands in flight on one connection
    // Connections at most, whatever the number of Opens at once: the server sees no more
    // than the mail stage's workers ever opened.
    size_t connections = 4;
};

class pipeline : public std::enable_shared_from_this<pipeline> {
public:
    using connFn = std::function<Result<std::unique_ptr<conn>>()>;
    // The message a key names, or nothing when it names none (that key is not read ahead; its
    // Open says why).
    using parseFn = std::function<std::optional<wanted>(std::string_view key)>;
    // pooled gives an idle logged-in connection, or nullptr when there is none; dial makes
    // a new one.
    pipeline(std::function<std::unique_ptr<conn>()> pooled, connFn dial, pipelineLimits lim, parseFn parse);
    ~pipeline();
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    // The messages the run will open, in its order; reading ahead starts on the connection
    // the pool holds (no new connection is made for it). The keys it views are not used after
    // the next expect (an empty order once the run is over).
    void expect(std::vector<expectedKey> order) EXCLUDES(mu_);
    // The body of w, or the error its fetch ended with.
    Result<mirror::Opened> open(const wanted& w) EXCLUDES(mu_);
    // Ends every connection (LOGOUT where nothing is in flight); later opens fail.
    void close() EXCLUDES(mu_);

    // Connections made or taken so far, and the most body bytes one connection held unread.
    int connections() EXCLUDES(mu_);
    int64_t peakHeld() EXCLUDES(mu_);

    class item;
    class connection;
    using itemPtr = std::shared_ptr<item>;

    // For the body readers.
    Result<size_t> readBody(item& i, std::span<char> buf) EXCLUDES(mu_);
    void closeBody(item& i) EXCLUDES(mu_);

private:
    // What mu_ guards in an item and in a connection (pipeline_parts.h), reached only through of.
    struct itemFields;
    struct connectionFields;
    itemFields& of(item& it) REQUIRES(mu_);
    const itemFields& of(const item& it) const REQUIRES(mu_);
    connectionFields& of(connection& cn) REQUIRES(mu_);
    const connectionFields& of(const connection& cn) const REQUIRES(mu_);

    // One connection's protocol (pipeline_connection.cpp).
    void pump(connection& link) EXCLUDES(mu_);
    // Moves what can go out now into flight; gives the command lines to write.
    std::string collect(connection& link) REQUIRES(mu_);
    // Reads one line or one piece of a literal and acts on it; false when the connection ended.
    bool step(connection& link) EXCLUDES(mu_);
    // The steps of one read: the next piece of a literal, or the next line and what it starts.
    bool readLiteral(connection& link, int64_t left) EXCLUDES(mu_);
    bool readLine(connection& link) EXCLUDES(mu_);
    bool tagged(connection& link, std::string_view text) REQUIRES(mu_);
    bool literalStarts(connection& link, std::string_view text, uint64_t size, bool continued) REQUIRES(mu_);
    void bodyStarts(connection& link, const itemPtr& at) REQUIRES(mu_);
    void finish(connection& link, std::deque<itemPtr>::iterator at, std::string_view status) REQUIRES(mu_);
    void breakConnection(connection& link, const Error& why) REQUIRES(mu_);
    const wanted* nextAhead(connection& link) REQUIRES(mu_);
    bool sendable(connection& link) REQUIRES(mu_);
    bool canRead(const connection& link) const REQUIRES(mu_);
    bool stuck(const connection& link) const REQUIRES(mu_);

    // The scheduling (pipeline.cpp).
    void fail(item& i, Error e) REQUIRES(mu_);
    void lose(item& i, const Error& why) REQUIRES(mu_);
    void release(item& i) REQUIRES(mu_);
    // Finds a connection for an item Open asked for; dials when that is allowed and needed.
    // place, connect and grow let go of mu_ while a connection is made.
    Status place(const itemPtr& it) REQUIRES(mu_);
    void addConnection(std::unique_ptr<conn> c, const itemPtr& first) REQUIRES(mu_);
    Result<std::unique_ptr<conn>> connect() REQUIRES(mu_);
    void grow() REQUIRES(mu_);
    size_t alive() const REQUIRES(mu_);
    // Not broken, with nothing waiting for it or in flight.
    bool idle(const connection& c) const REQUIRES(mu_);
    // Connections there may be now: one per Open running, up to the limit.
    size_t room() const REQUIRES(mu_);

    std::function<std::unique_ptr<conn>()> pooled_;
    connFn dial_;
    parseFn parse_;
    const pipelineLimits lim_;

    // Also guards every connection's and item's fields (of).
    sw::Mutex mu_;
    sw::CondVar ready_;                                               // an item's state changed
    std::vector<std::unique_ptr<connection>> conns_ GUARDED_BY(mu_);  // connections end broken, are joined by close
    std::vector<expectedKey> expected_ GUARDED_BY(mu_);               // the run's order
    size_t cursor_ GUARDED_BY(mu_) = 0;                               // next of expected_ to read ahead
    // expected_[parsedAt_] taken apart, when parsedAt_ is cursor_.
    std::optional<wanted> atCursor_ GUARDED_BY(mu_);
    size_t parsedAt_ GUARDED_BY(mu_) = SIZE_MAX;
    // Whether key lies at or after the cursor in the run's order.
    bool stillAhead(std::string_view key) const REQUIRES(mu_);
    bool sorted_ GUARDED_BY(mu_) = true;  // expected_ is in key order (as a run asks): searched
    // key (a view of the key in expected_) -> index in expected_, for an order that is not
    std::unordered_map<std::string_view, size_t> position_ GUARDED_BY(mu_);
    std::unordered_map<std::string, itemPtr> ahead_ GUARDED_BY(mu_);  // read ahead, not yet asked for
    std::unordered_set<std::string> taken_ GUARDED_BY(mu_);  // fetched on demand before the read-ahead got there
    int claims_ GUARDED_BY(mu_) = 0;                         // Opens running and bodies open
    int dialing_ GUARDED_BY(mu_) = 0;
    int made_ GUARDED_BY(mu_) = 0;
    int64_t peak_ GUARDED_BY(mu_) = 0;
    bool growFailed_ GUARDED_BY(mu_) = false;  // a dial for more read-ahead failed: the connections there are do
    bool closing_ GUARDED_BY(mu_) = false;
};

}  // namespace sw::imapsrc

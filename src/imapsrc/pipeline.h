// Message bodies fetched over a few IMAP connections with many commands in flight on each, so
// that a server far away is not asked one message per round trip. Every connection has a task
// that writes its commands and reads the answers in order; the answers wait in a bounded
// read-ahead until the Open that asked for them (or that the run announced) takes them.
//
// What the caller sees stays what one command at a time gave: the same bodies, sizes and
// errors. A reply that does not answer the command next in line ends that connection instead
// of handing one message's bytes to another.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/error.h"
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

struct pipelineLimits {
    int64_t readAhead = 4 << 20;      // body bytes one connection reads before their Open comes
    int64_t streamAhead = 256 << 10;  // bytes an open reader's message may run ahead of it
    size_t depth = 128;               // commands in flight on one connection
    // Connections at most, whatever the number of Opens at once: the server sees no more
    // than the mail stage's workers ever opened.
    size_t connections = 4;
};

class pipeline : public std::enable_shared_from_this<pipeline> {
public:
    using connFn = std::function<Result<std::unique_ptr<conn>>()>;
    // pooled gives an idle logged-in connection, or nullptr when there is none; dial makes
    // a new one.
    pipeline(std::function<std::unique_ptr<conn>()> pooled, connFn dial, pipelineLimits lim);
    ~pipeline();
    pipeline(const pipeline&) = delete;
    pipeline& operator=(const pipeline&) = delete;

    // The messages the run will open, in its order; reading ahead starts on the connection
    // the pool holds (no new connection is made for it).
    void expect(std::vector<wanted> order);
    // The body of w, or the error its fetch ended with.
    Result<mirror::Opened> open(const wanted& w);
    // Ends every connection (LOGOUT where nothing is in flight); later opens fail.
    void close();

    // Connections made or taken so far, and the most body bytes one connection held unread.
    int connections();
    int64_t peakHeld();

    struct item;
    struct connection;
    using itemPtr = std::shared_ptr<item>;

    // For the body readers.
    Result<size_t> readBody(item& it, std::span<char> buf);
    void closeBody(item& it);

private:
    // One connection's protocol (pipeline_connection.cpp).
    void pump(connection& cn);
    // Moves what can go out now into flight; gives the command lines to write.
    std::string collect(connection& cn);
    // Reads one line or one piece of a literal and acts on it; false when the connection ended.
    bool step(connection& cn);
    void finish(connection& cn, std::deque<itemPtr>::iterator at, std::string_view status);
    void breakConnection(connection& cn, const Error& why);
    const wanted* nextAhead(connection& cn);
    bool sendable(connection& cn);
    bool canRead(const connection& cn) const;
    bool stuck(const connection& cn) const;

    // The scheduling (pipeline.cpp).
    void fail(item& it, Error e);
    void lose(item& it, const Error& why);
    void release(item& it);
    // Finds a connection for an item Open asked for; dials when that is allowed and needed.
    Status place(std::unique_lock<std::mutex>& lock, const itemPtr& it);
    void addConnection(std::unique_ptr<conn> c, const itemPtr& first);
    Result<std::unique_ptr<conn>> connect(std::unique_lock<std::mutex>& lock);
    void grow(std::unique_lock<std::mutex>& lock);
    size_t alive() const;
    // Connections there may be now: one per Open running, up to the limit.
    size_t room() const;

    std::function<std::unique_ptr<conn>()> pooled_;
    connFn dial_;
    const pipelineLimits lim_;

    std::mutex mu_;                                     // guards everything below and every connection and item
    std::condition_variable ready_;                     // an item's state changed
    std::vector<std::unique_ptr<connection>> conns_;    // connections end broken, are joined by close
    std::vector<wanted> expected_;                      // the run's order
    size_t cursor_ = 0;                                 // next of expected_ to read ahead
    std::unordered_map<std::string, size_t> position_;  // key -> index in expected_
    std::unordered_map<std::string, itemPtr> ahead_;    // read ahead, not yet asked for
    std::unordered_set<std::string> taken_;             // fetched on demand before the read-ahead got there
    int claims_ = 0;                                    // Opens running and bodies open
    int dialing_ = 0;
    int made_ = 0;
    int64_t peak_ = 0;
    bool growFailed_ = false;  // a dial for more read-ahead failed: the connections there are do
    bool closing_ = false;
};

}  // namespace sw::imapsrc

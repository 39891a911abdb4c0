// What the two halves of the pipeline share: the scheduling (pipeline.cpp), which hands
// messages to connections and bodies to their readers, and the protocol of one connection
// (pipeline_connection.cpp). pipeline::mu_ guards an item's and a connection's fields; a
// field cannot name a mutex of another object, so they are reached only through pipeline::of,
// which requires mu_, and the analysis checks every reach.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "core/thread.h"
#include "imapsrc/conn.h"
#include "imapsrc/pipeline.h"

namespace sw::imapsrc {

struct pipeline::itemFields {
    enum class kind { body, examine };
    enum class state { queued, sent, streaming, failed, lost };
    kind k = kind::body;
    state st = state::queued;
    wanted w;
    std::string tag;
    connection* on = nullptr;  // the connection it was sent on
    bool claimed = false;      // an Open asked for it
    bool reserved = false;     // w.listed counts in on's reserved
    bool done = false;         // the whole literal arrived
    bool closed = false;       // its reader was closed
    std::optional<Error> err;
    int64_t size = -1;
    std::string data;  // arrived and not yet read, from off on
    size_t off = 0;
    std::vector<std::string> lines;  // an EXAMINE's untagged lines

    int64_t unread() const { return static_cast<int64_t>(data.size() - off); }
};

class pipeline::item {
public:
    using kind = itemFields::kind;
    using state = itemFields::state;

private:
    friend class pipeline;
    itemFields f_;
};

// One IMAP connection of the pipeline: the commands waiting for it and in flight on it, and
// where its reading stands.
struct pipeline::connectionFields {
    std::deque<itemPtr> direct;    // asked for by Open, not sent yet
    std::deque<itemPtr> flight;    // sent, answer not finished, in the order sent
    std::string folder, validity;  // the selection as the answers read so far leave it
    std::string sentFolder;        // the selection the commands sent so far work in
    bool examining = false;        // fetches wait until the EXAMINE in flight is answered
    int64_t reserved = 0;          // listed sizes of read-ahead items in flight or unread
    int64_t aheadBytes = 0;        // unread bytes of items nobody asked for yet
    int64_t held = 0;              // unread bytes of all its items
    int64_t left = 0;              // bytes of the literal being read
    bool dropping = false;         // that literal is read past, not kept
    bool continued = false;        // the next line goes on with a line a literal interrupted
    itemPtr target;                // the fetch the literal being read belongs to
    bool broken = false;
};

class pipeline::connection {
public:
    explicit connection(std::unique_ptr<conn> logged) : c(std::move(logged)) {}

    // Outside mu_, which never covers a network call: only the connection's task reads and
    // writes over it; another thread at most cuts it (breakConnection).
    const std::unique_ptr<conn> c;
    sw::CondVar wake;  // the pump may have something to do
    sw::Thread task;   // started under mu_ as the connection is added; joined by close

private:
    friend class pipeline;
    connectionFields f_;
};

inline pipeline::itemFields& pipeline::of(item& it) { return it.f_; }
inline const pipeline::itemFields& pipeline::of(const item& it) const { return it.f_; }
inline pipeline::connectionFields& pipeline::of(connection& cn) { return cn.f_; }
inline const pipeline::connectionFields& pipeline::of(const connection& cn) const { return cn.f_; }

}  // namespace sw::imapsrc

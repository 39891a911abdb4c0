// What the two halves of the pipeline share: the scheduling (pipeline.cpp), which hands
// messages to connections and bodies to their readers, and the protocol of one connection
// (pipeline_connection.cpp). pipeline::mu_ guards them, as pipeline.h says: the fields cannot
// name it, an item and a connection having no way back to their pipeline.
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

struct pipeline::item {
    enum class kind { body, examine };
    enum class state { queued, sent, streaming, failed, lost };
    kind k = kind::body;
    state st = state::queued;
    wanted w;
    std::string tag;
    connection* on = nullptr;  // the connection it was sent on
    bool claimed = false;      // an Open asked for it
    bool reserved = false;     // w.listed counts in on->reserved
    bool done = false;         // the whole literal arrived
    bool closed = false;       // its reader was closed
    std::optional<Error> err;
    int64_t size = -1;
    std::string data;  // arrived and not yet read, from off on
    size_t off = 0;
    std::vector<std::string> lines;  // an EXAMINE's untagged lines

    int64_t unread() const { return static_cast<int64_t>(data.size() - off); }
};

// One IMAP connection of the pipeline: the logged-in conn, the commands waiting for it and
// in flight on it, and where its reading stands.
struct pipeline::connection {
    std::unique_ptr<conn> c;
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
    sw::CondVar wake;  // the pump may have something to do
    sw::Thread task;
};

}  // namespace sw::imapsrc

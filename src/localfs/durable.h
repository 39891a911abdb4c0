// Writing a file so that it is either whole under its name or not there at all, even after a
// power cut: a new temporary file beside the target, filled, flushed to the device, renamed to
// the final name, and the folder flushed. The folder store writes every object this way, and
// the settings and the window's files are saved this way.
//
// Shape:
//   StringReader body(text);
//   auto s = writeDurably(path, body, text.size(), {.tmpPrefix = ".s.json.tmp-", .mode = 0600,
//                                                   .exactMode = true, .shownAs = path});
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/stream.h"
#include "core/time.h"
#include "localfs/flush_group.h"
#include "localfs/walk.h"

namespace sw::localfs {

struct DurableWrite {
    // The temporary file's name in the target's folder: this prefix and random hexadecimal digits.
    std::string tmpPrefix{};
    // Permissions of the new file. The umask narrows them unless exactMode is set; exactMode
    // gives exactly mode (0600 for files that hold secrets), whatever an older file had.
    mode_t mode = 0644;
    bool exactMode = false;
    // false: neither the file nor the folder is flushed (only to measure what flushing costs).
    bool flush = true;
    // When given, the device flushes are shared with the other writes of the group made at the
    // same moment, or where the file system does not allow that, the folder's flush with the
    // writes into the same folder (flush_group.h says how and why that is safe); the write still
    // returns only once the file is on the device under its name.
    FlushGroup* group = nullptr;
    // With it, an existing file is never replaced unasked: when something already answers to
    // the target's name, whenTaken decides; its error leaves that file as it is, success lets
    // the new file replace it. Without it the new file simply replaces any older one.
    std::function<Status()> whenTaken{};
    // How errors about the temporary file name it; empty: by its own path.
    std::string shownAs{};
    // The file's access and modification time, set before it takes its name; the zero time
    // leaves the time of the write.
    Time modTime{};
    // When positive, a successful write also removes what earlier writes to this target left
    // when cut off (a kill, a power cut): regular files in its folder named tmpPrefix and the
    // random digits, last written longer ago than this (a younger one may be a write under way
    // in another process). Only for targets written with their own tmpPrefix.
    Duration leftoversAfter{};
    // Tells the age of those leftovers (tests replace it).
    Clock* clock = &realClock();
};

// Writes body to target as described above; target's folder is reached by its path, links
// followed. size is the byte count body must give, or negative when unknown; a body that ends
// short of it fails. On failure no temporary file is left behind and an older file at target
// is untouched.
Status writeDurably(const std::string& target, Reader& body, int64_t size, const DurableWrite& how);

// The same for the file name in folder (reached with walk): the temporary file, the rename and
// the flushes all go through folder's descriptor, so nothing is written where a link points.
Status writeDurablyAt(const Folder& folder, const std::string& name, Reader& body, int64_t size,
                      const DurableWrite& how);

}  // namespace sw::localfs

// The few file operations whose form differs between macOS and Linux, in one place. Each
// returns 0 or the errno of the failure.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/time.h"

namespace sw::localfs {

// dir + "/" + name, without doubling a slash dir ends with.
std::string joinPath(std::string_view dir, std::string_view name);

// The folder part of a path: "." when there is none, "/" for names at the root.
std::string parentOf(std::string_view path);

// Closes fd once; an EINTR counts as closed (the descriptor is gone on both systems, and a
// second close could hit a descriptor another thread just opened).
int closeFile(int fd);

// Writes all of data, going on after interrupted and short writes.
int writeAll(int fd, std::span<const char> data);

// Flushes what was written through fd to the device itself: on macOS fsync leaves the data in
// the drive's own cache, F_FULLFSYNC empties that too. File systems that cannot flush at all
// (some network and FUSE ones) count as flushed.
int flushToDevice(int fd);

// Makes a finished rename in folder survive a power cut.
int flushFolder(const std::string& folder);

// A rename that fails with EEXIST instead of replacing; nullopt where the file system cannot do
// that, so the caller checks by hand.
std::optional<int> renameExclusive(const std::string& from, const std::string& to);

// Sets a file's access and modification time, through an open descriptor or by path.
int setFileTime(int fd, Time t);
int setFileTime(const std::string& path, Time t);

// The modification time a stat gave.
Time modTime(const struct stat& st);

}  // namespace sw::localfs

// The few file operations whose form differs between macOS and Linux, in one place, made of
// the calls in sys.h. Each returns 0 or the errno of the failure.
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

// The calls a flush shared by several writers is made of (see flush_group.h).
//
// Whether the file system holding fd can have one call flush everything written to it so far,
// for all files at once. Linux: syncfs, except on FUSE file systems, whose syncfs may not reach
// the daemon at all. macOS: F_FULLFSYNC, which empties the whole drive's cache whichever file
// it is called on.
bool canFlushWholeFileSystem(int fd);
// That one call: everything written to fd's file system before it (data and names) is on the
// device when it returns 0.
int flushWholeFileSystem(int fd);
// macOS: F_BARRIERFSYNC, which makes fd's data reach the drive before anything written after
// it (the file's new name), without emptying the drive's cache. ENOTSUP where there is none
// (Linux, and macOS file systems without barriers): the caller flushes instead.
int orderBeforeLaterWrites(int fd);

// A rename (names in the folders of the descriptors) that fails with EEXIST instead of
// replacing; nullopt where the file system cannot do that, so the caller checks by hand.
std::optional<int> renameExclusive(int fromDir, const std::string& from, int toDir, const std::string& to);

// Sets a file's access and modification time, through an open descriptor, or for name in the
// folder of dirFd without following a link.
int setFileTime(int fd, Time t);
int setFileTime(int dirFd, const std::string& name, Time t);

// The modification time a stat gave.
Time modTime(const struct stat& st);

}  // namespace sw::localfs

// Whether a Linux file system commits every change through one journal whose commit empties
// the drive's cache before its commit record is written: what makes one commit stand for the
// device flushes of many files (flush_group.h says how the folder store uses it).
//
// ext4 (and ext3) qualify when they have a journal, write barriers are on (no "nobarrier" or
// "barrier=0") and commits are not asynchronous ("journal_async_commit" writes the commit
// record without the flush before it). Every other file system, and any case these facts
// cannot be read for, does not: its files get flushes of their own.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

namespace sw::localfs {

// The mount of device major:minor as /proc/self/mountinfo describes it.
struct MountFacts {
    std::string fsType;
    std::string options;  // the mount's and the superblock's, joined by a comma
};

// The first line of mountinfo for device major:minor; found is false when there is none.
MountFacts mountOf(std::string_view mountinfo, unsigned major, unsigned minor, bool& found);

// The rule above, for a mount whose journal presence is known.
bool journalCommitFlushesFirst(const MountFacts& mount, bool hasJournal);

// The rule for the file system holding fd, from /proc/self/mountinfo, /sys/dev/block and
// /proc/fs/jbd2 (where the kernel lists journals by device, "loop0-8" for an inside one).
bool journalCommitFlushesFirst(int fd);

}  // namespace sw::localfs

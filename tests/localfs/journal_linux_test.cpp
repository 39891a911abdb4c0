// Which Linux mounts let one journal commit stand for many files' flushes, read from
// /proc/self/mountinfo lines as the kernel writes them.
#include "localfs/journal_linux.h"

#include <gtest/gtest.h>

namespace sw::localfs {
namespace {

constexpr std::string_view mountinfo =
    "22 28 0:21 / /proc rw,relatime - proc proc rw\n"
    "29 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw,errors=remount-ro\n"
    "31 29 8:2 / /media/usb rw,nosuid,nodev shared:7 master:3 - ext4 /dev/sdb1 rw,nobarrier\n"
    "32 29 8:3 / /media/stick rw,noatime - exfat /dev/sdc1 rw,fmask=0022\n"
    "33 29 8:4 / /srv rw - ext4 /dev/sdd1 rw,journal_async_commit\n"
    "34 29 8:5 / /old rw,barrier=0 - ext3 /dev/sde1 rw\n"
    "35 29 8:6 / /xfs rw - xfs /dev/sdf1 rw,attr2\n"
    "36 29 7:0 / /mnt/back\\040up rw - ext4 /dev/loop0 rw\n"
    "37 29 9:9 / /broken rw\n";

TEST(JournalRule, FromMountinfo) {
    struct Case {
        unsigned major, minor;
        bool found;
        const char* type;
        bool journal;  // what /proc/fs/jbd2 would say
        bool flushesFirst;
    };
    const Case cases[] = {
        {8, 1, true, "ext4", true, true},
        {8, 1, true, "ext4", false, false},  // made without a journal
        {8, 2, true, "ext4", true, false},   // barriers off
        {8, 3, true, "exfat", false, false},
        {8, 4, true, "ext4", true, false},  // commit record without the flush before it
        {8, 5, true, "ext3", true, false},  // barriers off among the mount's own options
        {8, 6, true, "xfs", true, false},
        {7, 0, true, "ext4", true, true},  // an escaped space in the mount point
        {9, 9, false, "", true, false},    // a line cut short
        {8, 7, false, "", true, false},    // not mounted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.major << ":" << c.minor);
        bool found = true;
        MountFacts m = mountOf(mountinfo, c.major, c.minor, found);
        EXPECT_EQ(found, c.found);
        EXPECT_EQ(m.fsType, c.type);
        EXPECT_EQ(journalCommitFlushesFirst(m, c.journal), c.flushesFirst);
    }
}

}  // namespace
}  // namespace sw::localfs

// Every call the folder store (and the durable writes of the settings) makes to the operating
// system, in one place, so that a layer that fails any of them on demand can be put here. Each
// does what the POSIX call of its name does and fails the same way: -1 (nullptr for the folder
// readers) with errno set.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>
#ifdef __APPLE__
#include <sys/mount.h>
#else
#include <sys/statvfs.h>
#endif

#include <cstddef>
#include <cstdint>

namespace sw::localfs::sys {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dirFd, const char* name, int flags, mode_t mode = 0);
// openat of a relative path below dirFd that fails (ELOOP) rather than follow a link anywhere on
// the way or leave dirFd's tree; ENOSYS where the system cannot promise that in one call.
int openBeneath(int dirFd, const char* path, int flags);
int close(int fd);
ssize_t read(int fd, void* buf, size_t n);
ssize_t write(int fd, const void* buf, size_t n);

int stat(const char* path, struct stat* st);
int fstat(int fd, struct stat* st);
int fstatat(int dirFd, const char* name, struct stat* st, int flags);
int fchmod(int fd, mode_t mode);
int futimens(int fd, const struct timespec times[2]);
int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags);

int mkdirat(int dirFd, const char* name, mode_t mode);
int unlinkat(int dirFd, const char* name, int flags);
int renameat(int fromDir, const char* from, int toDir, const char* to);
// renameat that fails with EEXIST instead of replacing what is at to; EINVAL, ENOTSUP or ENOSYS
// where the file system cannot do that.
int renameatExclusive(int fromDir, const char* from, int toDir, const char* to);

// Reading a folder: fdopendir takes fd over (not when it fails), closedir closes it.
DIR* fdopendir(int fd);
struct dirent* readdir(DIR* d);
int closedir(DIR* d);

int fsync(int fd);
// fcntl with an argument-less command (F_FULLFSYNC, F_BARRIERFSYNC on macOS).
int fcntl(int fd, int cmd);
#ifdef __APPLE__
int fstatfs(int fd, struct statfs* st);
// The free space of the drive holding path (statvfs counts blocks in 32 bits there).
int statfs(const char* path, struct statfs* st);
#else
int syncFileRange(int fd, off_t offset, off_t n, unsigned flags);
// syncfs: commits the journal's running transaction, whichever folders its changes are in.
int syncfs(int fd);
int statvfs(const char* path, struct statvfs* st);
#endif

// The kinds of the calls above, as a fault layer tells them apart.
enum class Call : uint8_t {
    open,             // open, openat, openBeneath
    close,            // close, closedir
    read,             // read
    write,            // write
    stat,             // stat, fstat, fstatat
    chmod,            // fchmod
    fileTime,         // futimens, utimensat
    mkdir,            // mkdirat
    unlink,           // unlinkat
    rename,           // renameat
    renameExclusive,  // renameatExclusive
    readFolder,       // fdopendir, readdir
    flush,            // fsync, fcntl and syncFileRange on a file
    flushFolder,      // fsync and fcntl on a folder
    freeSpace,        // statvfs, statfs, fstatfs
};
inline constexpr int callKinds = int(Call::freeSpace) + 1;

// What tests put between the store and the operating system to have its calls fail on demand,
// as a drive that is full, read-only, failing or refusing access would fail them. Asked once per
// call, from whichever thread makes it: 0 lets the call through, an errno makes it fail with
// that errno instead. A close is made first and then fails (the descriptor is gone either way,
// as with a real failed close); every other call failed is not made at all.
class Faults {
public:
    virtual ~Faults() = default;
    virtual int fault(Call call) = 0;
};

// Puts faults between every call from now on and the operating system, or takes the layer away
// (nullptr); returns the layer it replaces. The program itself never installs one. A layer must
// stay alive until no call that may have seen it can still be under way.
Faults* installFaults(Faults* faults);

}  // namespace sw::localfs::sys

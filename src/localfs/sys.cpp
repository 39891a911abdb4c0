#include "localfs/sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

namespace sw::localfs::sys {

int open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int openat(int dirFd, const char* name, int flags, mode_t mode) { return ::openat(dirFd, name, flags, mode); }
int close(int fd) { return ::close(fd); }
ssize_t read(int fd, void* buf, size_t n) { return ::read(fd, buf, n); }
ssize_t write(int fd, const void* buf, size_t n) { return ::write(fd, buf, n); }

int stat(const char* path, struct stat* st) { return ::stat(path, st); }
int fstat(int fd, struct stat* st) { return ::fstat(fd, st); }
int fstatat(int dirFd, const char* name, struct stat* st, int flags) { return ::fstatat(dirFd, name, st, flags); }
int fchmod(int fd, mode_t mode) { return ::fchmod(fd, mode); }
int futimens(int fd, const struct timespec times[2]) { return ::futimens(fd, times); }
int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) {
    return ::utimensat(dirFd, name, times, flags);
}

int mkdirat(int dirFd, const char* name, mode_t mode) { return ::mkdirat(dirFd, name, mode); }
int unlinkat(int dirFd, const char* name, int flags) { return ::unlinkat(dirFd, name, flags); }
int renameat(int fromDir, const char* from, int toDir, const char* to) { return ::renameat(fromDir, from, toDir, to); }
int renameatExclusive(int fromDir, const char* from, int toDir, const char* to) {
#ifdef __APPLE__
    return ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
#else
    return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
#endif
}

DIR* fdopendir(int fd) { return ::fdopendir(fd); }
struct dirent* readdir(DIR* d) {
    return ::readdir(d);
}
int closedir(DIR* d) { return ::closedir(d); }

int fsync(int fd) { return ::fsync(fd); }
int fcntl(int fd, int cmd) { return ::fcntl(fd, cmd); }
#ifdef __APPLE__
int fstatfs(int fd, struct statfs* st) { return ::fstatfs(fd, st); }
#else
int syncFileRange(int fd, off_t offset, off_t n, unsigned flags) { return ::sync_file_range(fd, offset, n, flags); }
#endif

}  // namespace sw::localfs::sys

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
#endif

#include <cstddef>

namespace sw::localfs::sys {

int open(const char* path, int flags, mode_t mode = 0);
int openat(int dirFd, const char* name, int flags, mode_t mode = 0);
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

// Reading a folder: fdopendir takes fd over, closedir closes it.
DIR* fdopendir(int fd);
struct dirent* readdir(DIR* d);
int closedir(DIR* d);

int fsync(int fd);
// fcntl with an argument-less command (F_FULLFSYNC, F_BARRIERFSYNC on macOS).
int fcntl(int fd, int cmd);
#ifdef __APPLE__
int fstatfs(int fd, struct statfs* st);
#else
int syncFileRange(int fd, off_t offset, off_t n, unsigned flags);
#endif

}  // namespace sw::localfs::sys

/*
 * Passes the folder store's operating system calls on, after asking an optional process-wide fault
 * layer whether to fail them instead. The layer is a single atomic pointer, read afresh on each
 * call, so a swap takes effect from the next one. A wrapper asks first and, when refused, sets
 * errno and returns without reaching the system; the two closing calls run first and ask
 * afterwards. Flushes of a whole descriptor take a separate path that looks at what the descriptor
 * is before asking.
 */
#include "localfs/sys.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>
#if defined(__linux__) && __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#include <sys/syscall.h>
// Tells only that the build's kernel headers know openat2; a running kernel without it answers
// ENOSYS at the call, the same errno as the fallback branch.
#define SW_OPENAT2 1
#endif

#include <atomic>
#include <cerrno>

namespace sw::localfs::sys {

namespace {

// Not owned: nothing here deletes a layer, neither the one replaced nor the last one.
std::atomic<Faults*> installed{nullptr};

// The errno a fault layer wants the call to fail with, or 0. Without a layer (always, in the
// program) a call pays one load and one branch for it.
int faultOf(Call call) {
    // Loaded once into a local, since a second load could find nullptr after the check. Acquire
    // pairs with the exchange in installFaults, so the layer is seen fully built.
    Faults* f = installed.load(std::memory_order_acquire);
    if (f == nullptr) return 0;
    return f->fault(call);
}

// A flush is asked about as a folder's or a file's: the layer's question is which step it is.
int flushFault(int fd) {
    Faults* f = installed.load(std::memory_order_acquire);
    if (f == nullptr) return 0;
    struct stat st;
    // Calls the system's fstat directly, so this look is not itself put to the layer as a stat. If
    // it fails, the descriptor counts as a file.
    const bool folder = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
    return f->fault(folder ? Call::flushFolder : Call::flush);
}

int failWith(int e) {
    errno = e;
    return -1;
}

// For calls made before the layer is asked: its failure replaces theirs, else theirs stands.
int after(Call call, int result) {
    // Asking the layer may change errno. A close that failed with EIO must still show EIO when the
    // layer answers 0.
    const int saved = errno;
    if (int e = faultOf(call)) return failWith(e);
    errno = saved;
    return result;
}

}  // namespace

Faults* installFaults(Faults* faults) { return installed.exchange(faults, std::memory_order_acq_rel); }

int open(const char* path, int flags, mode_t mode) {
    if (int e = faultOf(Call::open)) return failWith(e);
    return ::open(path, flags, mode);
}
int openat(int dirFd, const char* name, int flags, mode_t mode) {
    if (int e = faultOf(Call::open)) return failWith(e);
    return ::openat(dirFd, name, flags, mode);
}
int openBeneath(int dirFd, const char* path, int flags) {
    if (int e = faultOf(Call::open)) return failWith(e);
#if defined(SW_OPENAT2) && defined(SYS_openat2)
    // Zeroed throughout because openat2 rejects a mode given without a creating flag.
    struct open_how how {};
    how.flags = uint64_t(flags);
    // The first flag refuses absolute paths and a ".." that climbs out; the second refuses links
    // even when they lead back inside the tree.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    return int(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
#else
    (void)dirFd;
    (void)path;
    (void)flags;
    // walk() takes any failure here as a cue to go folder by folder, so this costs speed, not
    // function.
    return failWith(ENOSYS);
#endif
}
// The argument is evaluated before after() is entered, so the descriptor is released whatever the
// layer answers.
int close(int fd) { return after(Call::close, ::close(fd)); }
ssize_t read(int fd, void* buf, size_t n) {
    if (int e = faultOf(Call::read)) return failWith(e);
    return ::read(fd, buf, n);
}
ssize_t write(int fd, const void* buf, size_t n) {
    if (int e = faultOf(Call::write)) return failWith(e);
    return ::write(fd, buf, n);
}

int stat(const char* path, struct stat* st) {
    if (int e = faultOf(Call::stat)) return failWith(e);
    return ::stat(path, st);
}
int fstat(int fd, struct stat* st) {
    if (int e = faultOf(Call::stat)) return failWith(e);
    return ::fstat(fd, st);
}
int fstatat(int dirFd, const char* name, struct stat* st, int flags) {
    if (int e = faultOf(Call::stat)) return failWith(e);
    return ::fstatat(dirFd, name, st, flags);
}
int fchmod(int fd, mode_t mode) {
    if (int e = faultOf(Call::chmod)) return failWith(e);
    return ::fchmod(fd, mode);
}
int futimens(int fd, const struct timespec times[2]) {
    if (int e = faultOf(Call::fileTime)) return failWith(e);
    return ::futimens(fd, times);
}
int utimensat(int dirFd, const char* name, const struct timespec times[2], int flags) {
    if (int e = faultOf(Call::fileTime)) return failWith(e);
    return ::utimensat(dirFd, name, times, flags);
}

int mkdirat(int dirFd, const char* name, mode_t mode) {
    if (int e = faultOf(Call::mkdir)) return failWith(e);
    return ::mkdirat(dirFd, name, mode);
}
int unlinkat(int dirFd, const char* name, int flags) {
    if (int e = faultOf(Call::unlink)) return failWith(e);
    return ::unlinkat(dirFd, name, flags);
}
int renameat(int fromDir, const char* from, int toDir, const char* to) {
    if (int e = faultOf(Call::rename)) return failWith(e);
    return ::renameat(fromDir, from, toDir, to);
}
int renameatExclusive(int fromDir, const char* from, int toDir, const char* to) {
    if (int e = faultOf(Call::renameExclusive)) return failWith(e);
#ifdef __APPLE__
    return ::renameatx_np(fromDir, from, toDir, to, RENAME_EXCL);
#else
    return ::renameat2(fromDir, from, toDir, to, RENAME_NOREPLACE);
#endif
}

DIR* fdopendir(int fd) {
    if (int e = faultOf(Call::readFolder)) {
        errno = e;
        return nullptr;
    }
    return ::fdopendir(fd);
}
// nullptr means both the end and a failure, and only errno tells them apart: entries() zeroes it
// before each call. A layer that answers 0 must therefore leave errno alone, or a normal end reads
// as an error.
struct dirent* readdir(DIR* d) {
    if (int e = faultOf(Call::readFolder)) {
        errno = e;
        return nullptr;
    }
    return ::readdir(d);
}
int closedir(DIR* d) { return after(Call::close, ::closedir(d)); }

int fsync(int fd) {
    if (int e = flushFault(fd)) return failWith(e);
    return ::fsync(fd);
}
// Whatever cmd is, the layer hears it as a flush, so commands of another kind do not belong here.
int fcntl(int fd, int cmd) {
    if (int e = flushFault(fd)) return failWith(e);
    return ::fcntl(fd, cmd);
}
#ifdef __APPLE__
int fstatfs(int fd, struct statfs* st) {
    if (int e = faultOf(Call::freeSpace)) return failWith(e);
    return ::fstatfs(fd, st);
}
int statfs(const char* path, struct statfs* st) {
    if (int e = faultOf(Call::freeSpace)) return failWith(e);
    return ::statfs(path, st);
}
#else
int syncfs(int fd) {
    if (int e = flushFault(fd)) return failWith(e);
    return ::syncfs(fd);
}
// Asked as a file's flush outright, without the fstat that flushFault spends.
int syncFileRange(int fd, off_t offset, off_t n, unsigned flags) {
    if (int e = faultOf(Call::flush)) return failWith(e);
    return ::sync_file_range(fd, offset, n, flags);
}
int statvfs(const char* path, struct statvfs* st) {
    if (int e = faultOf(Call::freeSpace)) return failWith(e);
    return ::statvfs(path, st);
}
#endif

}  // namespace sw::localfs::sys

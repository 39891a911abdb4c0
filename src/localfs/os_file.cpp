#include "localfs/os_file.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __APPLE__
#include <sys/mount.h>
#else
#include <sys/vfs.h>

#include "localfs/journal_linux.h"
#endif

#include <cerrno>
#include <cstdio>

#include "localfs/sys.h"

namespace sw::localfs {

namespace {

struct fileTimes {
    struct timespec ts[2];
    explicit fileTimes(Time t) {
        ts[0].tv_sec = time_t(t.unixSeconds());
        ts[0].tv_nsec = long(t.unixNanosPart());
        ts[1] = ts[0];
    }
};

bool flushUnsupported(int e) { return e == EINVAL || e == ENOTSUP || e == ENOSYS || e == EBADF; }

}  // namespace

std::string joinPath(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (out.empty() || out.back() != '/') out.push_back('/');
    out += name;
    return out;
}

std::string parentOf(std::string_view p) {
    auto slash = p.rfind('/');
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(p.substr(0, slash));
}

int closeFile(int fd) { return sys::close(fd) == 0 || errno == EINTR ? 0 : errno; }

int writeAll(int fd, std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = sys::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data = data.subspan(size_t(n));
    }
    return 0;
}

int flushToDevice(int fd) {
#ifdef __APPLE__
    // fsync on macOS leaves the data in the drive's cache; F_FULLFSYNC makes the drive write it
    // out. Only a file system without it (some network and FUSE ones) falls back to fsync's
    // promise: any other failure, such as EIO, is this flush's failure, not a reason to try the
    // weaker call and report success.
    for (;;) {
        if (sys::fcntl(fd, F_FULLFSYNC) == 0) return 0;
        if (errno == EINTR) continue;
        if (!flushUnsupported(errno) && errno != ENOTTY) return errno;
        break;
    }
#endif
    while (sys::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return flushUnsupported(errno) ? 0 : errno;
    }
    return 0;
}

bool canFlushWholeFileSystem(int fd) {
#ifdef __APPLE__
    // APFS and HFS+ commit all of a volume's metadata together, so one F_FULLFSYNC also makes
    // renames in other folders durable; exFAT and FAT drives have no such journal.
    struct statfs st;
    if (sys::fstatfs(fd, &st) != 0) return false;
    const std::string_view type = st.f_fstypename;
    return type == "apfs" || type == "hfs";
#else
    return journalCommitFlushesFirst(fd);
#endif
}

int flushWholeFileSystem(int fd) {
#ifdef __APPLE__
    return flushToDevice(fd);
#else
    // Not a folder's fsync: on ext4 that commits only up to the transaction that last changed
    // that folder, and a rename into another folder made a moment later may sit in the next
    // one, uncommitted. syncfs commits the running transaction, every folder's renames in it.
    while (sys::syncfs(fd) != 0) {
        if (errno == EINTR) continue;
        return errno;
    }
    return 0;
#endif
}

int orderBeforeLaterWrites(int fd) {
#if defined(__APPLE__) && defined(F_BARRIERFSYNC)
    for (;;) {
        if (sys::fcntl(fd, F_BARRIERFSYNC) == 0) return 0;
        if (errno != EINTR) return flushUnsupported(errno) || errno == ENOTTY ? ENOTSUP : errno;
    }
#elif defined(__APPLE__)
    (void)fd;
    return ENOTSUP;
#else
    // The file's data written out and waited for (it may still sit in the drive's cache; the
    // journal commit that names it flushes that cache first). Its block allocation is then in
    // the journal's running transaction, ahead of the rename.
    constexpr unsigned all = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    for (;;) {
        if (sys::syncFileRange(fd, 0, 0, all) == 0) return 0;
        if (errno != EINTR) return flushUnsupported(errno) || errno == ESPIPE ? ENOTSUP : errno;
    }
#endif
}

std::optional<int> renameExclusive(int fromDir, const std::string& from, int toDir, const std::string& to) {
    if (sys::renameatExclusive(fromDir, from.c_str(), toDir, to.c_str()) == 0) return 0;
    int e = errno;
    if (e == EINVAL || e == ENOTSUP || e == ENOSYS) return std::nullopt;
    return e;
}

int setFileTime(int fd, Time t) { return sys::futimens(fd, fileTimes(t).ts) == 0 ? 0 : errno; }

int setFileTime(int dirFd, const std::string& name, Time t) {
    return sys::utimensat(dirFd, name.c_str(), fileTimes(t).ts, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
}

Time modTime(const struct stat& st) {
#ifdef __APPLE__
    return Time::fromUnix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
    return Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
}

}  // namespace sw::localfs

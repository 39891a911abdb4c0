#include "localfs/durable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/crypto.h"
#include "core/os_error.h"
#include "localfs/os_file.h"

namespace sw::localfs {

namespace {

// Per write in progress; the copy engine runs up to 24 at once. Small files (mail, settings)
// get a small buffer, which also spares them a fresh memory mapping each.
constexpr size_t copyBufferSize = 256 * 1024;
constexpr size_t minCopyBufferSize = 4096;

// The random part of a temporary file's name: this many bytes, as lowercase hexadecimal.
constexpr size_t tmpRandomBytes = 6;

// The temporary file of one write; removed unless it was renamed to its final name.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) closeFile(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates a new, not yet existing file in folder; tried tells which path was tried.
    int create(const std::string& folder, std::string_view prefix, mode_t mode, std::string& tried) {
        std::string suffix;
        try {
            suffix = hexLower(randomBytes(tmpRandomBytes));
        } catch (const std::exception&) {
            tried = joinPath(folder, prefix);
            return EAGAIN;
        }
        tried = joinPath(folder, std::string(prefix) + suffix);
        int fd = ::open(tried.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return errno;
        fd_ = fd;
        path_ = tried;
        return 0;
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    int close() {
        int fd = fd_;
        fd_ = -1;
        return closeFile(fd);
    }

    // The file now has its final name; nothing to remove.
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

// Copies body into fd; bytes counts what was written.
Status copyInto(int fd, std::string_view shown, Reader& body, int64_t size, int64_t& bytes) {
    size_t bufSize = copyBufferSize;
    if (size >= 0) bufSize = std::clamp(size_t(size) + 1, minCopyBufferSize, copyBufferSize);
    auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
    for (;;) {
        auto n = body.read(std::span<char>(buf.get(), bufSize));
        if (!n) return fail(n.error());
        if (*n == 0) return {};
        if (int e = writeAll(fd, std::span<const char>(buf.get(), *n))) return fail(osError(shown, e));
        bytes += int64_t(*n);
    }
}

// What writes cut off left in folder (see DurableWrite::leftoversAfter); failures are ignored:
// the next write tries again.
void removeLeftovers(const std::string& folder, std::string_view tmpPrefix, Duration olderThan, Clock& clock) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return;
    const Time cutoff = clock.Now() - olderThan;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view name = e->d_name;
        if (!name.starts_with(tmpPrefix)) continue;
        std::string_view digits = name.substr(tmpPrefix.size());
        bool ours = digits.size() == 2 * tmpRandomBytes && std::all_of(digits.begin(), digits.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
        if (!ours) continue;
        const std::string p = joinPath(folder, name);
        struct stat st;
        if (::lstat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && modTime(st) < cutoff) ::unlink(p.c_str());
    }
}

// The flush that puts a written file's data on the device before its name: its own, or
// ordering it before later writes and sharing the group's flush after the rename (see
// flush_group.h). grouped tells which; a grouped write is then arriving at the group.
int flushData(int fd, FlushGroup* group, bool& grouped, FlushGroup::Arrival& arrival) {
    grouped = group != nullptr && group->joins(fd);
    if (!grouped) return flushToDevice(fd);
    arrival = group->arriving();
    int e = orderBeforeLaterWrites(fd);
    if (e != ENOTSUP) return e;
    // No ordering call here: only a flush of the file's own puts its data on the drive first.
    grouped = false;
    arrival = {};
    return flushToDevice(fd);
}

// The flush that makes the rename in folder durable: the group's or the folder's own.
int flushName(const std::string& folder, FlushGroup* group, bool grouped, FlushGroup::Arrival arrival) {
    if (!grouped) return flushFolder(folder);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return flushFolder(folder);
    int e = group->flush(fd, std::move(arrival));
    closeFile(fd);
    return e;
}

}  // namespace

Status writeDurably(const std::string& target, Reader& body, int64_t size, const DurableWrite& how) {
    const std::string folder = parentOf(target);
    TempFile tmp;
    std::string tried;
    if (int e = tmp.create(folder, how.tmpPrefix, how.mode, tried))
        return fail(osError(how.shownAs.empty() ? tried : how.shownAs, e));
    const std::string& shown = how.shownAs.empty() ? tmp.path() : how.shownAs;
    // The umask may have narrowed the mode further; the owner must still be able to read it.
    if (how.exactMode && ::fchmod(tmp.fd(), how.mode) != 0) return fail(lastOSError(shown));

    int64_t written = 0;
    Status copied = copyInto(tmp.fd(), shown, body, size, written);
    if (copied && size >= 0 && written != size) copied = fail(errorf("записано {} байт из {}", written, size));
    // The data must be on the device before the name is: otherwise a power cut could leave an
    // empty or short file under the final name, which later runs take for a good copy.
    bool grouped = false;
    FlushGroup::Arrival arrival;  // ends on every early return
    if (copied && how.flush) {
        if (int e = flushData(tmp.fd(), how.group, grouped, arrival)) copied = fail(osError(shown, e));
    }
    // The time goes with the data: a file that took its name with the time of the write would
    // look newer than its source to every later run, if the process ended before a later touch.
    // Set after the flush, which on some file systems still counts as a write.
    if (copied && !how.modTime.isZero()) {
        if (int e = setFileTime(tmp.fd(), how.modTime)) {
            Error cause = osError(shown, e);
            copied = fail(wrapf(cause, "время файла не выставлено: {}", cause));
        }
    }
    int closeErr = tmp.close();
    if (!copied) return copied;
    if (closeErr != 0) return fail(osError(shown, closeErr));

    if (how.whenTaken) {
        std::optional<int> excl = renameExclusive(tmp.path(), target);
        bool taken = excl && *excl == EEXIST;
        if (!excl) {
            struct stat st;
            taken = ::lstat(target.c_str(), &st) == 0;
        }
        if (taken) {
            if (auto s = how.whenTaken(); !s) return s;
        }
        if (excl && !taken && *excl != 0) return fail(osError(target, *excl));
        if ((!excl || taken) && ::rename(tmp.path().c_str(), target.c_str()) != 0) return fail(lastOSError(target));
    } else if (::rename(tmp.path().c_str(), target.c_str()) != 0) {
        return fail(lastOSError(target));
    }
    tmp.release();

    if (how.flush) {
        if (int e = flushName(folder, how.group, grouped, std::move(arrival))) return fail(osError(folder, e));
    }
    if (how.leftoversAfter > Duration::zero()) removeLeftovers(folder, how.tmpPrefix, how.leftoversAfter, *how.clock);
    return {};
}

}  // namespace sw::localfs

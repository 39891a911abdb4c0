#include "localfs/durable.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <utility>

#include "core/crypto.h"
#include "core/mutex.h"
#include "core/os_error.h"
#include "localfs/os_file.h"
#include "localfs/sys.h"

namespace sw::localfs {

namespace {

// Per write in progress; the copy engine runs up to 24 at once. Small files (mail, settings)
// get a small buffer, which also spares them a fresh memory mapping each.
constexpr size_t copyBufferSize = 256 * 1024;
constexpr size_t minCopyBufferSize = 4096;

// The random part of a temporary file's name: this many bytes, as lowercase hexadecimal.
constexpr size_t tmpRandomBytes = 6;

// Creations in one folder take turns on a lock of ours, folders sharing a few such locks by
// their paths. The kernel makes them take turns at the folder's own lock anyway, and there its
// waiters spin while they wait: with two dozen writers in one folder that costs more CPU than
// the creations themselves, while sleeping on our lock costs one wake-up.
Mutex& creationTurn(const std::string& folderPath) {
    static Mutex turns[64];
    return turns[std::hash<std::string>{}(folderPath) % std::size(turns)];
}

// The temporary file of one write in its folder; removed unless it was renamed to its final
// name.
class tempFile {
public:
    explicit tempFile(const Folder& folder) : folder_(folder) {}
    tempFile(const tempFile&) = delete;
    tempFile& operator=(const tempFile&) = delete;
    ~tempFile() {
        if (fd_ >= 0) closeFile(fd_);
        if (!name_.empty()) sys::unlinkat(folder_.fd.get(), name_.c_str(), 0);
    }

    // Creates a new, not yet existing file; tried tells which path was tried.
    int create(std::string_view prefix, mode_t mode, std::string& tried) {
        std::string suffix;
        try {
            suffix = hexLower(randomBytes(tmpRandomBytes));
        } catch (const std::exception&) {
            tried = joinPath(folder_.path, prefix);
            return EAGAIN;
        }
        std::string name = std::string(prefix) + suffix;
        tried = joinPath(folder_.path, name);
        // Exclusive creation never follows a link; O_NOFOLLOW says so where that is not enough.
        int fd;
        {
            MutexLock turn(creationTurn(folder_.path));
            fd =
                sys::openat(folder_.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
            if (fd < 0) return errno;
        }
        fd_ = fd;
        name_ = std::move(name);
        path_ = tried;
        return 0;
    }

    const std::string& name() const { return name_; }
    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    int close() {
        int fd = fd_;
        fd_ = -1;
        return closeFile(fd);
    }

    // The file now has its final name; nothing to remove.
    void release() { name_.clear(); }

private:
    const Folder& folder_;
    int fd_ = -1;
    std::string name_;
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
void removeLeftovers(const Folder& folder, std::string_view tmpPrefix, Duration olderThan, Clock& clock) {
    auto names = entries(folder);
    if (!names) return;
    const Time cutoff = clock.Now() - olderThan;
    for (const Entry& e : *names) {
        if (!e.name.starts_with(tmpPrefix)) continue;
        std::string_view digits = std::string_view(e.name).substr(tmpPrefix.size());
        bool ours = digits.size() == 2 * tmpRandomBytes && std::all_of(digits.begin(), digits.end(), [](char c) {
                        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
                    });
        if (!ours) continue;
        struct stat st;
        if (sys::fstatat(folder.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
            modTime(st) < cutoff)
            sys::unlinkat(folder.fd.get(), e.name.c_str(), 0);
    }
}

// The flush that puts a written file's data on the device before its name: its own, or
// ordering it before later writes and sharing the group's flush after the rename (see
// flush_group.h). grouped tells which; a write with a group is then arriving at the group's
// flush or, when it flushed on its own, at its folder's.
int flushData(int fd, const Folder& folder, FlushGroup* group, bool& grouped, FlushGroup::Arrival& arrival) {
    grouped = group != nullptr && group->joins(fd);
    if (grouped) {
        arrival = group->arriving();
        int e = orderBeforeLaterWrites(fd);
        if (e != ENOTSUP) return e;
        // No ordering call here: only a flush of the file's own puts its data on the drive first.
        grouped = false;
        arrival = {};
    }
    int e = flushToDevice(fd);
    if (e == 0 && group != nullptr) arrival = group->arrivingIn(folder.fd.get());
    return e;
}

// The flush that makes the rename in folder durable: the group's, the folder's shared with the
// other writes into it, or the folder's own. With a step (the rename itself), a shared flush
// lets the writer that makes it rename too (flush_group.h); stepResult is the step's.
int flushName(const Folder& folder, FlushGroup* group, bool grouped, FlushGroup::Arrival arrival,
              const std::function<int()>* step = nullptr, int* stepResult = nullptr) {
    if (group == nullptr) return flushToDevice(folder.fd.get());
    if (step == nullptr) {
        if (grouped) return group->flush(folder.fd.get(), std::move(arrival));
        return group->flushFolder(folder.fd.get(), std::move(arrival));
    }
    if (grouped) return group->flush(folder.fd.get(), std::move(arrival), *step, *stepResult);
    return group->flushFolder(folder.fd.get(), std::move(arrival), *step, *stepResult);
}

// Creates the temporary file and writes body into it with its permissions and time, its data
// flushed (see flushData: grouped and arrival are set as there); closed on success.
Status fillTemp(tempFile& tmp, const Folder& folder, Reader& body, int64_t size, const DurableWrite& how, bool& grouped,
                FlushGroup::Arrival& arrival) {
    std::string tried;
    if (int e = tmp.create(how.tmpPrefix, how.mode, tried))
        return fail(osError(how.shownAs.empty() ? tried : how.shownAs, e));
    const std::string& shown = how.shownAs.empty() ? tmp.path() : how.shownAs;
    // The umask may have narrowed the mode further; the owner must still be able to read it.
    if (how.exactMode && sys::fchmod(tmp.fd(), how.mode) != 0) return fail(lastOSError(shown));

    int64_t written = 0;
    Status copied = copyInto(tmp.fd(), shown, body, size, written);
    if (copied && size >= 0 && written != size) copied = fail(errorf("записано {} байт из {}", written, size));
    // The data must be on the device before the name is: otherwise a power cut could leave an
    // empty or short file under the final name, which later runs take for a good copy.
    if (copied && how.flush) {
        if (int e = flushData(tmp.fd(), folder, how.group, grouped, arrival)) copied = fail(osError(shown, e));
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
    return {};
}

// Renames the temporary file to name only where name is free, with the group's shared flush
// (flushName with the rename as its step). Returns the write's result once renamed; nothing
// when name was taken or the rename failed, with excl as renameExclusive left it.
std::optional<Status> renameAndFlushShared(tempFile& tmp, const Folder& folder, const std::string& name,
                                           const DurableWrite& how, bool grouped, FlushGroup::Arrival& arrival,
                                           std::optional<int>& excl) {
    const int dir = folder.fd.get();
    const std::function<int()> rename = [&] {
        excl = renameExclusive(dir, tmp.name(), dir, name);
        return excl && *excl == 0 ? 0 : EEXIST;
    };
    int renamed = -1;
    const int e = flushName(folder, how.group, grouped, std::move(arrival), &rename, &renamed);
    if (renamed != 0) return std::nullopt;
    tmp.release();
    if (e != 0) return fail(osError(folder.path, e));
    if (how.leftoversAfter > Duration::zero()) removeLeftovers(folder, how.tmpPrefix, how.leftoversAfter, *how.clock);
    return Status{};
}

// Gives the temporary file its final name: without whenTaken over any older file; with it,
// exclusively (unless triedExclusive, where excl tells how that went), and over a taken name
// only when whenTaken allows.
Status renameTemp(const tempFile& tmp, const Folder& folder, const std::string& name, const DurableWrite& how,
                  std::optional<int>& excl, bool triedExclusive) {
    const std::string target = joinPath(folder.path, name);
    const int dir = folder.fd.get();
    if (how.whenTaken) {
        if (!triedExclusive) excl = renameExclusive(dir, tmp.name(), dir, name);
        bool taken = excl && *excl == EEXIST;
        if (!excl) {
            // A look that fails tells nothing; taking it for a free name would replace unasked.
            struct stat st;
            taken = sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            if (!taken && errno != ENOENT) return fail(lastOSError(target));
        }
        if (taken) {
            if (auto s = how.whenTaken(); !s) return s;
        }
        if (excl && !taken && *excl != 0) return fail(osError(target, *excl));
        if ((!excl || taken) && sys::renameat(dir, tmp.name().c_str(), dir, name.c_str()) != 0)
            return fail(lastOSError(target));
    } else if (sys::renameat(dir, tmp.name().c_str(), dir, name.c_str()) != 0) {
        return fail(lastOSError(target));
    }
    return {};
}

}  // namespace

Status writeDurably(const std::string& target, Reader& body, int64_t size, const DurableWrite& how) {
    const std::string folderPath = parentOf(target);
    auto folder = openTop(folderPath);
    if (!folder)
        return fail(osError(how.shownAs.empty() ? joinPath(folderPath, how.tmpPrefix) : how.shownAs, folder.error()));
    const size_t slash = target.rfind('/');
    return writeDurablyAt(*folder, slash == std::string::npos ? target : target.substr(slash + 1), body, size, how);
}

Status writeDurablyAt(const Folder& folder, const std::string& name, Reader& body, int64_t size,
                      const DurableWrite& how) {
    tempFile tmp(folder);
    bool grouped = false;
    FlushGroup::Arrival arrival;  // ends on every early return
    if (auto s = fillTemp(tmp, folder, body, size, how, grouped, arrival); !s) return s;

    // Both names are in the folder's descriptor: the rename cannot land anywhere else, whatever
    // became of the folder's path meanwhile.
    std::optional<int> excl;
    bool triedExclusive = false;
    if (how.whenTaken && how.flush && how.group != nullptr) {
        // The usual case, a name not yet taken: renamed and flushed together with the other
        // writes of the moment. Anything else is settled below, with a flush of its own.
        if (auto done = renameAndFlushShared(tmp, folder, name, how, grouped, arrival, excl)) return *done;
        triedExclusive = true;
    }
    if (auto s = renameTemp(tmp, folder, name, how, excl, triedExclusive); !s) return s;
    tmp.release();

    if (how.flush) {
        if (int e = flushName(folder, how.group, grouped, std::move(arrival))) return fail(osError(folder.path, e));
    }
    if (how.leftoversAfter > Duration::zero()) removeLeftovers(folder, how.tmpPrefix, how.leftoversAfter, *how.clock);
    return {};
}

}  // namespace sw::localfs

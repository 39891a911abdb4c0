#include "localfs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/crypto.h"
#include "core/text.h"
#include "localfs/os_error.h"

namespace sw::localfs {

namespace {

constexpr std::string_view tmpPrefix = "%tmp-";
// Listed times are this much later than the files' own, so a file touched to a source's time
// never looks older than the source because of a coarse file system clock.
constexpr auto listMargin = std::chrono::seconds(2);
// Temporary files this old belong to no write in progress any more.
constexpr auto tmpMaxAge = std::chrono::hours(1);
// Per write in progress; the engine runs up to 24 at once. Small objects (mail) get a small
// buffer, which also spares them a fresh memory mapping each.
constexpr size_t copyBufferSize = 256 * 1024;
constexpr size_t minCopyBufferSize = 4096;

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

Time modTime(const struct stat& st) {
#ifdef __APPLE__
    return Time::fromUnix(st.st_mtimespec.tv_sec, st.st_mtimespec.tv_nsec);
#else
    return Time::fromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
#endif
}

int closeRetry(int fd) {
    // After EINTR the descriptor is gone on Linux and macOS alike; retrying could close another.
    return ::close(fd) == 0 || errno == EINTR ? 0 : errno;
}

// Some file systems (certain network and FUSE ones) cannot flush at all; there is nothing more
// to do for them than what the kernel already does.
bool flushUnsupported(int e) { return e == EINVAL || e == ENOTSUP || e == ENOSYS || e == EBADF; }

// Flushes what was written through fd to the device, as far as the platform allows: on macOS
// fsync leaves the data in the drive's own cache, F_FULLFSYNC empties that too.
int flushToDevice(int fd) {
#ifdef __APPLE__
    if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
    while (::fsync(fd) != 0) {
        if (errno == EINTR) continue;
        return flushUnsupported(errno) ? 0 : errno;
    }
    return 0;
}

// Makes a finished rename in folder survive a power cut.
int flushFolder(const std::string& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return flushUnsupported(errno) || errno == EACCES ? 0 : errno;
    int e = flushToDevice(fd);
    closeRetry(fd);
    return e;
}

// Creates folder and the folders above it up to root, mode 0755 before the umask. Folders that
// another task creates at the same moment are fine: only a path part that is not a folder
// fails. root itself is never created: when it is gone, the drive is, and writing would fill
// whatever disk holds the empty mount point instead.
int makeFolders(const std::string& folder, const std::string& root) {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT || folder.size() <= root.size()) return errno;
    if (int e = makeFolders(parentOf(folder), root)) return e;
    if (::mkdir(folder.c_str(), 0755) == 0) return 0;
    int e = errno;
    if (e == EEXIST && ::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    return e;
}

// A rename that fails with EEXIST instead of replacing; nullopt where the file system cannot
// do that, so the caller checks by hand.
std::optional<int> renameExclusive(const std::string& from, const std::string& to) {
#ifdef __APPLE__
    if (::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0) return 0;
#else
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
#endif
    int e = errno;
    if (e == EINVAL || e == ENOTSUP || e == ENOSYS) return std::nullopt;
    return e;
}

// On a file system that ignores case, a file for one key can answer to another key's name
// ("Фото.JPG" and "фото.jpg"). Replacing it would lose the other key's copy for good. Called
// when something answers to name in folder: nullopt when that is name's own file, otherwise
// the decoded name of the other file (empty when it cannot be told). Names that differ only in
// Unicode normalisation are the same name: some file systems keep every name decomposed.
std::optional<std::string> foreignHolder(const std::string& folder, const std::string& name) {
    std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
    if (!d) return std::nullopt;
    std::string want = toNFC(DecodeName(name));
    std::string wantLower = toLower(want);
    std::string other;
    while (dirent* e = ::readdir(d.get())) {
        std::string_view n = e->d_name;
        if (n == name) return std::nullopt;
        std::string key = toNFC(DecodeName(n));
        if (key == want) return std::nullopt;
        if (other.empty() && toLower(key) == wantLower) other = key;
    }
    return other;
}

// The temporary file of one write; removed unless it was renamed to its final name.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() {
        if (fd_ >= 0) closeRetry(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // Creates a new, not yet existing file in folder.
    int create(const std::string& folder) {
        std::string suffix;
        try {
            suffix = hexLower(randomBytes(6));
        } catch (const std::exception&) {
            return EAGAIN;
        }
        std::string p = joinPath(folder, std::string(tmpPrefix) + suffix);
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0) return errno;
        fd_ = fd;
        path_ = std::move(p);
        return 0;
    }

    const std::string& path() const { return path_; }
    int fd() const { return fd_; }

    int close() {
        int fd = fd_;
        fd_ = -1;
        return closeRetry(fd);
    }

    // The file now has its final name; nothing to remove.
    void release() { path_.clear(); }

private:
    int fd_ = -1;
    std::string path_;
};

int writeAll(int fd, std::span<const char> data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data = data.subspan(size_t(n));
    }
    return 0;
}

// Copies body into fd; bytes counts what was written.
Status copyInto(int fd, const std::string& path, Reader& body, int64_t size, int64_t& bytes) {
    size_t bufSize = copyBufferSize;
    if (size >= 0) bufSize = std::clamp(size_t(size) + 1, minCopyBufferSize, copyBufferSize);
    auto buf = std::make_unique_for_overwrite<char[]>(bufSize);
    for (;;) {
        auto n = body.read(std::span<char>(buf.get(), bufSize));
        if (!n) return fail(n.error());
        if (*n == 0) return {};
        if (int e = writeAll(fd, std::span<const char>(buf.get(), *n))) return fail(osError(path, e));
        bytes += int64_t(*n);
    }
}

std::vector<std::string_view> splitKey(std::string_view key) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto slash = key.find('/');
        parts.push_back(key.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        key.remove_prefix(slash + 1);
    }
}

struct Walk {
    std::string_view prefix;
    std::chrono::system_clock::time_point tmpCutoff;
    std::vector<mirror::Object>* out;

    // Lists folder, whose key parts (decoded, NFC) are keyDir, and everything below it.
    Status folder(const std::string& folder, const std::string& keyDir) {
        std::vector<std::pair<std::string, unsigned char>> entries;
        {
            std::unique_ptr<DIR, int (*)(DIR*)> d(::opendir(folder.c_str()), ::closedir);
            if (!d) return fail(lastOSError(folder));
            for (;;) {
                errno = 0;
                dirent* e = ::readdir(d.get());
                if (!e) {
                    if (errno != 0) return fail(lastOSError(folder));
                    break;
                }
                std::string_view n = e->d_name;
                if (n == "." || n == "..") continue;
                entries.emplace_back(std::string(n), e->d_type);
            }
        }
        std::sort(entries.begin(), entries.end());
        for (auto& [name, type] : entries) {
            std::string p = joinPath(folder, name);
            if (name.starts_with(tmpPrefix)) {
                removeIfStale(p);
                continue;
            }
            struct stat st;
            bool isDir = type == DT_DIR;
            if (!isDir) {
                // Symbolic links are not followed: a link is listed as what it is.
                if (::lstat(p.c_str(), &st) != 0) return fail(lastOSError(p));
                isDir = S_ISDIR(st.st_mode);
            }
            std::string key = keyDir + toNFC(DecodeName(name));
            if (isDir) {
                if (auto r = this->folder(p, key + "/"); !r) return r;
                continue;
            }
            if (!key.starts_with(prefix)) continue;
            out->push_back(mirror::Object{std::move(key), int64_t(st.st_size), "", modTime(st) + listMargin});
        }
        return {};
    }

    void removeIfStale(const std::string& p) const {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return;
        if (modTime(st).sys() < tmpCutoff) ::unlink(p.c_str());
    }
};

}  // namespace

std::string Dir::path(std::string_view key) const {
    std::string out = Root;
    for (auto part : splitKey(key)) out = joinPath(out, EncodeName(part));
    return out;
}

Result<Dir> New(std::string_view path) {
    if (path.empty()) return fail("папка не указана");
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
    if (ec) return fail(osError(path, ec.value()));
    std::string root = abs.lexically_normal().string();
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(errorf("папки {} нет (диск отключён?)", root));
        return fail(lastOSError(root));
    }
    if (!S_ISDIR(st.st_mode)) return fail(errorf("{} — это файл, а не папка", root));
    return Dir(std::move(root));
}

Status Dir::Check() {
    std::string p = joinPath(Root, "%tmp-check");
    auto failed = [](const Error& cause) { return fail(wrapf(cause, "в папку нельзя записать: {}", cause)); };
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return failed(lastOSError(p));
    int e = writeAll(fd, std::span<const char>("ok", 2));
    int ce = closeRetry(fd);
    if (e == 0) e = ce;
    if (e != 0) {
        ::unlink(p.c_str());
        return failed(osError(p, e));
    }
    if (::unlink(p.c_str()) != 0) return fail(lastOSError(p));
    return {};
}

Result<std::vector<mirror::Object>> Dir::List(std::string_view prefix) {
    std::vector<mirror::Object> out;
    std::string start = Root;
    std::string keyDir;
    if (auto slash = prefix.rfind('/'); slash != std::string_view::npos) {
        start = path(prefix.substr(0, slash));
        // The key of the start folder as listing would form it from the names on disk.
        for (auto part : splitKey(prefix.substr(0, slash))) keyDir += toNFC(DecodeName(EncodeName(part))) + "/";
    }
    // The start folder itself may be a link (a store kept on another drive); what lies below it
    // is listed without following links.
    struct stat st;
    if (::stat(start.c_str(), &st) != 0) {
        if (errno != ENOENT) return fail(lastOSError(start));
        // Nothing stored under the prefix yet, unless the whole store has gone with its drive:
        // an empty listing then would send every object into a folder that is not there.
        if (::stat(Root.c_str(), &st) != 0) return fail(errorf("папки {} нет (диск отключён?)", Root));
        return out;
    }
    // A file where the start folder should be holds no key with this prefix: the prefix goes
    // on past it.
    if (!S_ISDIR(st.st_mode)) return out;
    Walk w{prefix, std::chrono::system_clock::now() - tmpMaxAge, &out};
    if (auto r = w.folder(start, keyDir); !r) return fail(r.error());
    return out;
}

Status Dir::PutStream(std::string_view key, Reader& body, int64_t size, std::string_view) {
    auto keyed = [&](const Error& cause) { return fail(wrapf(cause, "{}: {}", key, cause)); };
    std::string target = path(key);
    std::string folder = parentOf(target);
    std::string name = target.substr(folder.size() + (folder.back() == '/' ? 0 : 1));

    // A part made of one zero byte encodes like the empty part; storing it would replace that
    // part's file, so such a key is refused rather than mixed up with another.
    for (auto part : splitKey(key)) {
        if (part == std::string_view("\0", 1)) {
            return fail(errorf("{}: имя из одного нулевого байта нельзя сохранить в папке", key));
        }
    }

    if (int e = makeFolders(folder, Root)) {
        struct stat st;
        bool gone = e == ENOENT && ::stat(Root.c_str(), &st) != 0;
        Error cause = osError(gone ? Root : folder, e);
        return fail(wrapf(cause, "{}: папка не создаётся: {}", key, cause));
    }

    TempFile tmp;
    if (int e = tmp.create(folder)) return keyed(osError(joinPath(folder, tmpPrefix), e));

    int64_t written = 0;
    Status copied = copyInto(tmp.fd(), tmp.path(), body, size, written);
    if (copied && size >= 0 && written != size) {
        copied = fail(errorf("записано {} байт из {}", written, size));
    }
    // Mail is never copied twice once it exists under its key, so the data must be on the
    // device before the name is: otherwise a power cut could leave an empty or short file that
    // every later run takes for a good copy.
    if (copied && syncWrites) {
        if (int e = flushToDevice(tmp.fd())) copied = fail(osError(tmp.path(), e));
    }
    int closeErr = tmp.close();
    if (!copied) return keyed(copied.error());
    if (closeErr != 0) return keyed(osError(tmp.path(), closeErr));

    std::optional<int> excl = renameExclusive(tmp.path(), target);
    bool taken = excl && *excl == EEXIST;
    if (!excl) {
        struct stat st;
        taken = ::lstat(target.c_str(), &st) == 0;
    }
    if (taken) {
        if (auto other = foreignHolder(folder, name)) {
            if (other->empty()) {
                return fail(
                    errorf("{}: диск не отличает это имя от имени другого файла в папке, "
                           "запись заменила бы тот файл",
                           key));
            }
            return fail(
                errorf("{}: диск не отличает это имя от имени файла «{}» в той же папке, "
                       "запись заменила бы тот файл",
                       key, *other));
        }
    }
    if (!excl || taken) {
        if (::rename(tmp.path().c_str(), target.c_str()) != 0) return keyed(lastOSError(target));
    } else if (*excl != 0) {
        return keyed(osError(target, *excl));
    }
    tmp.release();

    if (syncWrites) {
        if (int e = flushFolder(folder)) return keyed(osError(folder, e));
    }
    return {};
}

Status Dir::Touch(std::string_view key, Time t) {
    std::string p = path(key);
    struct timespec ts[2];
    ts[0].tv_sec = time_t(t.unixSeconds());
    ts[0].tv_nsec = long(t.unixNanosPart());
    ts[1] = ts[0];
    if (::utimensat(AT_FDCWD, p.c_str(), ts, 0) != 0) {
        Error cause = lastOSError(p);
        return fail(wrapf(cause, "{}: время файла не выставлено: {}", key, cause));
    }
    return {};
}

Status Dir::Delete(std::string_view key) {
    std::string p = path(key);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(lastOSError(p));
    return {};
}

}  // namespace sw::localfs

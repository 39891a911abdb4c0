#include "localfs/walk.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "core/os_error.h"
#include "localfs/os_file.h"
#include "localfs/sys.h"

namespace sw::localfs {

namespace {

constexpr int folderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name that would leave the folder it is looked up in, or name no entry of it; the store's
// encoding never makes one.
bool strayName(const std::string& name) {
    return name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos;
}

// Why name in dir could not be opened as a folder. Linux answers ENOTDIR for a link opened with
// O_DIRECTORY | O_NOFOLLOW, macOS ELOOP; a look at the entry itself tells which it is.
int whyNotAFolder(int dir, const std::string& name, int err) {
    if (err != ENOTDIR && err != ELOOP) return err;
    struct stat st;
    if (sys::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
    return err == ELOOP ? ENOTDIR : err;
}

}  // namespace

Fd& Fd::operator=(Fd&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
}

Fd::~Fd() { close(); }

int Fd::close() {
    if (fd_ < 0) return 0;
    return closeFile(std::exchange(fd_, -1));
}

bool Stop::link() const { return err == ELOOP; }

Error Stop::error() const { return link() ? linkError(path) : osError(path, err); }

Error linkError(std::string_view path) {
    return errorf("{} — символическая ссылка, по ссылкам внутри папки копии не ходим", path);
}

std::expected<Folder, int> openTop(const std::string& path) {
    int fd = sys::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return Folder{Fd(fd), path};
}

std::expected<Folder, Stop> walk(const Folder& from, std::span<const std::string> parts, bool create) {
    // Most walks find every folder there already: then one call opens the last, refusing a link
    // anywhere on the way as the steps below do one by one. Anything else takes the steps, which
    // create what is missing and tell where the way ended.
    if (parts.size() > 1 && std::none_of(parts.begin(), parts.end(), strayName)) {
        std::string rel = parts[0];
        for (size_t i = 1; i < parts.size(); i++) rel += "/" + parts[i];
        int fd = sys::openBeneath(from.fd.get(), rel.c_str(), folderFlags);
        if (fd >= 0) return Folder{Fd(fd), joinPath(from.path, rel)};
    }
    Folder cur;
    cur.path = from.path;
    int parent = from.fd.get();
    for (size_t i = 0; i < parts.size(); i++) {
        const std::string& name = parts[i];
        std::string path = joinPath(cur.path, name);
        auto stop = [&](int err) { return std::unexpected(Stop{.path = path, .at = i, .err = err}); };
        if (strayName(name)) return stop(EINVAL);
        int next = sys::openat(parent, name.c_str(), folderFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (sys::mkdirat(parent, name.c_str(), 0755) != 0 && errno != EEXIST) return stop(errno);
            next = sys::openat(parent, name.c_str(), folderFlags);
        }
        if (next < 0) return stop(whyNotAFolder(parent, name, errno));
        cur.fd = Fd(next);
        cur.path = std::move(path);
        parent = next;
    }
    if (!cur.fd) {
        // No parts: a descriptor of its own of from, so that the result always owns what it holds.
        int fd = sys::openat(from.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(Stop{.path = from.path, .at = 0, .err = errno});
        cur.fd = Fd(fd);
    }
    return cur;
}

bool isLink(const Folder& folder, const std::string& name) {
    struct stat st;
    return sys::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Result<std::vector<Entry>> entries(const Folder& folder) {
    // A descriptor of its own: the folder reader moves its offset and closes it.
    int fd = sys::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(lastOSError(folder.path));
    std::unique_ptr<DIR, int (*)(DIR*)> d(sys::fdopendir(fd), sys::closedir);
    if (!d) {
        Error e = lastOSError(folder.path);
        closeFile(fd);
        return fail(e);
    }
    std::vector<Entry> out;
    for (;;) {
        errno = 0;
        dirent* e = sys::readdir(d.get());
        if (!e) {
            if (errno != 0) return fail(lastOSError(folder.path));
            return out;
        }
        std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        out.push_back({std::string(n), e->d_type});
    }
}

}  // namespace sw::localfs

#include "localfs/dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "core/crypto.h"
#include "core/os_error.h"
#include "core/text.h"
#include "localfs/durable.h"
#include "localfs/os_file.h"
#include "mirror/listing.h"

namespace sw::localfs {

namespace {

constexpr std::string_view tmpPrefix = "%tmp-";
// Listed times are this much later than the files' own, so a file touched to a source's time
// never looks older than the source because of a coarse file system clock.
constexpr auto listMargin = std::chrono::seconds(2);
// Temporary files this old belong to no write in progress any more.
constexpr auto tmpMaxAge = std::chrono::hours(1);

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
    Time tmpCutoff;
    mirror::Listing* out;
    // Given: out goes to it each time it holds a page, and starts afresh.
    const std::function<Status(const mirror::Listing&)>* page = nullptr;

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
            out->add(key, int64_t(st.st_size), {}, modTime(st) + listMargin);
            if (page && out->size() == pageSize) {
                if (auto r = (*page)(*out); !r) return r;
                *out = mirror::Listing();
            }
        }
        return {};
    }

    static constexpr size_t pageSize = 4096;

    void removeIfStale(const std::string& p) const {
        struct stat st;
        if (::lstat(p.c_str(), &st) != 0) return;
        if (modTime(st) < tmpCutoff) ::unlink(p.c_str());
    }
};

}  // namespace

Dir::Dir(std::string root) : Root(std::move(root)) {
    struct stat st;
    if (::stat(Root.c_str(), &st) == 0) rootID_ = {.dev = st.st_dev, .ino = st.st_ino, .known = true};
}

bool Dir::Identity::same(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }

Status Dir::stillThere() const {
    struct stat st;
    if (::stat(Root.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(errorf("папки {} нет (диск отключён?)", Root));
        return fail(lastOSError(Root));
    }
    if (rootID_.known && !rootID_.same(st)) return fail(errorf("папки {} нет (диск отключён?)", Root));
    return {};
}

// Mode 0755 before the umask. Folders that another task creates at the same moment are fine:
// only a path part that is not a folder fails. Root itself is never created, and the folders
// below it are made through a descriptor of Root that is checked to be the store's own folder:
// a drive unmounted meanwhile must not have them made in its empty mount point, on whatever
// disk holds that.
int Dir::makeFolders(const std::string& folder) const {
    struct stat st;
    if (::stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
    if (errno != ENOENT || folder.size() <= Root.size()) return errno;
    auto closer = [](const int* fd) { closeFile(*fd); };
    int fd = ::open(Root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    std::unique_ptr<int, decltype(closer)> cur(&fd, closer);
    if (::fstat(fd, &st) != 0) return errno;
    if (rootID_.known && !rootID_.same(st)) return ENODEV;
    std::string_view rel = std::string_view(folder).substr(Root.size());
    for (auto part : splitKey(rel)) {
        if (part.empty()) continue;
        std::string name(part);
        if (::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) return errno;
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (next < 0) return errno;
        closeFile(fd);
        fd = next;
    }
    return 0;
}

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
    int ce = closeFile(fd);
    if (e == 0) e = ce;
    if (e != 0) {
        ::unlink(p.c_str());
        return failed(osError(p, e));
    }
    if (::unlink(p.c_str()) != 0) return fail(lastOSError(p));
    return {};
}

Result<mirror::Listing> Dir::List(std::string_view prefix) {
    mirror::Listing out;
    if (auto r = walk(prefix, out, nullptr); !r) return fail(r.error());
    return out;
}

Status Dir::ListPages(std::string_view prefix, const std::function<Status(const mirror::Listing&)>& page) {
    mirror::Listing out;
    if (auto r = walk(prefix, out, &page); !r) return r;
    return out.empty() ? Status{} : page(out);
}

Status Dir::walk(std::string_view prefix, mirror::Listing& out,
                 const std::function<Status(const mirror::Listing&)>* page) {
    // The whole store gone with its drive, or its empty mount point in its place: an empty
    // listing then would send every object into a folder that is not the chosen one.
    if (auto s = stillThere(); !s) return fail(s.error());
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
        return {};  // nothing stored under the prefix yet
    }
    // A file where the start folder should be holds no key with this prefix: the prefix goes
    // on past it.
    if (!S_ISDIR(st.st_mode)) return {};
    Walk w{prefix, clock->Now() - tmpMaxAge, &out, page};
    return w.folder(start, keyDir);
}

Status Dir::PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) {
    return PutStreamAt(key, body, size, contentType, Time{});
}

Status Dir::PutStreamAt(std::string_view key, Reader& body, int64_t size, std::string_view, Time modTime) {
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

    if (auto s = stillThere(); !s) return keyed(s.error());
    if (int e = makeFolders(folder)) {
        if (auto s = stillThere(); !s) return keyed(s.error());
        Error cause = osError(folder, e);
        return fail(wrapf(cause, "{}: папка не создаётся: {}", key, cause));
    }

    // An existing file is replaced only when it is this key's own.
    bool foreign = false;
    auto whenTaken = [&]() -> Status {
        auto other = foreignHolder(folder, name);
        if (!other) return {};
        foreign = true;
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
    };
    // Mail is never copied twice once it exists under its key, so the data must be on the
    // device before the name is.
    auto s = writeDurably(target, body, size,
                          {.tmpPrefix = std::string(tmpPrefix),
                           .flush = syncWrites,
                           .group = groupFlushes ? flushes_.get() : nullptr,
                           .whenTaken = whenTaken,
                           .modTime = modTime});
    if (!s && !foreign) {
        // A drive unplugged under the write fails it in whatever step came next; the cause is
        // what the user must learn.
        if (auto there = stillThere(); !there) return keyed(there.error());
        return keyed(s.error());
    }
    return s;
}

Result<std::string> Dir::MD5(std::string_view key) {
    auto keyed = [&](const Error& cause) { return fail(wrapf(cause, "{}: {}", key, cause)); };
    if (auto s = stillThere(); !s) return keyed(s.error());
    std::string p = path(key);
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return keyed(lastOSError(p));
    auto closer = [](const int* f) { closeFile(*f); };
    std::unique_ptr<int, decltype(closer)> owned(&fd, closer);
    // One buffer per hashing thread: the check reads thousands of files in a row.
    constexpr size_t bufSize = 1 << 20;
    thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(bufSize);
    Digest d(Digest::Kind::MD5);
    for (;;) {
        ssize_t got = ::read(fd, buf.get(), bufSize);
        if (got < 0) {
            if (errno == EINTR) continue;
            return keyed(lastOSError(p));
        }
        if (got == 0) break;
        d.update(std::string_view(buf.get(), static_cast<size_t>(got)));
    }
    return hexLower(d.finish());
}

Status Dir::Touch(std::string_view key, Time t) {
    if (auto s = stillThere(); !s) return fail(wrapf(s.error(), "{}: {}", key, s.error()));
    std::string p = path(key);
    if (int e = setFileTime(p, t)) {
        Error cause = osError(p, e);
        return fail(wrapf(cause, "{}: время файла не выставлено: {}", key, cause));
    }
    return {};
}

Status Dir::Delete(std::string_view key) {
    if (auto s = stillThere(); !s) return fail(wrapf(s.error(), "{}: {}", key, s.error()));
    std::string p = path(key);
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) return fail(lastOSError(p));
    return {};
}

}  // namespace sw::localfs

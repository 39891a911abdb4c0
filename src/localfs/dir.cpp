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
#include "localfs/sys.h"
#include "localfs/walk.h"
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
// Unicode normalisation are the same name: some file systems keep every name decomposed. A
// folder that cannot be read tells nothing, and is not taken to say that the file is name's.
Result<std::optional<std::string>> foreignHolder(const Folder& folder, const std::string& name) {
    auto names = entries(folder);
    if (!names) return fail(names.error());
    std::string want = toNFC(DecodeName(name));
    std::string wantLower = toLower(want);
    std::string other;
    for (const Entry& e : *names) {
        if (e.name == name) return std::nullopt;
        std::string key = toNFC(DecodeName(e.name));
        if (key == want) return std::nullopt;
        if (other.empty() && toLower(key) == wantLower) other = key;
    }
    return other;
}

// Whether key's new file may replace what answers to name in folder: only when that is this
// key's own file, not a link (the rename would put the copy in its place and drop it unasked),
// nor the file of another key on a disk that ignores case. refused tells that the error is such
// a refusal, which already names the key.
Status mayReplace(const Folder& folder, const std::string& name, std::string_view key, bool& refused) {
    if (isLink(folder, name)) {
        refused = true;
        Error cause = linkError(joinPath(folder.path, name));
        return fail(wrapf(cause, "{}: {}", key, cause));
    }
    auto holder = foreignHolder(folder, name);
    if (!holder) return fail(holder.error());
    const auto& other = *holder;
    if (!other) return {};
    refused = true;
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

// A pipe, socket or device where the store keeps or probes a file.
Error notAFile(std::string_view path) { return errorf("{} — не обычный файл", path); }

std::vector<std::string_view> splitKey(std::string_view key) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto slash = key.find('/');
        parts.push_back(key.substr(0, slash));
        if (slash == std::string_view::npos) return parts;
        key.remove_prefix(slash + 1);
    }
}

// The file names of key's parts, in order.
std::vector<std::string> fileNames(std::string_view key) {
    std::vector<std::string> out;
    for (auto part : splitKey(key)) out.push_back(EncodeName(part));
    return out;
}

struct walkState {
    std::string_view prefix;
    Time tmpCutoff;
    mirror::Listing* out;
    // Given: out goes to it each time it holds a page, and starts afresh.
    const std::function<Status(const mirror::Listing&)>* page = nullptr;

    // Lists folder, whose key parts (decoded, NFC) are keyDir, and everything below it. Links
    // are neither followed nor listed: the keys below one count as missing, and their writes
    // then fail with an error that names the link.
    Status folder(const Folder& folder, const std::string& keyDir) {
        auto names = entries(folder);
        if (!names) return fail(names.error());
        std::sort(names->begin(), names->end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
        for (const Entry& e : *names) {
            if (e.name.starts_with(tmpPrefix)) {
                removeIfStale(folder, e.name);
                continue;
            }
            if (e.type == DT_LNK) continue;
            struct stat st;
            bool isDir = e.type == DT_DIR;
            if (!isDir) {
                if (sys::fstatat(folder.fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                    return fail(lastOSError(joinPath(folder.path, e.name)));
                isDir = S_ISDIR(st.st_mode);
                // A link, or a pipe, socket or device under a key's name, is no copy of the key.
                if (!isDir && !S_ISREG(st.st_mode)) continue;
            }
            std::string key = keyDir + toNFC(DecodeName(e.name));
            if (isDir) {
                auto below = walk(folder, std::span(&e.name, 1), false);
                if (!below) {
                    if (below.error().link()) continue;  // made a link since it was read
                    return fail(below.error().error());
                }
                if (auto r = this->folder(*below, key + "/"); !r) return r;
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

    void removeIfStale(const Folder& folder, const std::string& name) const {
        struct stat st;
        if (sys::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
        if (modTime(st) < tmpCutoff) sys::unlinkat(folder.fd.get(), name.c_str(), 0);
    }
};

}  // namespace

Dir::Dir(std::string root) : Root(std::move(root)) {
    struct stat st;
    if (sys::stat(Root.c_str(), &st) == 0) rootID_ = {.dev = st.st_dev, .ino = st.st_ino, .known = true};
}

bool Dir::identity::same(const struct stat& st) const { return st.st_dev == dev && st.st_ino == ino; }

Status Dir::stillThere() const {
    struct stat st;
    if (sys::stat(Root.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(errorf("папки {} нет (диск отключён?)", Root));
        return fail(lastOSError(Root));
    }
    if (rootID_.known && !rootID_.same(st)) return fail(errorf("папки {} нет (диск отключён?)", Root));
    return {};
}

// Opened afresh for each operation, and the very folder opened is the one checked: a drive
// unmounted meanwhile must not have anything made in its empty mount point, on whatever disk
// holds that. Root itself may be a link; nothing below it is reached but through this.
Result<Folder> Dir::openRoot() const {
    auto top = openTop(Root);
    if (!top) {
        if (top.error() == ENOENT) return fail(errorf("папки {} нет (диск отключён?)", Root));
        return fail(osError(Root, top.error()));
    }
    struct stat st;
    if (sys::fstat(top->fd.get(), &st) != 0) return fail(lastOSError(Root));
    if (rootID_.known && !rootID_.same(st)) return fail(errorf("папки {} нет (диск отключён?)", Root));
    return std::move(*top);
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
    if (sys::stat(root.c_str(), &st) != 0) {
        if (errno == ENOENT) return fail(errorf("папки {} нет (диск отключён?)", root));
        return fail(lastOSError(root));
    }
    if (!S_ISDIR(st.st_mode)) return fail(errorf("{} — это файл, а не папка", root));
    return Dir(std::move(root));
}

Status Dir::Check() {
    constexpr std::string_view name = "%tmp-check";
    std::string p = joinPath(Root, name);
    auto failed = [](const Error& cause) { return fail(wrapf(cause, "в папку нельзя записать: {}", cause)); };
    auto top = openTop(Root);
    if (!top) return failed(osError(p, top.error()));
    const int dir = top->fd.get();
    // Not blocking: opening a pipe planted in the probe's place would wait for a reader.
    int fd = sys::openat(dir, name.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd < 0) {
        int e = errno;
        struct stat st;
        const bool there = sys::fstatat(dir, name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0;
        if (there && S_ISLNK(st.st_mode)) return failed(linkError(p));
        if (there && S_ISFIFO(st.st_mode)) return failed(notAFile(p));
        return failed(osError(p, e));
    }
    int e = writeAll(fd, std::span<const char>("ok", 2));
    int ce = closeFile(fd);
    if (e == 0) e = ce;
    if (e != 0) {
        sys::unlinkat(dir, name.data(), 0);
        return failed(osError(p, e));
    }
    if (sys::unlinkat(dir, name.data(), 0) != 0) return fail(lastOSError(p));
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
    auto root = openRoot();
    if (!root) return fail(root.error());
    std::vector<std::string> parts;
    std::string keyDir;
    if (auto slash = prefix.rfind('/'); slash != std::string_view::npos) {
        parts = fileNames(prefix.substr(0, slash));
        // The key of the start folder as listing would form it from the names on disk.
        for (const auto& name : parts) keyDir += toNFC(DecodeName(name)) + "/";
    }
    auto start = localfs::walk(*root, parts, false);
    if (!start) {
        const Stop& stop = start.error();
        // Nothing stored under the prefix yet. A link on the way holds nothing of the store: the
        // writes of its keys name it. A file where the start folder should be holds no key with
        // this prefix either: the prefix goes on past it.
        if (stop.err == ENOENT || stop.link() || (stop.err == ENOTDIR && stop.at + 1 == parts.size())) return {};
        if (stop.err == ENOTDIR) return fail(osError(path(prefix.substr(0, prefix.rfind('/'))), ENOTDIR));
        return fail(stop.error());
    }
    walkState w{prefix, clock->Now() - tmpMaxAge, &out, page};
    return w.folder(*start, keyDir);
}

Status Dir::PutStream(std::string_view key, Reader& body, int64_t size, std::string_view contentType) {
    return PutStreamAt(key, body, size, contentType, Time{});
}

Status Dir::PutStreamAt(std::string_view key, Reader& body, int64_t size, std::string_view, Time modTime) {
    auto keyed = [&](const Error& cause) { return fail(wrapf(cause, "{}: {}", key, cause)); };
    std::vector<std::string> parts = fileNames(key);
    const std::string name = parts.back();
    parts.pop_back();

    // A part made of one zero byte encodes like the empty part; storing it would replace that
    // part's file, so such a key is refused rather than mixed up with another.
    for (auto part : splitKey(key)) {
        if (part == std::string_view("\0", 1)) {
            return fail(errorf("{}: имя из одного нулевого байта нельзя сохранить в папке", key));
        }
    }

    auto root = openRoot();
    if (!root) return keyed(root.error());
    auto folder = localfs::walk(*root, parts, true);
    if (!folder) {
        if (auto s = stillThere(); !s) return keyed(s.error());
        Error cause = folder.error().error();
        if (folder.error().link()) return keyed(cause);
        return fail(wrapf(cause, "{}: папка не создаётся: {}", key, cause));
    }

    // An existing file is replaced only when it is this key's own.
    bool refused = false;
    auto whenTaken = [&] { return mayReplace(*folder, name, key, refused); };
    // Mail is never copied twice once it exists under its key, so the data must be on the
    // device before the name is.
    auto s = writeDurablyAt(*folder, name, body, size,
                            {.tmpPrefix = std::string(tmpPrefix),
                             .flush = syncWrites,
                             .group = groupFlushes ? flushes_.get() : nullptr,
                             .whenTaken = whenTaken,
                             .modTime = modTime});
    if (!s && !refused) {
        // A drive unplugged under the write fails it in whatever step came next; the cause is
        // what the user must learn.
        if (auto there = stillThere(); !there) return keyed(there.error());
        return keyed(s.error());
    }
    return s;
}

// The folder of key's file and the file's name, reached without following links; nothing is
// created. The error names what was in the way.
Result<std::pair<Folder, std::string>> Dir::reach(std::string_view key, Stop* stop) const {
    auto root = openRoot();
    if (!root) return fail(root.error());
    std::vector<std::string> parts = fileNames(key);
    std::string name = parts.back();
    parts.pop_back();
    auto folder = localfs::walk(*root, parts, false);
    if (!folder) {
        if (stop) *stop = folder.error();
        if (auto s = stillThere(); !s) return fail(s.error());
        return fail(folder.error().error());
    }
    if (isLink(*folder, name)) {
        if (stop) *stop = Stop{.path = joinPath(folder->path, name), .at = parts.size(), .err = ELOOP};
        return fail(linkError(joinPath(folder->path, name)));
    }
    return std::pair{std::move(*folder), std::move(name)};
}

Result<std::string> Dir::MD5(std::string_view key) {
    auto keyed = [&](const Error& cause) { return fail(wrapf(cause, "{}: {}", key, cause)); };
    auto at = reach(key, nullptr);
    if (!at) return keyed(at.error());
    const auto& [folder, name] = *at;
    const std::string p = joinPath(folder.path, name);
    // Not blocking: a pipe under the key's name would wait for a writer that never comes.
    int fd = sys::openat(folder.fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return keyed(errno == ELOOP ? linkError(p) : lastOSError(p));
    Fd owned(fd);
    struct stat st;
    if (sys::fstat(fd, &st) != 0) return keyed(lastOSError(p));
    if (!S_ISREG(st.st_mode)) return keyed(notAFile(p));
    // One buffer per hashing thread: the check reads thousands of files in a row.
    constexpr size_t bufSize = 1 << 20;
    thread_local std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(bufSize);
    Digest d(Digest::Kind::MD5);
    for (;;) {
        ssize_t got = sys::read(fd, buf.get(), bufSize);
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
    auto untouched = [&](const Error& cause) {
        return fail(wrapf(cause, "{}: время файла не выставлено: {}", key, cause));
    };
    auto at = reach(key, nullptr);
    if (!at) return untouched(at.error());
    const auto& [folder, name] = *at;
    if (int e = setFileTime(folder.fd.get(), name, t)) return untouched(osError(joinPath(folder.path, name), e));
    return {};
}

Status Dir::Delete(std::string_view key) {
    if (auto s = stillThere(); !s) return fail(wrapf(s.error(), "{}: {}", key, s.error()));
    Stop stop;
    auto at = reach(key, &stop);
    if (!at) {
        if (stop.err == ENOENT) return {};  // its folder is not there: nor is the file
        return fail(at.error());
    }
    const auto& [folder, name] = *at;
    if (sys::unlinkat(folder.fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
        return fail(lastOSError(joinPath(folder.path, name)));
    return {};
}

}  // namespace sw::localfs

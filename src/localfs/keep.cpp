// Earlier copies in the folder: a file about to be replaced moves aside, beside mail/ and disk/,
// by one rename between folders reached from the chosen folder's descriptor, no link followed.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <vector>

#include "core/os_error.h"
#include "localfs/dir.h"
#include "localfs/os_file.h"
#include "localfs/sys.h"
#include "localfs/walk.h"
#include "mirror/earlier.h"

namespace sw::localfs {

namespace {

// The file names of key's parts, in order.
std::vector<std::string> namesOf(std::string_view key) {
    std::vector<std::string> out;
    for (;;) {
        const size_t slash = key.find('/');
        out.push_back(EncodeName(key.substr(0, slash)));
        if (slash == std::string_view::npos) return out;
        key.remove_prefix(slash + 1);
    }
}

// The n-th name for an earlier copy whose own name is taken: "IMG (2).jpg".
std::string numbered(const std::string& name, int n) {
    if (n == 1) return name;
    const size_t dot = name.rfind('.');
    const std::string suffix = fmt::format(" ({})", n);
    return dot != std::string::npos && dot > 0 ? name.substr(0, dot) + suffix + name.substr(dot) : name + suffix;
}

// Renames name in from to the first free numbered form of want in to; never replaces a file.
Status renameAside(const Folder& from, const std::string& name, const Folder& to, const std::string& want) {
    for (int n = 1; n < 1000; n++) {
        const std::string target = numbered(want, n);
        auto e = renameExclusive(from.fd.get(), name, to.fd.get(), target);
        if (!e) {
            // No exclusive rename on this file system: only this store writes the earlier
            // copies, each key once per run, so looking first is enough.
            struct stat st;
            if (sys::fstatat(to.fd.get(), target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
            if (errno != ENOENT) return fail(lastOSError(joinPath(to.path, target)));
            e = sys::renameat(from.fd.get(), name.c_str(), to.fd.get(), target.c_str()) == 0 ? 0 : errno;
        }
        if (*e == EEXIST) continue;
        if (*e != 0) return fail(osError(joinPath(to.path, target), *e));
        return {};
    }
    return fail(errorf("{}: слишком много прежних версий с этим именем", joinPath(to.path, want)));
}

}  // namespace

Result<mirror::Kept> Dir::KeepEarlier(std::string_view key, int64_t, Time runTime) {
    // The engine puts the key in front of what fails here.
    auto failed = [](const Error& cause) { return fail(cause); };
    Stop stop;
    auto at = reach(key, &stop);
    if (!at) {
        // No folder of the key's yet: nothing stored to keep.
        if (stop.err == ENOENT) return mirror::Kept{};
        return failed(at.error());
    }
    const auto& [folder, name] = *at;
    struct stat st;
    if (sys::fstatat(folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return mirror::Kept{};
        return failed(lastOSError(joinPath(folder.path, name)));
    }

    auto root = openRoot();
    if (!root) return failed(root.error());
    std::vector<std::string> parts = namesOf(mirror::earlierKey(key, runTime));
    const std::string keptName = parts.back();
    parts.pop_back();
    auto keptIn = localfs::walk(*root, parts, true);
    if (!keptIn) {
        if (auto s = stillThere(); !s) return failed(s.error());
        return failed(keptIn.error().error());
    }
    if (auto moved = renameAside(folder, name, *keptIn, keptName); !moved) return failed(moved.error());
    // The move is on the device before the new copy takes the name, so that a power cut never
    // leaves the new copy with the earlier one gone from both places.
    if (syncWrites) {
        for (const Folder* f : {static_cast<const Folder*>(&*keptIn), &folder}) {
            if (int e = flushToDevice(f->fd.get())) return failed(osError(f->path, e));
        }
    }
    return mirror::Kept{true, static_cast<int64_t>(st.st_size)};
}

std::string Dir::KeptWhere(Time runTime) {
    return fmt::format("в папке {}", joinPath(joinPath(Root, mirror::earlierFolder), mirror::earlierStamp(runTime)));
}

}  // namespace sw::localfs

// Earlier copies in the folder: a file about to be replaced moves aside, beside mail/ and disk/.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "core/os_error.h"
#include "localfs/dir.h"
#include "localfs/os_file.h"
#include "mirror/earlier.h"

namespace sw::localfs {

namespace {

// The n-th name for an earlier copy whose own name is taken: "IMG (2).jpg".
std::string numbered(const std::string& path, int n) {
    if (n == 1) return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool ext = dot != std::string::npos && dot > slash + 1;
    const std::string suffix = fmt::format(" ({})", n);
    return ext ? path.substr(0, dot) + suffix + path.substr(dot) : path + suffix;
}

// Renames from to the first free numbered form of to; the name it took.
Result<std::string> renameAside(const std::string& from, const std::string& to) {
    for (int n = 1; n < 1000; n++) {
        const std::string target = numbered(to, n);
        auto e = renameExclusive(from, target);
        if (!e) {
            // No exclusive rename on this file system: only this store writes the earlier
            // copies, each key once per run, so looking first is enough.
            struct stat st;
            if (::lstat(target.c_str(), &st) == 0) continue;
            if (errno != ENOENT) return fail(lastOSError(target));
            e = ::rename(from.c_str(), target.c_str()) == 0 ? 0 : errno;
        }
        if (*e == EEXIST) continue;
        if (*e != 0) return fail(osError(target, *e));
        return target;
    }
    return fail(errorf("{}: слишком много прежних версий с этим именем", to));
}

}  // namespace

Result<mirror::Kept> Dir::KeepEarlier(std::string_view key, int64_t, Time runTime) {
    auto keyed = [&](const Error& cause) { return fail(wrapf(cause, "{}: {}", key, cause)); };
    if (auto s = stillThere(); !s) return keyed(s.error());
    const std::string from = path(key);
    struct stat st;
    if (::lstat(from.c_str(), &st) != 0) {
        if (errno == ENOENT) return mirror::Kept{};
        return keyed(lastOSError(from));
    }
    const std::string to = path(mirror::earlierKey(key, runTime));
    const std::string folder = parentOf(to);
    if (int e = makeFolders(folder)) {
        if (auto s = stillThere(); !s) return keyed(s.error());
        return keyed(osError(folder, e));
    }
    auto moved = renameAside(from, to);
    if (!moved) return keyed(moved.error());
    // The move is on the device before the new copy takes the name, so that a power cut never
    // leaves the new copy with the earlier one gone from both places.
    if (syncWrites) {
        for (const std::string& f : {parentOf(*moved), parentOf(from)}) {
            if (int e = flushFolder(f)) return keyed(osError(f, e));
        }
    }
    return mirror::Kept{true, static_cast<int64_t>(st.st_size)};
}

std::string Dir::KeptWhere(Time runTime) {
    return fmt::format("в папке {}", joinPath(joinPath(Root, mirror::earlierFolder), mirror::earlierStamp(runTime)));
}

}  // namespace sw::localfs

// How the folder store reaches what lies below its chosen folder: from the folder's descriptor,
// one name at a time (openat, mkdirat with O_NOFOLLOW | O_DIRECTORY), never following a symbolic
// link. The chosen folder itself, and anything above it, may be a link: a store kept on another
// drive is often reached that way. A link below it may point anywhere, and a copy written
// through it would replace files outside the store on every run; so a link there stops the walk
// with an error naming it, and nothing is created, written or renamed through it.
//
// Shape:
//   auto top = openTop(root);                  // the chosen folder, links followed
//   std::vector<std::string> parts{"disk", "u", "Фото"};
//   auto at = walk(*top, parts, true);         // the folders below, made when missing
//   if (!at) return fail(at.error().error());  // "<path> — символическая ссылка, ..."
//   sys::openat(at->fd.get(), "a.jpg", O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace sw::localfs {

// An open descriptor, closed once when dropped.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Fd& operator=(Fd&& o) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Closes it now: 0 or the errno of the close.
    int close();

private:
    int fd_ = -1;
};

// A folder reached: its descriptor, and its path as messages name it.
struct Folder {
    Fd fd;
    std::string path;
};

// Where a walk stopped: the path it could not pass, the part's index in the walk, and why (an
// errno; ELOOP for a symbolic link).
struct Stop {
    std::string path;
    size_t at = 0;
    int err = 0;

    bool link() const;
    // The sentence for the user: linkError for a link, else the errno's own text for path.
    Error error() const;
};

// The folder at path, links followed (the chosen folder): its errno when it cannot be opened.
std::expected<Folder, int> openTop(const std::string& path);

// The folder from/parts[0]/parts[1]/... (names as they are on the disk). With create, missing
// folders are made, 0755 before the umask; one that another task makes at the same moment is
// fine. Without it an absent folder stops the walk with ENOENT.
std::expected<Folder, Stop> walk(const Folder& from, std::span<const std::string> parts, bool create);

// Whether name in folder is a symbolic link; not followed, and false when it cannot be looked at.
bool isLink(const Folder& folder, const std::string& name);

// "<path> — символическая ссылка, ...": a link met where the store does not follow links.
Error linkError(std::string_view path);

// The names in folder, without "." and "..", each with the type the folder gave (DT_UNKNOWN
// where the file system tells none).
struct Entry {
    std::string name;
    unsigned char type = 0;
};
Result<std::vector<Entry>> entries(const Folder& folder);

}  // namespace sw::localfs

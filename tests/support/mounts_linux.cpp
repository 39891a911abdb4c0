/*
 * Wraps mount and umount2 so that each call returns 0 or the errno it left, read at once in result
 * before another call can overwrite it.
 */
#include <sys/mount.h>

#include <cerrno>

#include "support/mounts.h"

namespace sw::testing {

namespace {
int result(int rc) { return rc == 0 ? 0 : errno; }
}  // namespace

int mountSmallDisk(const std::string& at, const std::string& options) {
    return result(::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()));
}

int remountSmallDisk(const std::string& at, const std::string& options) {
    return result(::mount("tmpfs", at.c_str(), "tmpfs", MS_REMOUNT, options.c_str()));
}

int bindMount(const std::string& from, const std::string& at) {
    // A bind mount ignores the file system type and options, so both are null.
    return result(::mount(from.c_str(), at.c_str(), nullptr, MS_BIND, nullptr));
}

int detachMount(const std::string& at) { return result(::umount2(at.c_str(), MNT_DETACH)); }

}  // namespace sw::testing

// File systems the fault tests put over a folder, to fill it up or pull it away under a running
// copy. Linux can do it (as root); elsewhere every call fails with ENOTSUP, and the tests that
// need one skip.
#pragma once

#include <string>

namespace sw::testing {

// Each returns 0, or the errno value of the failure.

// A small file system of its own at `at` (tmpfs options such as "size=6m,mode=0755").
int mountSmallDisk(const std::string& at, const std::string& options);
// The same file system with new options (a new size), its files kept.
int remountSmallDisk(const std::string& at, const std::string& options);
// The folder `from` seen at `at` too, as a drive plugged in there.
int bindMount(const std::string& from, const std::string& at);
// Takes away what is mounted at `at` at once, open files and all, as an unplugged drive.
int detachMount(const std::string& at);

}  // namespace sw::testing

// macOS mounts only through its disk tools, not for a test at a folder of its choosing.
#include <cerrno>

#include "support/mounts.h"

namespace sw::testing {

int mountSmallDisk(const std::string&, const std::string&) { return ENOTSUP; }
int remountSmallDisk(const std::string&, const std::string&) { return ENOTSUP; }
int bindMount(const std::string&, const std::string&) { return ENOTSUP; }
int detachMount(const std::string&) { return ENOTSUP; }

}  // namespace sw::testing

/*
 * Names the folder and key of an earlier copy from the run's time, so equal run times share a
 * folder.
 */
#include "mirror/earlier.h"

#include <fmt/format.h>

#include <ctime>

namespace sw::mirror {

std::string earlierStamp(Time runTime) {
    const std::time_t secs = static_cast<std::time_t>(runTime.unixSeconds());
    std::tm local{};
    localtime_r(&secs, &local);
    // tm_year counts from 1900 and tm_mon from 0: 127 and 0 print as 2027-01.
    return fmt::format("{:04}-{:02}-{:02} {:02}-{:02}-{:02}", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                       local.tm_hour, local.tm_min, local.tm_sec);
}

std::string earlierKey(std::string_view key, Time runTime) {
    return fmt::format("{}/{}/{}", earlierFolder, earlierStamp(runTime), key);
}

}  // namespace sw::mirror

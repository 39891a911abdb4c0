// The small checks the setup dialogue and the window share: bucket access, the folder, and the
// Yandex account behind a token.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "s3/provider.h"

namespace sw::app {

// Writes, reads back and deletes the test object "_stashwell-check"; the first error.
Status checkBucket(s3::Provider& p);
// Opens the folder as a folder store and checks it: its cleaned absolute path and the check's
// error (the path is empty when the folder could not even be opened).
std::pair<std::string, Status> checkFolder(const std::string& path);
// The mail address of the Yandex account the token belongs to.
Result<std::string> yandexEmail(std::string_view token);

}  // namespace sw::app

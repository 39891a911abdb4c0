// The small checks the setup dialogue and the window share: bucket access, the folder, and the
// Yandex account behind a token.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "s3/provider.h"

namespace sw::app {

// Writes, reads back and deletes the test object "_stashwell-check"; the first error. A key
// that may not delete passes: it protects the copy, and the program never deletes anything.
// What the user should know of the bucket comes back as sentences: that the key cannot delete
// (and the probe stayed), that the bucket's versioning keeps earlier versions.
Result<std::vector<std::string>> checkBucket(s3::Provider& p);
// Opens the folder as a folder store and checks it: its cleaned absolute path and the check's
// error (the path is empty when the folder could not even be opened).
std::pair<std::string, Status> checkFolder(const std::string& path);
// The mail address of the Yandex account the token belongs to.
Result<std::string> yandexEmail(std::string_view token);

}  // namespace sw::app

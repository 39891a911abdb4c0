// One page of a bucket listing, decoded from the service's XML by local element names (so a
// namespace prefix does not matter and the root element's name is not examined).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mirror/object.h"

namespace sw::s3 {

struct listResult {
    std::vector<mirror::Object> Contents;  // ETag already without its surrounding double quotes
    bool IsTruncated = false;
    std::string NextContinuationToken;
};

// Fails with a Russian description of what could not be read.
Result<listResult> decodeList(std::string_view xml);

// One page of a listing of unfinished multipart uploads.
struct uploadsResult {
    struct Upload {
        std::string Key;
        std::string UploadId;
    };
    std::vector<Upload> Uploads;
    bool IsTruncated = false;
    std::string NextKeyMarker;
    std::string NextUploadIdMarker;
    // The root element is ListMultipartUploadsResult: a service that does not know the listing
    // may answer the request as a listing of objects instead.
    bool IsUploads = false;
};
Result<uploadsResult> decodeUploads(std::string_view xml);

}  // namespace sw::s3

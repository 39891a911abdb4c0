// A page of a bucket listing, or of its unfinished uploads, as an S3 service sends it (XML read
// by local element names).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "s3/list_xml.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    if (auto page = sw::s3::decodeList(xml)) {
        for (const auto& o : page->Contents) {
            if (o.Size < 0) __builtin_trap();
            (void)o.LastModified.isZero();
        }
    }
    if (auto page = sw::s3::decodeUploads(xml)) {
        for (const auto& u : page->Uploads) (void)u.Key.starts_with(u.UploadId);
    }
    return 0;
}

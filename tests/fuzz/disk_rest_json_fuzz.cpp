// The Disk REST API's JSON replies, read the way the REST source reads them: file pages,
// photo slices, resources, download links, the disk's figures, the user and error replies.
// The first byte chooses the reply. Decoding failures are errors the source reports (thrown
// inside it and caught at its edge, as here); anything else is a fault.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

#include "yadisk/rest_json.h"

namespace rj = sw::yadisk::restjson;

namespace {

void decode(uint8_t kind, std::string_view body) {
    if (kind % 6 == 1) {
        // The photo slice is read from the text as events, never as a document.
        rj::slicePhotos(body, [](std::string_view path, std::string_view hash) {
            if (hash.size() != 64 || !path.starts_with("photounlim:")) __builtin_trap();
        });
        return;
    }
    auto j = rj::parse(body);
    switch (kind % 6) {
        case 0:  // a page of the file listing
            if (const rj::json* items = rj::array(j, "items")) {
                for (const auto& it : *items) {
                    (void)rj::text(it, "path");
                    (void)rj::integer(it, "size");
                    (void)rj::timeField(it, "modified");
                    (void)rj::text(it, "md5");
                }
            }
            break;
        case 2:  // one resource
            (void)rj::integer(j, "size");
            (void)rj::text(j, "md5");
            (void)rj::timeField(j, "modified");
            (void)rj::text(j, "file");
            break;
        case 3:  // a download link, or the address of a slice
            (void)rj::text(j, "href");
            break;
        case 4:  // the disk's figures and the user
            (void)rj::integer(j, "used_space");
            (void)rj::integer(j, "trash_size");
            (void)rj::integer(j, "photounlim_size");
            if (const rj::json* user = rj::field(j, "user")) (void)rj::field(*user, "uid");
            break;
        default:  // an error reply
            (void)rj::text(j, "error");
            (void)rj::text(j, "message");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    try {
        decode(data[0], std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    } catch (const std::exception& e) {
        (void)rj::decodeError(e);
    }
    return 0;
}

// A WebDAV directory listing (a multistatus reply) as a server sends it, and its reading into
// files and subfolders.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "yadisk/webdav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view xml(reinterpret_cast<const char*>(data), size);
    if (auto entries = sw::yadisk::webdav::parseMultistatus(xml)) {
        for (const auto& e : *entries) (void)sw::yadisk::webdav::parseHTTPDate(e.lastModified);
        (void)sw::yadisk::webdav::interpret("/", *entries);
        (void)sw::yadisk::webdav::interpret("/Фото/", *entries);
    }
    return 0;
}

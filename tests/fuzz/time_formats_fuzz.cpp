// The time formats read from servers: RFC 3339 (the Disk API, the window), HTTP dates
// (WebDAV) and IMAP INTERNALDATE. A time read back from its RFC 3339 text is the same time.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/time.h"
#include "imapsrc/wire.h"
#include "yadisk/webdav.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view s(reinterpret_cast<const char*>(data), size);
    if (auto t = sw::parseRFC3339(s)) {
        auto again = sw::parseRFC3339(sw::formatRFC3339(*t));
        if (!again || *again != *t) __builtin_trap();
    }
    (void)sw::yadisk::webdav::parseHTTPDate(s);
    (void)sw::imapsrc::parseInternalDate(s);
    return 0;
}

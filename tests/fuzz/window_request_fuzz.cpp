// The body of a window API request as a page sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/ui/api.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    (void)sw::app::decodeRequest(std::string_view(reinterpret_cast<const char*>(data), size));
    return 0;
}

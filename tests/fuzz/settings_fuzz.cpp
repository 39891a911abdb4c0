// The settings file as it lies on disk, whatever is in it: read, with the partial reading of
// broken JSON; whatever record comes out is saved and read back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include "app/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        std::string t = "/tmp/settings-fuzz-XXXXXX";
        if (!::mkdtemp(t.data())) __builtin_trap();
        return t;
    }();
    const std::string path = dir + "/s.json", again = dir + "/again.json";
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), std::streamsize(size));
    sw::app::Loaded l = sw::app::load(path);
    if (!l.cfg) return 0;
    if (sw::app::save(again, *l.cfg)) {
        sw::app::Loaded back = sw::app::load(again);
        if (!back.status || !back.cfg || !(*back.cfg == *l.cfg)) __builtin_trap();
    }
    return 0;
}

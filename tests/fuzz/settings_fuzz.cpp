// The settings file as it lies on disk, whatever is in it: read, with the partial reading of
// broken JSON; whatever record comes out is saved and read back unchanged.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "app/settings.h"

namespace {

// This process's folder, removed at exit (kept outside any object that exit destroys first).
char folder[64];

void removeFolder() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string dir = [] {
        // Every run saves with fsync: in memory (Linux's /dev/shm) that costs nothing, on a disk
        // it holds the fuzzer to a few runs a second.
        std::string t = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm/settings-fuzz-XXXXXX" : "/tmp/settings-fuzz-XXXXXX";
        if (!::mkdtemp(t.data())) __builtin_trap();
        std::snprintf(folder, sizeof folder, "%s", t.c_str());
        std::atexit(removeFolder);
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

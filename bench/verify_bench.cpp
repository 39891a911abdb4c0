// The check of a copy over a folder of Disk files, for bench/verify.sh.
//   verify_bench gen FOLDER COUNT BYTES   writes COUNT files of BYTES in all (sizes varied) under
//                                         disk/u/ and their listing with MD5s to FOLDER.list
//   verify_bench check FOLDER [HASHERS]   checks the folder against that listing; prints the
//                                         seconds it took (every file must come out equal)
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/stream.h"
#include "localfs/dir.h"
#include "mirror/verify.h"

namespace {

// The Disk's listing as the REST source gives it: sizes and MD5s. Never opened: an equal copy
// needs nothing from the source.
class Listed final : public sw::mirror::Source {
public:
    std::vector<sw::mirror::Object> objs;
    sw::Result<sw::mirror::Listing> List(std::string_view) override { return objs; }
    sw::Result<sw::mirror::Opened> Open(std::string_view key) override {
        return sw::fail(sw::Error(std::string(key) + ": не должно читаться"));
    }
};

int gen(const std::string& folder, int count, int64_t bytes) {
    auto dir = sw::localfs::New(folder);
    if (!dir) return fmt::print(stderr, "{}\n", dir.error().message()), 1;
    dir->syncWrites = false;
    std::ofstream list(folder + ".list");
    std::string block = sw::randomBytes(1 << 20);
    const int64_t mean = bytes / count;
    for (int i = 0; i < count; i++) {
        // Sizes from a quarter to seven quarters of the mean, as photos and documents vary.
        const int64_t size = mean / 4 + (mean * 3 / 2) * ((i * 7919) % count) / count;
        std::string data;
        data.reserve(size_t(size));
        while (int64_t(data.size()) < size)
            data.append(block, size_t(i * 131 % 4096), size_t(std::min<int64_t>(size - int64_t(data.size()), 65536)));
        const std::string key = fmt::format("disk/u/{:03d}/file-{:05d}.jpg", i % 100, i);
        sw::StringReader r(data);
        if (auto s = dir->PutStream(key, r, size, ""); !s) return fmt::print(stderr, "{}\n", s.error().message()), 1;
        list << key << '\t' << size << '\t' << sw::hexLower(sw::md5(data)) << '\n';
    }
    return 0;
}

int check(const std::string& folder, int hashers) {
    auto dir = sw::localfs::New(folder);
    if (!dir) return fmt::print(stderr, "{}\n", dir.error().message()), 1;
    Listed src;
    std::ifstream list(folder + ".list");
    for (std::string line; std::getline(list, line);) {
        std::istringstream f(line);
        sw::mirror::Object o;
        std::string tag;
        f >> o.Key >> o.Size >> tag;
        o.ETag = tag;
        src.objs.push_back(o);
    }
    sw::mirror::CheckOptions opts;
    opts.Prefix = "disk/u/";
    opts.HashWorkers = hashers;
    sw::mirror::Dest* ds[] = {&*dir};
    const auto t0 = std::chrono::steady_clock::now();
    auto out = sw::mirror::CheckAll(src, ds, opts);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (out.sourceError || !out.results[0] || out.results[0]->Equal != int64_t(src.objs.size()))
        return fmt::print(stderr, "the check did not find every file equal\n"), 1;
    fmt::print("{:.3f}\n", secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 4 && a[0] == "gen") return gen(a[1], std::atoi(a[2].c_str()), std::atoll(a[3].c_str()));
    if ((a.size() == 2 || a.size() == 3) && a[0] == "check")
        return check(a[1], a.size() == 3 ? std::atoi(a[2].c_str()) : 8);
    fmt::print(stderr, "usage: verify_bench gen FOLDER COUNT BYTES | check FOLDER [HASHERS]\n");
    return 2;
}

// A Disk download cut short, through the REST source against the scripted Disk API and a
// storage node on loopback that makes the file's bytes as it sends them (no file of that size on
// any drive). Prints, for one file, the bytes the node sent per byte of the file and the wall and
// CPU time of three downloads in the same process:
//   whole    the download not cut (the baseline);
//   resumed  cut once at the given share of the file, the rest asked for with Range;
//   restart  cut at the same place by a node that ignores Range: the download fails and the next
//            run reads the whole file again (what every cut cost before downloads resumed).
// Every download's MD5 is computed as the copy would prove it, and compared with the baseline's.
//
//   disk_resume_bench [size_mib] [cut_percent]   (defaults: 1024, 60)
#include <sys/resource.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "yadisk/rest.h"

using namespace std::chrono;
using sw::fakes::ScriptedServer;

namespace {

// The file: a 64 KiB block of varied bytes, each repeat of it marked with its own number, so
// that a piece out of place changes the MD5.
void fileBytes(int64_t offset, std::span<char> out) {
    static const std::string block = [] {
        std::string b(65536, '\0');
        uint64_t x = 0x9E3779B97F4A7C15ull;
        for (auto& c : b) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x >> 56);
        }
        return b;
    }();
    for (size_t i = 0; i < out.size();) {
        const int64_t at = offset + int64_t(i);
        const int64_t n = at / int64_t(block.size());
        const size_t in = size_t(at % int64_t(block.size()));
        const size_t k = std::min(out.size() - i, block.size() - in);
        std::memcpy(out.data() + i, block.data() + in, k);
        if (in < 8) {
            // The block's number over its first 8 bytes.
            for (size_t j = in; j < 8 && j < in + k; ++j) out[i + j - in] = char(n >> (8 * j));
        }
        i += k;
    }
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Outcome {
    bool ok = false;
    std::string md5{};
    std::string err{};
};

// Reads key to its end through the source as a copy does, hashing every byte.
Outcome download(sw::yadisk::REST& src, const std::string& key) {
    auto opened = src.Open(key);
    if (!opened) return {.err = opened.error().message()};
    sw::Digest d(sw::Digest::Kind::MD5);
    std::array<char, 65536> buf{};
    for (;;) {
        auto n = opened->Body->read(buf);
        if (!n) {
            (void)opened->Body->close();
            return {.err = n.error().message()};
        }
        if (*n == 0) break;
        d.update(std::string_view(buf.data(), *n));
    }
    (void)opened->Body->close();
    return {.ok = true, .md5 = sw::hexLower(d.finish())};
}

}  // namespace

int main(int argc, char** argv) {
    const int64_t size = (argc > 1 ? std::atoll(argv[1]) : 1024) << 20;
    const int cutPercent = argc > 2 ? std::atoi(argv[2]) : 60;
    const int64_t cut = size / 100 * cutPercent;

    sw::fakes::DiskRestFake api;
    ScriptedServer node;
    api.files = {{.path = "disk:/video.mp4", .size = size}};
    api.links["disk:/video.mp4"] = node.base() + "/video.mp4";
    sw::yadisk::REST src(api.token, api.base());
    src.Idle = 60s;
    src.FirstByte = 60s;

    auto measure = [&](const char* name, std::vector<int64_t> cuts, bool ranges, const std::string& want) {
        ScriptedServer::Ranged file{
            .size = size, .bytes = fileBytes, .cuts = std::move(cuts), .honourRange = ranges, .etag = "\"v1\""};
        auto sent = file.sent;
        node.setHandler(ScriptedServer::ranged(file));
        const double cpu0 = cpuSeconds();
        const auto t0 = steady_clock::now();
        Outcome o = download(src, "video.mp4");
        if (!ranges && !o.ok) o = download(src, "video.mp4");  // the next run, from the start
        const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
        const double cpuMs = (cpuSeconds() - cpu0) * 1000;
        if (!o.ok || (!want.empty() && o.md5 != want)) {
            std::fprintf(stderr, "%s: %s\n", name, o.ok ? "MD5 differs from the whole download's" : o.err.c_str());
            std::exit(1);
        }
        std::printf("%s_read_per_byte %.4f wall_ms %.0f cpu_ms %.0f\n", name, double(sent->load()) / double(size), ms,
                    cpuMs);
        return o.md5;
    };
    std::printf("size_bytes %lld cut_bytes %lld\n", static_cast<long long>(size), static_cast<long long>(cut));
    const std::string whole = measure("whole", {}, true, "");
    measure("resumed", {cut}, true, whole);
    measure("restart", {cut}, false, whole);
    return 0;
}

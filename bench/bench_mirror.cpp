// Mirror engine figures, each beside a baseline measured in the same process:
//   bench_mirror many [count]  count objects of 1 KiB into two destinations, against a plain
//                              read-and-discard loop over the same objects (objects per second);
//                              also the same run planned only, without copying
//   bench_mirror big [GiB]     one generated object into two destinations, against a plain
//                              read-and-discard loop over the same bytes (MiB per second)
//   bench_mirror digest [count] [KiB]
//                              count Disk-like objects into two destinations with their listed
//                              MD5 proven while copying, against the same copy without a listed
//                              MD5, in alternating rounds (CPU and wall seconds)
// Prints key=value lines for bench/mirror.sh.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "mirror/sync.h"

namespace {

using namespace sw;
using namespace sw::mirror;

// Content comes from one shared block, each object from its own offset: nothing is generated
// or allocated per object, so the figures show the engine, not the fixture.
class BlockReader : public ReadCloser {
public:
    BlockReader(const std::string& block, size_t start, int64_t size) : block_(block), pos_(start), left_(size) {}
    sw::Result<size_t> read(std::span<char> buf) override {
        if (left_ == 0) return size_t{0};
        size_t n = std::min<size_t>(buf.size(), static_cast<size_t>(left_));
        n = std::min(n, block_.size() - pos_);
        std::memcpy(buf.data(), block_.data() + pos_, n);
        pos_ = (pos_ + n) % block_.size();
        left_ -= static_cast<int64_t>(n);
        return n;
    }
    Status close() override { return {}; }

private:
    const std::string& block_;
    size_t pos_;
    int64_t left_;
};

class GenSource : public Source {
public:
    GenSource(int count, int64_t size) : count_(count), size_(size), block_(4 << 20, '\0') {
        uint32_t x = 12345;
        for (char& c : block_) {
            x = x * 1664525u + 1013904223u;
            c = static_cast<char>(x >> 24);
        }
    }
    sw::Result<Listing> List(std::string_view prefix) override {
        std::vector<Object> out;
        out.reserve(static_cast<size_t>(count_));
        for (int i = 0; i < count_; i++) {
            out.push_back(Object{fmt::format("{}obj/{:07}", prefix, i), size_,
                                 md5s_.empty() ? std::string() : md5s_[static_cast<size_t>(i)],
                                 Time::fromUnix(1'700'000'000)});
        }
        return out;
    }
    sw::Result<Opened> Open(std::string_view key) override {
        size_t i = std::strtoul(std::string(key.substr(key.size() - 7)).c_str(), nullptr, 10);
        Opened o;
        o.Body = std::make_unique<BlockReader>(block_, (i * 4099) % block_.size(), size_);
        o.Size = size_;
        o.ETagIsMD5 = !md5s_.empty();
        return o;
    }

    // From now on every object is listed with its MD5, as the Disk lists its files.
    void listMD5s() {
        std::vector<char> buf(262144);
        for (int i = 0; i < count_; i++) {
            BlockReader r(block_, (static_cast<size_t>(i) * 4099) % block_.size(), size_);
            Digest d(Digest::Kind::MD5);
            for (;;) {
                size_t n = r.read(buf).value();
                if (n == 0) break;
                d.update(std::string_view(buf.data(), n));
            }
            md5s_.push_back(hexLower(d.finish()));
        }
    }
    void unlistMD5s() { md5s_.clear(); }
    std::vector<std::string> takeMD5s() { return std::move(md5s_); }
    void giveMD5s(std::vector<std::string> m) { md5s_ = std::move(m); }

private:
    std::vector<std::string> md5s_;  // empty: listed without
    int count_;
    int64_t size_;
    std::string block_;
};

// Keeps only counts: what arrived and how many objects were complete.
class CountingDest : public Dest {
public:
    std::atomic<int64_t> bytes{0}, objects{0};
    sw::Result<Listing> List(std::string_view) override { return std::vector<Object>{}; }
    Status Delete(std::string_view) override { return {}; }
    Status PutStream(std::string_view, Reader& body, int64_t size, std::string_view) override {
        char buf[65536];
        int64_t got = 0;
        for (;;) {
            auto n = body.read(buf);
            if (!n) return fail(n.error());
            if (*n == 0) break;
            got += static_cast<int64_t>(*n);
        }
        bytes += got;
        if (size >= 0 && got != size) return fail(Error("размер не совпал"));
        objects++;
        return {};
    }
};

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// The baseline: open every listed object, read it to the end, throw the bytes away.
double readAndDiscard(Source& src, int64_t& bytes) {
    auto list = src.List("").value();
    std::vector<char> buf(262144);
    auto t0 = std::chrono::steady_clock::now();
    for (const Listing::Entry& o : list) {
        auto op = src.Open(o.key()).value();
        for (;;) {
            auto n = op.Body->read(buf).value();
            if (n == 0) break;
            bytes += static_cast<int64_t>(n);
        }
        (void)op.Body->close();
    }
    return seconds(t0);
}

int runMirror(Source& src, int64_t expectObjects, int64_t expectBytes, double& secs, bool dryRun = false) {
    CountingDest a, b;
    Dest* dests[] = {&a, &b};
    Options opts;
    opts.KeepForever = true;
    opts.DryRun = dryRun;
    auto t0 = std::chrono::steady_clock::now();
    auto out = SyncAll(src, dests, {}, opts);
    secs = seconds(t0);
    for (const auto& r : out.results) {
        if (!r || !r->Errors.empty() || r->Copied != expectObjects) {
            std::fprintf(stderr, "mirror run failed\n");
            return 1;
        }
    }
    if (dryRun) expectBytes = expectObjects = 0;
    if (a.bytes != expectBytes || b.bytes != expectBytes || a.objects != expectObjects) {
        std::fprintf(stderr, "destinations received %lld and %lld bytes, expected %lld\n",
                     static_cast<long long>(a.bytes.load()), static_cast<long long>(b.bytes.load()),
                     static_cast<long long>(expectBytes));
        return 1;
    }
    return 0;
}

// User and system time of this process so far, all threads.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

double middle(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int digestRounds(int count, int64_t size) {
    GenSource src(count, size);
    src.listMD5s();
    std::vector<std::string> md5s = src.takeMD5s();
    std::vector<double> plainCPU, digestCPU, plainWall, digestWall;
    for (int round = 0; round < 5; round++) {
        for (bool digest : {false, true}) {
            if (digest) src.giveMD5s(md5s);
            double cpu0 = cpuSeconds(), wall = 0;
            if (runMirror(src, count, count * size, wall) != 0) return 1;
            double cpu = cpuSeconds() - cpu0;
            (digest ? digestCPU : plainCPU).push_back(cpu);
            (digest ? digestWall : plainWall).push_back(wall);
            if (digest) md5s = src.takeMD5s();
        }
    }
    const double pc = middle(plainCPU), dc = middle(digestCPU);
    std::printf(
        "objects=%d\nobject_kib=%lld\nplain_cpu_s=%.3f\ndigest_cpu_s=%.3f\nplain_wall_s=%.3f\n"
        "digest_wall_s=%.3f\ncpu_ratio=%.4f\n",
        count, static_cast<long long>(size >> 10), pc, dc, middle(plainWall), middle(digestWall), dc / pc);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "many";
    if (mode == "many") {
        const int count = argc > 2 ? std::atoi(argv[2]) : 200000;
        const int64_t size = 1024;
        GenSource src(count, size);
        int64_t baseBytes = 0;
        double base = readAndDiscard(src, baseBytes);
        double mirror = 0, planOnly = 0;
        if (runMirror(src, count, count * size, mirror) != 0) return 1;
        // The same run without copying: listing and planning alone, to tell them from the copy.
        if (runMirror(src, count, count * size, planOnly, true) != 0) return 1;
        std::printf(
            "objects=%d\nmirror_objects_per_s=%.0f\nbaseline_objects_per_s=%.0f\nratio=%.4f\n"
            "plan_objects_per_s=%.0f\n",
            count, count / mirror, count / base, base / mirror, count / planOnly);
        return 0;
    }
    if (mode == "big") {
        const int64_t gib = argc > 2 ? std::atoll(argv[2]) : 4;
        const int64_t size = gib << 30;
        GenSource src(1, size);
        int64_t baseBytes = 0;
        double base = readAndDiscard(src, baseBytes);
        double mirror = 0;
        if (runMirror(src, 1, size, mirror) != 0) return 1;
        const double mib = static_cast<double>(size) / (1 << 20);
        std::printf("bytes=%lld\nmirror_mib_per_s=%.0f\nbaseline_mib_per_s=%.0f\nratio=%.4f\n",
                    static_cast<long long>(size), mib / mirror, mib / base, base / mirror);
        return 0;
    }
    if (mode == "digest") {
        const int count = argc > 2 ? std::atoi(argv[2]) : 3500;
        const int64_t kib = argc > 3 ? std::atoll(argv[3]) : 88;
        return digestRounds(count, kib << 10);
    }
    std::fprintf(stderr, "usage: bench_mirror many [count] | big [GiB] | digest [count] [KiB]\n");
    return 2;
}

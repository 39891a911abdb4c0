// The window's state while a copy runs, each figure beside a baseline from the same process:
//   ui_state_bench [objects] [rounds]
// Ten accounts; one copies `objects` small objects (1 KiB, from memory into two destinations
// that keep only counts, through the copy run's stage and the window's report). Each round
// copies once alone and once with the whole state ("/api/state": every account's view as
// JSON) built every 10 ms beside it, taking the window's lock as the server does.
// Prints key=value lines: medians over the rounds of the copy's objects per second with and
// without the state builds and of their ratio, and the median and 99th percentile of one state
// build over all rounds, with CPU time beside wall time.
#include <fmt/format.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/platform.h"
#include "app/ui/ui.h"
#include "core/thread.h"
#include "mirror/sync.h"

namespace {

using namespace sw;
using namespace sw::app;
using clk = std::chrono::steady_clock;

// Serves `size` bytes by going round a block it only refers to, so the GenSource that owns the
// block must outlive every reader it hands out. `start` has to be below the block's size, since
// read() subtracts it from that size.
class BlockReader : public sw::ReadCloser {
public:
    BlockReader(const std::string& block, size_t start, int64_t size) : block_(block), pos_(start), left_(size) {}
    Result<size_t> read(std::span<char> buf) override {
        if (left_ == 0) return size_t{0};
        // One read never crosses the block's end, so it may return less than asked: from position
        // 1048000 a 1 KiB object comes as 576 bytes, then 448.
        size_t n = std::min({buf.size(), static_cast<size_t>(left_), block_.size() - pos_});
        std::memcpy(buf.data(), block_.data() + pos_, n);
        // Wrapping keeps the position inside the block. At the very end the next read would return
        // 0 bytes, which readers take for the end of the body.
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

// count objects of size bytes, all read from one shared block.
class GenSource : public mirror::Source {
public:
    GenSource(int count, int64_t size) : count_(count), size_(size), block_(1 << 20, 'x') {}
    Result<mirror::Listing> List(std::string_view) override {
        std::vector<mirror::Object> out;
        // Seven padded digits keep the keys in the same order as text and as numbers, and give
        // Open a fixed-width tail to parse.
        for (int i = 0; i < count_; i++)
            out.push_back({fmt::format("obj/{:07}", i), size_, "", Time::fromUnix(1'700'000'000)});
        return out;
    }
    Result<mirror::Opened> Open(std::string_view key) override {
        // Takes the object's number back from the key's last seven characters, so a key must have
        // at least that many.
        size_t i = std::strtoul(std::string(key.substr(key.size() - 7)).c_str(), nullptr, 10);
        mirror::Opened o;
        // Object 300 starts at 300 * 4099 % 1048576 = 181124. The remainder keeps the start within
        // the block, as BlockReader needs.
        o.Body = std::make_unique<BlockReader>(block_, (i * 4099) % block_.size(), size_);
        o.Size = size_;
        return o;
    }

private:
    int count_;
    int64_t size_;
    std::string block_;
};

// Stores nothing: List is always empty, so no object from an earlier round shows up as already
// there, and PutStream reads each body to its end and drops it.
class CountingDest : public mirror::Dest {
public:
    Result<mirror::Listing> List(std::string_view) override { return std::vector<mirror::Object>{}; }
    Status Delete(std::string_view) override { return {}; }
    Status PutStream(std::string_view, sw::Reader& body, int64_t, std::string_view) override {
        char buf[65536];
        for (;;) {
            auto n = body.read(buf);
            if (!n) return fail(n.error());
            if (*n == 0) return {};
        }
    }
};

// Counts user and system time of the whole process, so a difference of two calls covers the copy's
// threads and the state builder together.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Sorts its own copy, leaving the caller's order alone. An even count gives the upper of the two
// middle values: 1, 2, 3, 4 gives 3.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
// The index is cut down to a whole number: 250 values at 0.99 give 247. The clamp matters for p =
// 1, which would otherwise point past the end.
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// What "/api/state" does: every account's view as JSON, under the lock.
size_t buildState(ui& u) {
    // Held until the JSON text is built, so a build's measured time also includes waiting for this
    // lock.
    sw::MutexLock lock(u.mu);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (auto& [id, a] : u.accounts) list.push_back(toJSON(u.view(*a)));
    return list.dump().size();
}

struct Round {
    double wall = 0, cpu = 0;
    std::vector<double> builds;  // seconds each
};

// Starts the account's copy, waits for it to end and returns its times, with the state builder
// running beside it if asked. The caller must not hold the window's lock, which is taken here
// twice.
Round copyOnce(ui& u, const std::shared_ptr<account>& a, bool withState) {
    Round r;
    std::atomic<bool> done = false;
    sw::Thread state;
    const double cpu0 = cpuSeconds();
    const auto t0 = clk::now();
    {
        // Released before waiting, because the state builder needs the same lock.
        sw::MutexLock lock(u.mu);
        if (!u.start(a, false)) std::abort();
    }
    if (withState)
        state = sw::Thread([&] {
            // Each target is 10 ms after the previous target, not after the build's end, so after
            // a 25 ms build the overdue ones follow without a pause.
            for (auto next = clk::now(); !done; next += std::chrono::milliseconds(10)) {
                std::this_thread::sleep_until(next);
                const auto b0 = clk::now();
                buildState(u);
                r.builds.push_back(std::chrono::duration<double>(clk::now() - b0).count());
            }
        });
    u.waitTasks();
    // Both times are taken before the builder is told to stop, so its last sleep and build don't
    // count towards the copy.
    r.wall = std::chrono::duration<double>(clk::now() - t0).count();
    r.cpu = cpuSeconds() - cpu0;
    done = true;
    // The builder writes to r.builds, so it must have ended before r is returned.
    if (state.joinable()) state.join();
    sw::MutexLock lock(u.mu);
    // A copy that failed would give a meaningless rate, so the whole run ends here.
    if (!u.of(*u.of(*a).job).OK) std::abort();
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    const int objects = argc > 1 ? std::atoi(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::string tmpl = (std::filesystem::temp_directory_path() / "ui-bench-XXXXXX").string();
    // mkdtemp fills in the name within tmpl itself, so home is taken only after it succeeds.
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    const std::string home = tmpl;

    ui u("0123", home);
    u.ops.freeSpace = [](const std::string& p) { return freeSpace(p); };
    // Replaces the copy's run with one that needs no network: the destinations are labelled as a
    // bucket and a folder, but both only drain what they get.
    u.ops.runCopy = [objects](const config&, bool dryRun, sink& s, const stopFunc& stop) {
        GenSource gen(objects, 1024);
        prefixed named(gen, "disk/u/", "");
        stoppable src(named, stop);
        std::vector<dest> ds;
        ds.push_back(dest{.kind = destKind::bucket, .where = "b", .d = std::make_unique<CountingDest>()});
        ds.push_back(dest{.kind = destKind::folder, .where = "/f", .d = std::make_unique<CountingDest>()});
        s.Stage("Диск", "файлов", whereText(ds, "disk/u/"));
        mirror::Options opts;
        opts.DryRun = dryRun;
        opts.Workers = 24;
        return runOne(s, src, ds, "disk/u/", opts);
    };
    std::shared_ptr<account> copier;
    for (int i = 0; i < 10; i++) {
        std::shared_ptr<account> a;
        {
            sw::MutexLock lock(u.mu);
            a = u.addAccount();
            accountFields& f = u.of(*a);
            f.cfg.Login = fmt::format("user{}@yandex.ru", i);
            f.cfg.Bucket = {.Endpoint = "s3.example",
                            .Region = "ru-1",
                            .Name = "b",
                            .Access = "AK",
                            .Secret = "S",
                            .Addressing = "path"};
            f.cfg.Local = {.Enabled = true, .Path = home};
            f.cfg.Mail.Password = "p";
            f.volume = std::make_shared<guarded<volume>>();
            u.of(*f.volume).Mail = "1200 писем, 3.4 ГБ";
            u.of(*f.volume).Total = "3.4 ГБ";
        }
        // Only the first account ever copies; the others just add to the size of the state.
        if (!copier) copier = a;
    }

    std::vector<double> alone, beside, ratios, builds;
    double cpuAlone = 0, cpuBeside = 0;
    for (int i = 0; i < rounds; i++) {
        // The two runs of a round follow each other, so slow changes in the machine's speed affect
        // both sides of the ratio alike.
        Round a = copyOnce(u, copier, false);
        Round b = copyOnce(u, copier, true);
        alone.push_back(objects / a.wall);
        beside.push_back(objects / b.wall);
        // Wall times are inverse to rates, so this is the rate beside the builds over the rate
        // alone: 2 s alone and 2.5 s beside give 0.8.
        ratios.push_back(a.wall / b.wall);
        cpuAlone += a.cpu;
        cpuBeside += b.cpu;
        builds.insert(builds.end(), b.builds.begin(), b.builds.end());
    }
    std::printf("objects=%d\naccounts=10\nrounds=%d\nstate_bytes=%zu\n", objects, rounds, buildState(u));
    std::printf("copy_alone_objects_per_s=%.0f\ncopy_beside_objects_per_s=%.0f\nratio=%.3f\n", median(alone),
                median(beside), median(ratios));
    // Means over the rounds, unlike the medians above.
    std::printf("cpu_alone_s=%.2f\ncpu_beside_s=%.2f\n", cpuAlone / rounds, cpuBeside / rounds);
    std::printf("state_builds=%zu\nstate_median_us=%.0f\nstate_p99_us=%.0f\n", builds.size(), median(builds) * 1e6,
                percentile(builds, 0.99) * 1e6);
    std::filesystem::remove_all(home);
    return 0;
}

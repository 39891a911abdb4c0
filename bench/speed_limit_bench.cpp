// The download speed limit over a Disk copy with the program's 24 workers: the bytes that
// arrive in each second of a 60-second window, against the limit. The baseline of the same run
// is the same copy without a limit, which shows that loopback alone would go much faster.
//
//   speed_limit_bench [limit_mb_s] [seconds] [size_kib]
#include <atomic>
#include <cstdlib>
#include <thread>

#include "app/copy_run.h"
#include "bench_disk_copy.h"

int main(int argc, char** argv) {
    double limitMB = argc > 1 ? std::atof(argv[1]) : 1;
    int seconds = argc > 2 ? std::atoi(argv[2]) : 60;
    int sizeKiB = argc > 3 ? std::atoi(argv[3]) : 512;
    // Files for the window and a few seconds beyond it at the limit.
    int files = int((limitMB * 1024 * (seconds + 10)) / sizeKiB) + 1;

    bench::DiskPeers peers(files, sizeKiB, 0, std::chrono::milliseconds(2));
    auto plain = [](sw::yadisk::REST& r) { return std::make_unique<bench::Passing>(r); };
    bench::CopyOutcome free = bench::copyDisk(peers, plain);

    sw::app::config cfg;
    cfg.DownloadLimit = limitMB;
    auto limit = sw::app::downloadLimit(cfg);
    std::atomic<int64_t> arrived{0};
    std::vector<double> perSecond;
    std::atomic<bool> done{false};
    std::thread sampler([&] {
        // Waits for the copy's first bytes, then counts every second of the window.
        while (!done && arrived == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        auto next = std::chrono::steady_clock::now();
        int64_t last = arrived;
        while (!done && int(perSecond.size()) < seconds) {
            next += std::chrono::seconds(1);
            std::this_thread::sleep_until(next);
            int64_t now = arrived;
            perSecond.push_back(double(now - last) / 1048576.0);
            last = now;
        }
    });
    bench::CopyOutcome limited = bench::copyDisk(
        peers,
        [&](sw::yadisk::REST& r) { return std::make_unique<sw::app::limitedSpeed>(r, limit, [] { return false; }); }, 0,
        &arrived);
    done = true;
    sampler.join();

    double sum = 0, lo = 1e18, hi = 0;
    for (double v : perSecond) sum += v;
    // Ten-second stretches, the shortest a user would read a rate over.
    for (size_t i = 0; i + 10 <= perSecond.size(); i += 10) {
        double s = 0;
        for (size_t j = i; j < i + 10; ++j) s += perSecond[j];
        lo = std::min(lo, s / 10);
        hi = std::max(hi, s / 10);
    }
    const double mean = perSecond.empty() ? 0 : sum / double(perSecond.size());
    std::printf("free_mb_s %.1f\n", double(free.bytes) / 1048576.0 / free.seconds);
    std::printf("limited_mb_s %.3f over %zu s; ten-second stretches %.3f to %.3f; ratio %.3f\n", mean, perSecond.size(),
                lo, hi, mean / limitMB);
    std::printf("errors %zu %zu\n", free.errors, limited.errors);
    return free.errors == 0 && limited.errors == 0 && int(perSecond.size()) == seconds ? 0 : 1;
}

// A Disk copy while Yandex is busy: the same copy twice in one process, first with every
// request answered, then with a share of the API's and the storage node's answers being 429
// with "Retry-After: 1". The files come over a link of a set speed, as they do from Yandex; the
// figure is the busy copy's time against the calm one's, and its errors (there should be none).
//
//   disk_busy_bench [files] [size_kib] [link_mb_s] [delay_ms] [share] [floor]
#include <atomic>
#include <cstdlib>
#include <thread>

#include "bench_disk_copy.h"

int main(int argc, char** argv) {
    int files = argc > 1 ? std::atoi(argv[1]) : 200;
    int sizeKiB = argc > 2 ? std::atoi(argv[2]) : 1024;
    double linkMB = argc > 3 ? std::atof(argv[3]) : 20;
    int delayMs = argc > 4 ? std::atoi(argv[4]) : 20;
    double share = argc > 5 ? std::atof(argv[5]) : 0.3;
    int floor = argc > 6 ? std::atoi(argv[6]) : 0;  // 0: the program's own

    bench::DiskPeers peers(files, sizeKiB, linkMB * 1048576, std::chrono::milliseconds(delayMs));
    auto plain = [](sw::yadisk::REST& r) { return std::make_unique<bench::Passing>(r); };
    bench::CopyOutcome calm = bench::copyDisk(peers, plain);

    size_t before = peers.fake.server.total() + peers.node.total();
    peers.fake.server.setThrottle(share, std::getenv("BUSY_AFTER") ? std::getenv("BUSY_AFTER") : "1", 11);
    peers.node.setThrottle(share, std::getenv("BUSY_AFTER") ? std::getenv("BUSY_AFTER") : "1", 12);
    // How many of the workers wait on average because Yandex asked them to.
    std::atomic<bool> done{false};
    double waitingSum = 0;
    long samples = 0;
    std::thread sampler([&] {
        while (!done) {
            waitingSum += sw::yadisk::yandexWaits().now();
            ++samples;
            if (std::getenv("BUSY_TRACE") && samples % 50 == 0)
                std::fprintf(stderr, "t %.1f waiting %d\n", double(samples) / 100, sw::yadisk::yandexWaits().now());
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    bench::CopyOutcome busy = bench::copyDisk(peers, plain, floor);
    done = true;
    sampler.join();
    size_t requests = peers.fake.server.total() + peers.node.total() - before;
    size_t refused = peers.fake.server.throttled() + peers.node.throttled();

    std::printf("calm_s %.2f cpu_s %.2f copied %lld errors %zu\n", calm.seconds, calm.cpu, (long long)calm.copied,
                calm.errors);
    std::printf("busy_s %.2f cpu_s %.2f copied %lld errors %zu deferred %zu\n", busy.seconds, busy.cpu,
                (long long)busy.copied, busy.errors, busy.deferred);
    std::printf("ratio %.3f\n", busy.seconds / calm.seconds);
    std::printf("waiting %.1f of 24 workers on average\n", samples ? waitingSum / double(samples) : 0.0);
    std::printf("refused %zu of %zu requests (%.1f%%)\n", refused, requests,
                100.0 * double(refused) / double(requests));
    if (!busy.firstError.empty()) std::printf("first_error %s\n", busy.firstError.c_str());
    if (!calm.firstError.empty()) std::printf("calm_error %s\n", calm.firstError.c_str());
    return calm.errors == 0 && calm.copied == files ? 0 : 1;
}

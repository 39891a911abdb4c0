// Writes through the folder store's PutStream and prints one figure on standard output.
//   localfs_bench small FOLDER COUNT SIZE sync|nosync [WRITERS]
//       files per second for COUNT files of SIZE bytes, written by WRITERS tasks at once (1)
//   localfs_bench big FOLDER SIZE                       seconds to stream one generated object of SIZE bytes
//   localfs_bench calls FOLDER COUNT                    nanoseconds per fstat of FOLDER through the store's
//                                                       calls (no fault layer) and made directly: "OURS DIRECT"
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "core/stream.h"
#include "core/thread.h"
#include "core/time.h"
#include "localfs/dir.h"
#include "localfs/sys.h"

namespace {

// SIZE bytes made from one random block served over and over: costs little more than memcpy,
// so what is measured is the store.
class Generated final : public sw::Reader {
public:
    explicit Generated(int64_t size) : left_(size), block_(sw::randomBytes(1 << 20)) {}
    sw::Result<size_t> read(std::span<char> buf) override {
        size_t n = std::min<size_t>({buf.size(), size_t(left_), block_.size() - pos_});
        std::memcpy(buf.data(), block_.data() + pos_, n);
        pos_ = (pos_ + n) % block_.size();
        left_ -= int64_t(n);
        return n;
    }

private:
    int64_t left_;
    std::string block_;
    size_t pos_ = 0;
};

double since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int usage() {
    std::fputs("usage: localfs_bench small FOLDER COUNT SIZE sync|nosync | big FOLDER SIZE | calls FOLDER COUNT\n",
               stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    std::string mode = argv[1];
    auto dir = sw::localfs::New(argv[2]);
    if (!dir) {
        fmt::print(stderr, "{}\n", dir.error());
        return 1;
    }
    if (mode == "small" && (argc == 6 || argc == 7)) {
        long count = std::atol(argv[3]);
        int64_t size = std::atoll(argv[4]);
        dir->syncWrites = std::string(argv[5]) == "sync";
        int writers = argc == 7 ? std::max(1, std::atoi(argv[6])) : 1;
        std::string body = sw::randomBytes(size_t(size));
        std::atomic<long> next{0};
        std::atomic<bool> failed{false};
        const sw::Time letterTime = sw::Time::fromUnix(1700000000, 0);
        auto t0 = std::chrono::steady_clock::now();
        {
            std::vector<sw::Thread> tasks;
            for (int w = 0; w < writers; w++) {
                tasks.emplace_back([&] {
                    for (long i = next++; i < count && !failed; i = next++) {
                        sw::StringReader r(body);
                        auto key = fmt::format("mail/u/INBOX/1700000000.{}.eml", i);
                        // With the letter's time, as a mail copy writes it.
                        if (auto st = dir->PutStreamAt(key, r, size, "message/rfc822", letterTime); !st) {
                            fmt::print(stderr, "{}\n", st.error());
                            failed = true;
                        }
                    }
                });
            }
        }
        if (failed) return 1;
        fmt::print("{:.1f}\n", double(count) / since(t0));
        return 0;
    }
    if (mode == "big" && argc == 4) {
        int64_t size = std::atoll(argv[3]);
        Generated r(size);
        auto t0 = std::chrono::steady_clock::now();
        auto st = dir->PutStream("disk/u/big.bin", r, size, "application/octet-stream");
        if (!st) {
            fmt::print(stderr, "{}\n", st.error());
            return 1;
        }
        fmt::print("{:.3f}\n", since(t0));
        return 0;
    }
    if (mode == "calls" && argc == 4) {
        long count = std::atol(argv[3]);
        int fd = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return 1;
        struct stat st;
        // Interleaved rounds, so that a noisy neighbour weighs on both alike; the best round each.
        double ours = 1e18, direct = 1e18;
        for (int round = 0; round < 5; round++) {
            auto t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < count; i++) {
                if (sw::localfs::sys::fstat(fd, &st) != 0) return 1;
            }
            ours = std::min(ours, since(t0));
            t0 = std::chrono::steady_clock::now();
            for (long i = 0; i < count; i++) {
                if (::fstat(fd, &st) != 0) return 1;
            }
            direct = std::min(direct, since(t0));
        }
        ::close(fd);
        fmt::print("{:.1f} {:.1f}\n", ours * 1e9 / double(count), direct * 1e9 / double(count));
        return 0;
    }
    return usage();
}

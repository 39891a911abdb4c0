// Streams a generated object of the given size into a bucket with PutStream and prints the
// time it took. Used by bench/s3.sh and bench/s3_multipart.sh against the test S3 server;
// memory is measured from outside with /usr/bin/time -v.
//   s3_put_bench ENDPOINT BUCKET KEY SIZE [single|parts|parts3]
// single (the default) sends one upload; parts sends the object in parts of 16 MiB, as objects
// above 5 GiB go; parts3 sends three objects of SIZE at once in parts (KEY-0, KEY-1, KEY-2) and
// also prints the most the part budget held.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto.h"
#include "s3/provider.h"

namespace {

// size bytes cut from a fixed random block, so generating costs next to nothing.
class Generated final : public sw::Reader {
public:
    explicit Generated(int64_t size) : left_(size), block_(sw::randomBytes(1 << 20)) {}
    sw::Result<size_t> read(std::span<char> buf) override {
        size_t n = size_t(std::min<int64_t>(left_, int64_t(buf.size())));
        for (size_t done = 0; done < n;) {
            size_t at = pos_ % block_.size();
            size_t k = std::min(n - done, block_.size() - at);
            std::memcpy(buf.data() + done, block_.data() + at, k);
            done += k;
            pos_ += k;
        }
        left_ -= int64_t(n);
        return n;
    }

private:
    int64_t left_;
    size_t pos_ = 0;
    std::string block_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: %s ENDPOINT BUCKET KEY SIZE [single|parts|parts3]\n", argv[0]);
        return 2;
    }
    const std::string mode = argc == 6 ? argv[5] : "single";
    sw::s3::Provider p;
    p.Name = "бакет";
    p.Endpoint = argv[1];
    p.Region = "us-east-1";
    p.Bucket = argv[2];
    p.Access = "S3RVER";
    p.Secret = "S3RVER";
    int64_t size = std::atoll(argv[4]);
    if (mode != "single") p.MultipartAbove = 0;

    const int objects = mode == "parts3" ? 3 : 1;
    std::vector<sw::Status> results(objects);
    auto start = std::chrono::steady_clock::now();
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < objects; i++) {
            threads.emplace_back([&, i] {
                Generated body(size);
                const std::string key =
                    objects == 1 ? std::string(argv[3]) : std::string(argv[3]) + "-" + std::to_string(i);
                results[i] = p.PutStream(key, body, size, "application/octet-stream");
            });
        }
        for (auto& t : threads) t.join();
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (const auto& st : results) {
        if (!st) {
            std::fprintf(stderr, "%s\n", st.error().message().c_str());
            return 1;
        }
    }
    std::printf("%.3f\n", secs);
    if (mode == "parts3") std::printf("%lld\n", static_cast<long long>(sw::s3::partBudget().peak()));
    return 0;
}

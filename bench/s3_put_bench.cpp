// Streams a generated object of the given size into a bucket with PutStream and prints the
// time it took. Used by bench/s3.sh against the test S3 server; memory is measured from
// outside with /usr/bin/time -v.
//   s3_put_bench ENDPOINT BUCKET KEY SIZE
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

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
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s ENDPOINT BUCKET KEY SIZE\n", argv[0]);
        return 2;
    }
    sw::s3::Provider p;
    p.Name = "бакет";
    p.Endpoint = argv[1];
    p.Region = "us-east-1";
    p.Bucket = argv[2];
    p.Access = "S3RVER";
    p.Secret = "S3RVER";
    int64_t size = std::atoll(argv[4]);

    Generated body(size);
    auto start = std::chrono::steady_clock::now();
    auto st = p.PutStream(argv[3], body, size, "application/octet-stream");
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    std::printf("%.3f\n", secs);
    return 0;
}

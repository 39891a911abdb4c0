// Listing of a large Disk through the REST source against the scripted Disk API, every request
// delayed by a fixed time: 100,000 plain files (paged by 1000) plus 20,000 photos of the unlimited
// area (one metadata lookup each, 24 at a time). Prints the wall time of a first listing and of
// a second one in the same process (metadata from the process-wide cache), each beside the floor
// that the number of requests and the parallelism allow with that delay, and a baseline from the
// same run: the plain listing's pages fetched raw, without decoding.
//
//   disk_rest_bench [files] [photos] [delay_ms]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fakes/disk_rest_fake.h"
#include "yadisk/rest.h"

using namespace std::chrono;

int main(int argc, char** argv) {
    long files = argc > 1 ? std::atol(argv[1]) : 100000;
    long photos = argc > 2 ? std::atol(argv[2]) : 20000;
    long delayMs = argc > 3 ? std::atol(argv[3]) : 2;
    const long page = 1000, tasks = 24;

    sw::fakes::DiskRestFake fake;
    for (long i = 0; i < files; ++i)
        fake.files.push_back({"disk:/Папка " + std::to_string(i / 500) + "/файл " + std::to_string(i) + ".txt", i,
                              "d41d8cd98f00b204e9800998ecf8427e"});
    for (long i = 0; i < photos; ++i) fake.addPhoto("IMG_" + std::to_string(i) + ".jpg", 1000 + i);
    fake.server.setDelay(milliseconds(delayMs));

    auto listOnce = [&](size_t& count) -> double {
        sw::yadisk::REST r(fake.token, fake.base());
        r.PageSize = int(page);
        auto t0 = steady_clock::now();
        auto got = r.List("");
        double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
        if (!got) {
            std::fprintf(stderr, "listing failed: %s\n", got.error().message().c_str());
            std::exit(1);
        }
        count = got->size();
        return ms;
    };

    // Requests one listing makes, in the order they must happen: the pages one after another,
    // then the account and the slice (POST and its listing), then the lookups in rounds of 24.
    long pages = files / page + 1;
    long serial = pages + (photos > 0 ? 3 : 0);
    long rounds = (photos + tasks - 1) / tasks;
    double floorFirst = double(delayMs) * double(serial + rounds);
    double floorSecond = double(delayMs) * double(serial);

    size_t n1 = 0, n2 = 0;
    size_t before = fake.server.total();
    double first = listOnce(n1);
    size_t req1 = fake.server.total() - before;
    before = fake.server.total();
    double second = listOnce(n2);
    size_t req2 = fake.server.total() - before;

    // Baseline of the same run: the same pages fetched and read whole by the same HTTP client,
    // without decoding them; what the second listing adds to it is our own decoding work.
    double raw = 0;
    {
        sw::yadisk::REST r(fake.token, fake.base());
        auto t0 = steady_clock::now();
        for (long p = 0; p < pages; ++p) {
            auto resp = r.get(fake.base() +
                                  "/v1/disk/resources/files?fields=items.path%2Citems.size%2Citems.modified%2C"
                                  "items.md5&limit=" +
                                  std::to_string(page) + "&offset=" + std::to_string(p * page),
                              true);
            if (!resp || !sw::readAll(*resp->body)) {
                std::fprintf(stderr, "raw page failed\n");
                return 1;
            }
            (void)resp->body->close();
        }
        raw = duration<double, std::milli>(steady_clock::now() - t0).count();
    }

    std::printf("entries %zu %zu\n", n1, n2);
    std::printf("requests %zu %zu\n", req1, req2);
    std::printf("first_ms %.1f floor_ms %.1f ratio %.2f\n", first, floorFirst, first / floorFirst);
    std::printf("second_ms %.1f floor_ms %.1f ratio %.2f\n", second, floorSecond, second / floorSecond);
    std::printf("raw_pages_ms %.1f second_over_raw %.2f\n", raw, second / raw);
    return n1 == size_t(files + photos) && n2 == n1 ? 0 : 1;
}

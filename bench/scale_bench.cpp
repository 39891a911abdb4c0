// The peers of the scale runs (bench/scale.sh):
//   scale_bench serve MESSAGES FILES PHOTOS USER PASS
//       starts a private Dovecot with MESSAGES generated messages of 1 to 4 KiB for USER/PASS
//       and lists them once (the server builds its indexes then, outside every figure), and the
//       scripted Disk REST API listing FILES plain files and PHOTOS photos of the unlimited area
//       (1 to 4 KiB each) with a storage node that makes their content on the fly; prints
//       "imap_port dovecot_ca rest_base" and serves until its standard input ends
// Small objects on purpose: the runs measure what each listed object costs, not bytes.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "announce.h"
#include "bench_mailbox.h"
#include "core/crypto.h"
#include "fakes/disk_rest_fake.h"
#include "imapsrc/source.h"
#include "peers/dovecot.h"

namespace {

// The size of object n of a series: 1 to 4 KiB, the same on every run.
int64_t sizeOf(uint64_t n) {
    n = n * 0x9e3779b97f4a7c15ull + 1;
    n ^= n >> 29;
    return 1024 + int64_t(n % (3 * 1024));
}

// The bytes of object n: its size, letters that depend on the number.
std::string contentOf(uint64_t n) {
    std::string body(size_t(sizeOf(n)), '\0');
    for (size_t i = 0; i < body.size(); ++i) body[i] = char('a' + (n + i) % 26);
    return body;
}

// "/f/<n>" sends file n, "/p/<n>" photo n: sizes as listed, bytes that depend on the number.
sw::fakes::ScriptedServer::Handler storageNode(long files, long photos) {
    return [files, photos](const httplib::Request& req, httplib::Response& res) {
        bool photo = req.path.starts_with("/p/");
        if (!photo && !req.path.starts_with("/f/")) {
            res.status = 404;
            return;
        }
        long n = std::strtol(req.path.c_str() + 3, nullptr, 10);
        if (n < 0 || n >= (photo ? photos : files)) {
            res.status = 404;
            return;
        }
        res.set_content(contentOf(photo ? uint64_t(files + n) : uint64_t(n)), "application/octet-stream");
    };
}

int serve(int messages, long files, long photos, const std::string& user, const std::string& pass) {
    sw::peers::Dovecot::Options opt;
    opt.users = {{user, pass}};
    auto d = sw::peers::Dovecot::start(opt);
    if (!d) {
        std::fprintf(stderr, "dovecot: %s\n", d.error().message().c_str());
        return 1;
    }
    sw::bench::fillMailbox(**d, user, messages, 4);
    {
        ::setenv("SSL_CERT_FILE", (*d)->caFile().c_str(), 1);
        auto src = sw::imapsrc::Source::New((*d)->addr(), user, pass);
        auto listed = src->List("");
        if (!listed || listed->size() != size_t(messages)) {
            std::fprintf(stderr, "dovecot: the first listing failed\n");
            return 1;
        }
        src->Close();
    }

    sw::fakes::ScriptedServer node(storageNode(files, photos));
    sw::fakes::DiskRestFake api;
    api.token = "bench-token";
    api.files.reserve(size_t(files));
    for (long i = 0; i < files; ++i) {
        std::string path = fmt::format("disk:/Папка {:04}/файл {:06}.bin", i / 100, i);
        api.links[path] = fmt::format("{}/f/{}", node.base(), i);
        api.files.push_back({path, sizeOf(uint64_t(i)), sw::hexLower(sw::md5(contentOf(uint64_t(i))))});
    }
    for (long i = 0; i < photos; ++i)
        api.addPhoto(fmt::format("IMG_{:06}.jpg", i), sizeOf(uint64_t(files + i)),
                     fmt::format("{}/p/{}", node.base(), i), sw::hexLower(sw::md5(contentOf(uint64_t(files + i)))));

    return sw::bench::announceAndServe(fmt::format("{} {} {}", (*d)->port(), (*d)->caFile().string(), api.base()));
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 7)
        return serve(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]), argv[5], argv[6]);
    std::fprintf(stderr, "usage: scale_bench serve MESSAGES FILES PHOTOS USER PASS\n");
    return 2;
}

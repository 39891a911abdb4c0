// The peers of the scale runs (bench/scale.sh):
//   scale_bench serve MESSAGES FILES PHOTOS USER PASS
//       starts a private Dovecot with MESSAGES generated messages of 1 to 4 KiB for USER/PASS
//       and lists them once (the server builds its indexes then, outside every figure), and the
//       scripted Disk REST API listing FILES plain files and PHOTOS photos of the unlimited area
//       (1 to 4 KiB each) with a storage node that makes their content on the fly; prints
//       "imap_port dovecot_ca rest_base" and serves until its standard input ends; with
//       MESSAGES 0 no Dovecot is started and the first two words are "0 -" (Disk-only runs)
//   scale_bench floor REST_BASE
//       the listing's request floor: the very requests a Disk run's listing sends to the API at
//       REST_BASE — the plain listing page by page (1000 a page, one after another), the account,
//       the photo slice and its listing, then each photo's metadata, 24 lookups at a time as the
//       source makes them — issued by a plain HTTP client that reads each body whole and only
//       finds in them what the next requests need (a short page, the uid, the photos' ids);
//       prints "requests seconds pages_seconds photos_seconds"
// Small objects on purpose: the runs measure what each listed object costs, not bytes.
#include <fmt/format.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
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
    std::unique_ptr<sw::peers::Dovecot> dovecot;
    if (messages > 0) {
        sw::peers::Dovecot::Options opt;
        opt.users = {{user, pass}};
        auto d = sw::peers::Dovecot::start(opt);
        if (!d) {
            std::fprintf(stderr, "dovecot: %s\n", d.error().message().c_str());
            return 1;
        }
        sw::bench::fillMailbox(**d, user, messages, 4);
        ::setenv("SSL_CERT_FILE", (*d)->caFile().c_str(), 1);
        auto src = sw::imapsrc::Source::New((*d)->addr(), user, pass);
        auto listed = src->List("");
        if (!listed || listed->size() != size_t(messages)) {
            std::fprintf(stderr, "dovecot: the first listing failed\n");
            return 1;
        }
        src->Close();
        dovecot = std::move(*d);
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

    std::string imap = dovecot ? fmt::format("{} {}", dovecot->port(), dovecot->caFile().string()) : "0 -";
    return sw::bench::announceAndServe(imap + " " + api.base());
}

double secondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int floorRun(const std::string& base) {
    constexpr long pageSize = 1000;  // the program's page (app/sources.cpp)
    constexpr int lookupTasks = 24;  // the source's metadata lookups at a time (yadisk/rest.cpp)
    const httplib::Headers auth = {{"Authorization", "OAuth bench-token"}};
    std::atomic<long> requests{0};
    std::atomic<bool> failed{false};
    auto client = [&] {
        auto c = std::make_unique<httplib::Client>(base);
        c->set_keep_alive(true);
        c->set_tcp_nodelay(true);
        return c;
    };
    auto ok = [&](const httplib::Result& r, const char* what) {
        ++requests;
        if (r && r->status == 200) return true;
        std::fprintf(stderr, "floor: %s: %s\n", what, r ? std::to_string(r->status).c_str() : "no answer");
        failed = true;
        return false;
    };

    const auto t0 = std::chrono::steady_clock::now();
    auto c = client();
    // The plain listing: page after page until one comes back short, as the source reads it.
    for (long offset = 0;; offset += pageSize) {
        auto r = c->Get(fmt::format("/v1/disk/resources/files?fields=items.path%2Citems.size%2Citems.modified%2C"
                                    "items.md5&limit={}&offset={}",
                                    pageSize, offset),
                        auth);
        if (!ok(r, "files")) return 1;
        long items = 0;
        for (size_t at = 0; (at = r->body.find("\"path\":", at)) != std::string::npos; at += 7) ++items;
        if (items < pageSize) break;
    }
    const double pages = secondsSince(t0);

    const auto t1 = std::chrono::steady_clock::now();
    auto account = c->Get("/v1/disk?fields=user.uid", auth);
    if (!ok(account, "account")) return 1;
    std::string uid;
    if (auto at = account->body.find("\"uid\":"); at != std::string::npos)
        for (size_t i = at + 6; i < account->body.size() && std::isdigit(uint8_t(account->body[i])); ++i)
            uid += account->body[i];
    if (!ok(c->Post("/v1/disk/photoslice", auth, "", "application/json"), "photoslice")) return 1;
    auto slice = c->Get("/v1/disk/photoslice/abc?fields=items", auth);
    if (!ok(slice, "photoslice listing")) return 1;
    // A photo's resource id: the uid and the 64 hex digits of its item id "photo_<hash>_<n>".
    std::vector<std::string> rids;
    constexpr std::string_view itemID = "\"item_id\":\"photo_";
    for (size_t at = 0; (at = slice->body.find(itemID, at)) != std::string::npos; at += itemID.size())
        rids.push_back(uid + ":" + slice->body.substr(at + itemID.size(), 64));
    const long photos = long(rids.size());
    std::atomic<long> next{0};
    std::vector<std::thread> tasks;
    for (int t = 0; t < lookupTasks && t < photos; ++t) {
        tasks.emplace_back([&] {
            auto own = client();
            for (long i; (i = next.fetch_add(1)) < photos && !failed;) {
                (void)ok(
                    own->Get("/v1/disk/resources/" + rids[size_t(i)] + "?fields=size%2Cmd5%2Cmodified%2Cfile", auth),
                    "photo metadata");
            }
        });
    }
    for (auto& t : tasks) t.join();
    if (failed) return 1;
    const double lookups = secondsSince(t1);
    std::printf("%ld %.3f %.3f %.3f\n", requests.load(), pages + lookups, pages, lookups);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 7)
        return serve(std::atoi(argv[2]), std::atol(argv[3]), std::atol(argv[4]), argv[5], argv[6]);
    if (mode == "floor" && argc == 3) return floorRun(argv[2]);
    std::fprintf(stderr,
                 "usage: scale_bench serve MESSAGES FILES PHOTOS USER PASS\n"
                 "       scale_bench floor REST_BASE\n");
    return 2;
}

// A Disk copy for the benchmarks: the REST source against the scripted Disk API and one
// scripted storage node behind a link of a set speed, copied by the engine with the program's
// 24 workers into a destination that only counts what arrives.
#pragma once

#include <httplib.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/crypto.h"
#include "core/rate_limit.h"
#include "fakes/disk_rest_fake.h"
#include "mirror/sync.h"
#include "yadisk/rest.h"

namespace bench {

// Keeps only counts.
class CountingDest final : public sw::mirror::Dest {
public:
    std::atomic<int64_t> bytes{0}, objects{0};
    std::atomic<int64_t>* arrived = nullptr;  // counts the bytes as well, when given
    sw::Result<sw::mirror::Listing> List(std::string_view) override { return sw::mirror::Listing(); }
    sw::Status Delete(std::string_view) override { return {}; }
    sw::Status PutStream(std::string_view, sw::Reader& body, int64_t size, std::string_view) override {
        std::vector<char> buf(65536);
        int64_t got = 0;
        for (;;) {
            auto n = body.read(buf);
            if (!n) return sw::fail(n.error());
            if (*n == 0) break;
            got += int64_t(*n);
            bytes += int64_t(*n);
            if (arrived) *arrived += int64_t(*n);
        }
        if (size >= 0 && got != size) return sw::fail(sw::Error("размер не совпал"));
        objects++;
        return {};
    }
};

// files files of sizeKiB each, listed by the fake and served by node at linkBytes a second
// over all connections together (0: as fast as loopback goes), every request delayed delay.
struct DiskPeers {
    DiskPeers(int files, int sizeKiB, double linkBytes, std::chrono::milliseconds delay) {
        if (linkBytes > 0) link = std::make_shared<sw::RateLimit>(linkBytes);
        content.resize(size_t(sizeKiB) * 1024);
        for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7 + i / 1021) % 26);
        const std::string md5 = sw::hexLower(sw::md5(content));
        for (int i = 0; i < files; ++i) {
            std::string key = "Фото/" + std::to_string(i / 100) + "/IMG_" + std::to_string(i) + ".jpg";
            fake.files.push_back({"disk:/" + key, int64_t(content.size()), md5});
            fake.links["disk:/" + key] = node.base() + "/f/" + std::to_string(i);
        }
        fake.server.setDelay(delay);
        node.setDelay(delay);
        node.setHandler([this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(content.size(), "image/jpeg",
                                     [this](size_t offset, size_t length, httplib::DataSink& sink) {
                                         size_t n = std::min<size_t>(length, 16384);
                                         if (link) link->take(n);
                                         sink.write(content.data() + offset, n);
                                         return true;
                                     });
        });
    }

    std::string content;
    std::shared_ptr<sw::RateLimit> link;
    sw::fakes::DiskRestFake fake;
    sw::fakes::ScriptedServer node;
};

struct CopyOutcome {
    double seconds = 0;
    double cpu = 0;
    int64_t copied = 0, bytes = 0;
    size_t errors = 0;    // real ones
    size_t deferred = 0;  // files Yandex did not hand out this time
    std::string firstError;
};

inline double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto secs = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return secs(u.ru_utime) + secs(u.ru_stime);
}

// The source unchanged.
class Passing final : public sw::mirror::Source {
public:
    explicit Passing(sw::mirror::Source& s) : s_(s) {}
    sw::Result<sw::mirror::Listing> List(std::string_view prefix) override { return s_.List(prefix); }
    sw::Result<sw::mirror::Opened> Open(std::string_view key) override { return s_.Open(key); }

private:
    sw::mirror::Source& s_;
};

// One copy with a fresh source (so a fresh transport and its limits); wrap puts the source the
// engine reads around it. arrived, when given, counts the bytes as they arrive.
template <class Wrap>
CopyOutcome copyDisk(DiskPeers& p, Wrap wrap, int paceFloor = 0, std::atomic<int64_t>* arrived = nullptr) {
    sw::yadisk::REST rest(p.fake.token, p.fake.base());
    if (paceFloor > 0) {
        // The program's client with another floor for the hosts that ask it to slow down.
        auto t = sw::net::Transport::make({.connectTimeout = std::chrono::seconds(20),
                                           .tlsHandshakeTimeout = std::chrono::seconds(20),
                                           .responseHeaderTimeout = std::chrono::minutes(5),
                                           .maxIdlePerHost = 16,
                                           .pace = {.floor = paceFloor},
                                           .waits = &sw::yadisk::yandexWaits()});
        rest.HTTP = sw::net::Client(t, rest.HTTP.options());
    }
    CountingDest dest;
    dest.arrived = arrived;
    sw::mirror::Dest* dests[] = {&dest};
    sw::mirror::Options opts;
    opts.KeepForever = true;
    opts.Workers = 24;
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = cpuSeconds();
    auto src = wrap(rest);
    auto out = sw::mirror::SyncAll(*src, dests, {}, opts);
    CopyOutcome o;
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    o.cpu = cpuSeconds() - cpu0;
    o.bytes = dest.bytes;
    if (out.sourceError) {
        o.errors = 1;
        o.firstError = out.sourceError->message();
    } else if (out.results[0]) {
        o.copied = out.results[0]->Copied;
        for (const auto& e : out.results[0]->Errors) {
            if (e.is(sw::errNotHandedOut())) {
                ++o.deferred;
                continue;
            }
            if (o.errors++ == 0) o.firstError = e.message();
        }
    }
    return o;
}

}  // namespace bench

// Mail source figures (bench/imap.sh):
//   imap_bench serve COUNT            starts a private Dovecot with COUNT generated messages,
//                                     prints "host port user password ca-file" and serves
//                                     until SIGTERM or SIGINT
//   imap_bench proxy PORT ONE_WAY_MS  forwards a free loopback port to PORT, every chunk
//                                     delayed by ONE_WAY_MS each way; prints the port and
//                                     serves until SIGTERM or SIGINT
//   imap_bench read ADDR USER PASS WORKERS
//                                     lists the mailbox, then opens and reads every message
//                                     with WORKERS tasks in key order, announced beforehand as
//                                     the engine does (not with IMAP_BENCH_ONE_AT_A_TIME=1);
//                                     prints "messages bytes list_s read_s first_s", the last
//                                     from the start of the listing to the first message open
//   imap_bench copy ADDR USER PASS ENDPOINT BUCKET PREFIX WORKERS
//                                     copies the mailbox with the mirror engine and WORKERS
//                                     workers into the bucket (test server keys) under PREFIX;
//                                     prints "copied seconds"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench_mailbox.h"
#include "core/thread.h"
#include "imapsrc/source.h"
#include "mirror/sync.h"
#include "peers/dovecot.h"
#include "s3/provider.h"
#include "support/latency_proxy.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// A plausible message of about size bytes, CR LF lines.
sigset_t blockStops() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

int proxy(int port, int oneWayMs) {
    sigset_t set = blockStops();
    sw::testing::LatencyProxy p(port, std::chrono::milliseconds(oneWayMs));
    if (p.port() == 0) {
        std::fprintf(stderr, "proxy: cannot listen\n");
        return 1;
    }
    std::printf("%d\n", p.port());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

int serve(int count) {
    sigset_t set = blockStops();

    sw::peers::Dovecot::Options opt;
    opt.users = {{"bench@example.ru", "bench-pass"}};
    auto d = sw::peers::Dovecot::start(opt);
    if (!d) {
        std::fprintf(stderr, "%s\n", d.error().message().c_str());
        return 1;
    }
    sw::bench::fillMailbox(**d, "bench@example.ru", count);
    std::printf("localhost %d bench@example.ru bench-pass %s\n", (*d)->port(), (*d)->caFile().c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}

int read(const std::string& addr, const std::string& user, const std::string& pass, int workers) {
    auto src = sw::imapsrc::Source::New(addr, user, pass);
    auto t0 = Clock::now();
    auto objs = src->List("");
    if (!objs) {
        std::fprintf(stderr, "%s\n", objs.error().message().c_str());
        return 1;
    }
    double listSecs = secondsSince(t0);
    objs->sortByKey();

    std::atomic<size_t> next{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<int> failures{0};
    std::atomic<bool> first{false};
    double firstSecs = 0;
    auto t1 = Clock::now();
    // IMAP_BENCH_ONE_AT_A_TIME=1 leaves the order unannounced: one fetch per worker at a time.
    if (!std::getenv("IMAP_BENCH_ONE_AT_A_TIME")) src->Expect(sw::mirror::expectedOf(*objs));
    {
        std::vector<sw::Thread> pool;
        for (int w = 0; w < workers; ++w)
            pool.emplace_back([&] {
                std::vector<char> buf(64 * 1024);
                for (size_t i = next++; i < objs->size(); i = next++) {
                    auto o = src->Open((*objs)[i].key());
                    if (!o) {
                        ++failures;
                        continue;
                    }
                    if (!first.exchange(true)) firstSecs = secondsSince(t0);
                    for (;;) {
                        auto n = o->Body->read(buf);
                        if (!n) {
                            ++failures;
                            break;
                        }
                        if (*n == 0) break;
                        bytes += static_cast<int64_t>(*n);
                    }
                    (void)o->Body->close();
                }
            });
    }
    double readSecs = secondsSince(t1);
    src->Close();
    if (failures > 0) {
        std::fprintf(stderr, "%d messages failed\n", failures.load());
        return 1;
    }
    std::printf("%zu %lld %.3f %.3f %.3f\n", objs->size(), static_cast<long long>(bytes.load()), listSecs, readSecs,
                firstSecs);
    return 0;
}

// Keys under a prefix of their own, so each measured copy starts from an empty place.
class under final : public sw::mirror::Source, public sw::mirror::ReadAhead {
public:
    under(sw::imapsrc::Source& src, std::string prefix) : src_(src), prefix_(std::move(prefix)) {}
    sw::Result<sw::mirror::Listing> List(std::string_view) override {
        auto l = src_.List("");
        if (l) l->prependToKeys(prefix_);
        return l;
    }
    sw::Result<sw::mirror::Opened> Open(std::string_view key) override { return src_.Open(key.substr(prefix_.size())); }
    void Expect(std::span<const sw::mirror::Expected> objs) override {
        std::vector<sw::mirror::Expected> inner(objs.begin(), objs.end());
        for (auto& o : inner) o.Key.remove_prefix(prefix_.size());
        src_.Expect(inner);
    }

private:
    sw::imapsrc::Source& src_;
    std::string prefix_;
};

int copy(const std::string& addr, const std::string& user, const std::string& pass, const std::string& endpoint,
         const std::string& bucket, const std::string& prefix, int workers) {
    auto src = sw::imapsrc::Source::New(addr, user, pass);
    under named(*src, prefix);
    sw::s3::Provider p;
    p.Name = "бакет";
    p.Endpoint = endpoint;
    p.Region = "us-east-1";
    p.Bucket = bucket;
    p.Access = "S3RVER";
    p.Secret = "S3RVER";
    sw::mirror::Dest* dests[] = {&p};
    sw::mirror::Options opts;
    opts.Prefix = prefix;
    opts.Workers = workers;
    opts.KeepForever = true;
    opts.ExistenceOnly = true;
    auto t0 = Clock::now();
    auto out = sw::mirror::SyncAll(named, dests, {}, opts);
    double secs = secondsSince(t0);
    src->Close();
    if (out.sourceError || !out.results[0] || !out.results[0]->Errors.empty()) {
        std::fprintf(stderr, "%s\n",
                     out.sourceError  ? out.sourceError->message().c_str()
                     : out.results[0] ? out.results[0]->Errors.front().message().c_str()
                                      : out.errors[0]->message().c_str());
        return 1;
    }
    std::printf("%lld %.3f\n", static_cast<long long>(out.results[0]->Copied), secs);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(std::atoi(argv[2]));
    if (mode == "proxy" && argc == 4) return proxy(std::atoi(argv[2]), std::atoi(argv[3]));
    if (mode == "read" && argc == 6) {
        ::setenv("SSL_CERT_FILE", std::getenv("BENCH_CA") ? std::getenv("BENCH_CA") : "", 1);
        return read(argv[2], argv[3], argv[4], std::atoi(argv[5]));
    }
    if (mode == "copy" && argc == 9) {
        ::setenv("SSL_CERT_FILE", std::getenv("BENCH_CA") ? std::getenv("BENCH_CA") : "", 1);
        return copy(argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], std::atoi(argv[8]));
    }
    std::fprintf(stderr,
                 "usage: imap_bench serve COUNT | proxy PORT ONE_WAY_MS | read ADDR USER PASS WORKERS | copy ADDR "
                 "USER PASS ENDPOINT BUCKET PREFIX WORKERS\n");
    return 2;
}

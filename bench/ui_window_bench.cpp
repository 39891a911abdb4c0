// The built window as a page sees it, each figure beside a baseline from the same run:
//   ui_window_bench [rounds] [seconds] [files]
// The program serves three accounts signed in against the test peers. Each round:
//  - idle: one page asks for the state once a second for `seconds`; the window's CPU time,
//    beside a trivial cpp-httplib server asked the same way and beside `sleep`;
//  - with one copy running (`files` files of 1 KiB on the Disk, into the bucket and a folder;
//    stopped at the end of each round, the next round's copy goes on): three pages each asking once a second
//    for `seconds`, then 200 requests a second for `seconds` / 3; the latency of "/api/state",
//    beside the trivial server answering a body of the same size the same way.
// Prints key=value lines: medians over the rounds (the 99th percentile over all requests of
// all rounds), CPU time per minute beside wall time, and the peak resident memory of the
// window (after the first idle phase, and at the end, copies included) and of the baseline
// server.
//   ui_window_bench --baseline PORT BYTES   (the trivial server itself)
#include <fmt/format.h>
#include <httplib.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "core/thread.h"
#include "peers/loopback.h"
#include "window_peers.h"

namespace {

using namespace sw;
using namespace sw::app;
using namespace sw::app::testing;
using clk = std::chrono::steady_clock;
using json = nlohmann::json;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// User and system CPU seconds of a process so far.
double cpuOf(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream rest(text.substr(text.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Peak resident memory of a process so far, in KiB.
long peakKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

// A child process running argv; killed and reaped with the object.
class Child {
public:
    explicit Child(std::vector<std::string> argv) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(args[0], args.data());
            ::_exit(127);
        }
    }
    ~Child() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

// One page: its own keep-alive connection, as a browser keeps one.
class Poller {
public:
    Poller(int port, std::string cookie) : port_(port), c_("127.0.0.1", port), cookie_(std::move(cookie)) {
        c_.set_keep_alive(true);
        c_.set_tcp_nodelay(true);  // as browsers do
    }
    // Seconds one state request took; negative when it failed.
    double ask() {
        httplib::Headers h = {{"Host", "localhost:" + std::to_string(port_)}};
        if (!cookie_.empty()) h.emplace("Cookie", cookie_);
        const auto t0 = clk::now();
        auto r = c_.Get("/api/state", h);
        const double s = std::chrono::duration<double>(clk::now() - t0).count();
        return r && r->status == 200 ? s : -1;
    }

private:
    int port_;
    httplib::Client c_;
    std::string cookie_;
};

// Requests that got no 200 answer.
std::atomic<size_t> failed{0};

// `pages` pages each asking `perSecond` times a second for `seconds`; the latencies.
std::vector<double> poll(int port, const std::string& cookie, int pages, double perSecond, double seconds) {
    std::vector<std::vector<double>> each(static_cast<size_t>(pages));
    std::vector<sw::Thread> threads;
    for (int p = 0; p < pages; ++p)
        threads.emplace_back([&, p] {
            Poller page(port, cookie);
            const auto step = std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(1 / perSecond));
            // Pages start spread over one period, as pages opened at different moments do.
            auto next = clk::now() + step * p / pages;
            const auto end =
                clk::now() + std::chrono::duration_cast<clk::duration>(std::chrono::duration<double>(seconds));
            while (next < end) {
                std::this_thread::sleep_until(next);
                const double s = page.ask();
                if (s >= 0)
                    each[static_cast<size_t>(p)].push_back(s);
                else
                    ++failed;
                next += step;
            }
        });
    threads.clear();
    std::vector<double> all;
    for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
    return all;
}

int baselineServer(int port, size_t bytes) {
    httplib::Server s;
    s.set_tcp_nodelay(true);
    const std::string body(bytes > 0 ? bytes - 1 : 0, 'x');
    s.Get("/api/state", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(body + "\n", "application/json; charset=utf-8");
    });
    return s.listen("127.0.0.1", port) ? 0 : 1;
}

struct Figures {
    std::vector<double> idleCPU, baseIdleCPU, sleepCPU;  // CPU seconds per minute, per round
    std::vector<double> slow, baseSlow, fast, baseFast;  // latencies of every request
    std::vector<double> slowMed, baseSlowMed, fastMed, baseFastMed;
    std::vector<double> busyCPU, baseBusyCPU;  // CPU seconds per minute of the latency phases
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--baseline")
        return baselineServer(std::stoi(argv[2]), std::stoul(argv[3]));
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
    const double seconds = argc > 2 ? std::atof(argv[2]) : 20;
    const int files = argc > 3 ? std::atoi(argv[3]) : 20000;

    auto started = WindowPeers::start({"copy"});
    if (!started) {
        std::fprintf(stderr, "peers: %s\n", started.error().message().c_str());
        return 1;
    }
    WindowPeers& peers = **started;
    // Far more files than a round copies.
    for (int i = 0; i < files; ++i)
        peers.addDiskFile(fmt::format("Много/{:03}/файл {}.txt", i / 1000, i), std::string(1024, 'a' + i % 26));
    const fs::path home = fs::temp_directory_path() / fmt::format("ui-window-bench-{}", ::getpid());
    fs::create_directories(home / "Backup");
    // Three accounts; the first copies into the bucket and a folder.
    for (const char* name : {".stashwell.json", ".stashwell-2.json", ".stashwell-3.json"})
        if (Status st = save((home / name).string(), peers.signedIn("copy", home / "Backup")); !st) {
            std::fprintf(stderr, "settings: %s\n", st.error().message().c_str());
            return 1;
        }

    int code = 0;
    {
        WindowProgram program(peers, home);
        auto address = program.address();
        WindowSession page(program.port());
        if (!address || !page.open(*address)) {
            std::fprintf(stderr, "the window did not start: %s\n", program.output().c_str());
            return 1;
        }
        const std::string cookie = page.cookie();
        const size_t stateBytes = page.get("/api/state").body.size();
        const int basePort = sw::peers::freePort();
        Child base({argv[0], "--baseline", std::to_string(basePort), std::to_string(stateBytes)});
        Child sleeper({"/bin/sleep", "100000"});
        while (!sw::peers::accepts(basePort)) std::this_thread::sleep_for(std::chrono::milliseconds(10));

        Figures f;
        long idlePeak = 0;        // before any copy
        size_t copyingBytes = 0;  // the state while the copy runs
        const double perMinute = 60 / seconds;
        for (int r = 0; r < rounds; ++r) {
            // Idle: one page each, at the same time.
            double w0 = cpuOf(program.pid()), b0 = cpuOf(base.pid()), s0 = cpuOf(sleeper.pid());
            {
                sw::Thread other([&] { poll(basePort, "", 1, 1, seconds); });
                poll(program.port(), cookie, 1, 1, seconds);
            }
            f.idleCPU.push_back((cpuOf(program.pid()) - w0) * perMinute);
            f.baseIdleCPU.push_back((cpuOf(base.pid()) - b0) * perMinute);
            f.sleepCPU.push_back((cpuOf(sleeper.pid()) - s0) * perMinute);
            if (r == 0) idlePeak = peakKiB(program.pid());

            // A copy runs throughout; it is stopped at the end of the round, and the next
            // round's copy goes on where it stopped.
            if (page.post("/api/start", R"({"id":"stashwell"})").status != 200) {
                std::fprintf(stderr, "the copy did not start\n");
                code = 1;
                break;
            }

            w0 = cpuOf(program.pid());
            auto t0 = clk::now();
            auto slow = poll(program.port(), cookie, 3, 1, seconds);
            auto fast = poll(program.port(), cookie, 1, 200, seconds / 3);
            f.busyCPU.push_back((cpuOf(program.pid()) - w0) * 60 /
                                std::chrono::duration<double>(clk::now() - t0).count());
            b0 = cpuOf(base.pid());
            t0 = clk::now();
            auto baseSlow = poll(basePort, "", 3, 1, seconds);
            auto baseFast = poll(basePort, "", 1, 200, seconds / 3);
            f.baseBusyCPU.push_back((cpuOf(base.pid()) - b0) * 60 /
                                    std::chrono::duration<double>(clk::now() - t0).count());
            const std::string copying = page.get("/api/state").body;
            copyingBytes = std::max(copyingBytes, copying.size());
            const json job = json::parse(copying, nullptr, false)["accounts"][0]["job"];
            if (!job.is_object() || !job["running"].get<bool>())
                std::fprintf(stderr, "round %d: no copy ran: %s\n", r, job.dump().c_str());
            page.post("/api/stop", R"({"id":"stashwell"})");

            f.slowMed.push_back(median(slow));
            f.fastMed.push_back(median(fast));
            f.baseSlowMed.push_back(median(baseSlow));
            f.baseFastMed.push_back(median(baseFast));
            for (auto [from, to] :
                 {std::pair{&slow, &f.slow}, {&fast, &f.fast}, {&baseSlow, &f.baseSlow}, {&baseFast, &f.baseFast}})
                to->insert(to->end(), from->begin(), from->end());
            // The copy ends before the next round's files are added.
            while (true) {
                const json j = json::parse(page.get("/api/state").body, nullptr, false)["accounts"][0]["job"];
                if (j.is_object() && !j["running"].get<bool>()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }

        std::printf("rounds=%d\nseconds=%.0f\naccounts=3\nstate_bytes=%zu\nstate_bytes_copying=%zu\n", rounds, seconds,
                    stateBytes, copyingBytes);
        auto ms = [](double s) { return s * 1e3; };
        std::printf("state_3pages_1s_median_ms=%.2f\nstate_3pages_1s_p99_ms=%.2f\nstate_3pages_1s_requests=%zu\n",
                    ms(median(f.slowMed)), ms(percentile(f.slow, 0.99)), f.slow.size());
        std::printf("baseline_3pages_1s_median_ms=%.2f\nbaseline_3pages_1s_p99_ms=%.2f\n", ms(median(f.baseSlowMed)),
                    ms(percentile(f.baseSlow, 0.99)));
        std::printf("state_200s_median_ms=%.2f\nstate_200s_p99_ms=%.2f\nstate_200s_requests=%zu\n",
                    ms(median(f.fastMed)), ms(percentile(f.fast, 0.99)), f.fast.size());
        std::printf("baseline_200s_median_ms=%.2f\nbaseline_200s_p99_ms=%.2f\n", ms(median(f.baseFastMed)),
                    ms(percentile(f.baseFast, 0.99)));
        std::printf("busy_cpu_s_per_min=%.3f\nbaseline_busy_cpu_s_per_min=%.3f\n", median(f.busyCPU),
                    median(f.baseBusyCPU));
        std::printf("idle_cpu_s_per_min=%.3f\nbaseline_idle_cpu_s_per_min=%.3f\nsleep_cpu_s_per_min=%.3f\n",
                    median(f.idleCPU), median(f.baseIdleCPU), median(f.sleepCPU));
        std::printf("window_idle_peak_kib=%ld\nwindow_peak_kib=%ld\nbaseline_peak_kib=%ld\nfailed_requests=%zu\n",
                    idlePeak, peakKiB(program.pid()), peakKiB(base.pid()), failed.load());
        std::fflush(stdout);
        page.post("/api/quit", "{}");
        program.wait();
    }
    fs::remove_all(home);
    return code;
}

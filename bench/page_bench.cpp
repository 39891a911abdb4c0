// The window page in Chromium (bench/page.sh): the window's peers, three signed-in accounts and
// the built program, measured by bench/page.mjs. The first account's copy is started when the
// script asks and made to run for minutes: many Disk files, each sent slowly, so its progress
// moves every second or two as a long copy's does.
//   page_bench [WINDOW_SECONDS] [ROUNDS] [LOADS]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/settings.h"
#include "node_script.h"
#include "s3/support.h"
#include "window_peers.h"

using namespace sw::app;
using namespace sw::app::testing;

int main(int argc, char** argv) {
    const int window = argc > 1 ? std::atoi(argv[1]) : 20;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    const int loads = argc > 3 ? std::atoi(argv[3]) : 7;
    auto peers = WindowPeers::start({"b1", "b2", "b3"});
    if (!peers) {
        std::fprintf(stderr, "peers: %s\n", peers.error().message().c_str());
        return 1;
    }
    // 40 KB at 10 KB/s: four seconds a file, 24 at a time, six files a second; enough of them
    // for every measuring window of the copy and a minute more.
    const int files = (2 * rounds * window + 60) * 6;
    for (int i = 0; i < files; ++i)
        (*peers)->addDiskFile("Поток/" + std::to_string(i) + ".bin", std::string(40000, 'x'));
    (*peers)->throttleDownloads(10000);

    sw::s3::testing::TempDir home;
    for (const auto& [id, bucket] : {std::pair{"stashwell", "b1"}, {"stashwell-2", "b2"}, {"stashwell-3", "b3"}})
        if (!save((home.path() / ("." + std::string(id) + ".json")).string(), (*peers)->signedIn(bucket, ""))) return 1;
    WindowProgram program(**peers, home.path());
    auto address = program.address();
    if (!address) {
        std::fprintf(stderr, "%s\n", address.error().message().c_str());
        return 1;
    }
    WindowSession session(program.port());
    if (!session.open(*address)) return 1;

    const ScriptHandlers handlers = {
        {"start",
         [&](const std::string&) {
             return std::to_string(session.post("/api/start", R"({"id":"stashwell","dry":false})").status);
         }},
    };
    auto run = runNodeScript(
        std::string(STASHWELL_SOURCE_DIR) + "/bench/page.mjs",
        {"STASHWELL_PAGE=" + *address, "WINDOW_S=" + std::to_string(window), "ROUNDS=" + std::to_string(rounds),
         "LOADS=" + std::to_string(loads), "SOURCE_DIR=" + std::string(STASHWELL_SOURCE_DIR)},
        handlers, {.guardMinutes = 30, .echo = true});
    session.post("/api/quit", "{}");
    program.wait();
    return run.code;
}

// Helper of bench/webdav.sh:
//   webdav_bench tree DIR FILES FOLDERS       a generated tree of small files
//   webdav_bench serve apache|rclone DIR USER PASS
//                                             serves DIR, prints the base address, stops when
//                                             standard input closes
//   webdav_bench list BASE USER PASS          lists the whole Disk once; prints the file count
//                                             and the seconds the listing took

#include <chrono>
#include <cstdio>
#include <string>

#include "announce.h"
#include "peers/webdav_servers.h"
#include "peers/webdav_tree.h"
#include "yadisk/webdav.h"

using namespace sw;
using namespace std::chrono_literals;

int main(int argc, char** argv) {
    std::string cmd = argc > 1 ? argv[1] : "";
    if (cmd == "tree" && argc == 5) {
        std::filesystem::create_directories(argv[2]);
        yadisk::testing::makeBenchTree(argv[2], std::stoi(argv[3]), std::stoi(argv[4]));
        return 0;
    }
    if (cmd == "serve" && argc == 6) {
        auto kind = std::string(argv[2]) == "apache" ? peers::WebdavKind::apache : peers::WebdavKind::rclone;
        auto server = peers::WebdavServer::start(kind, argv[3], argv[4], argv[5]);
        if (!server) {
            std::fprintf(stderr, "%s\n", server.error().message().c_str());
            return 1;
        }
        return sw::bench::announceAndServe((*server)->base());
    }
    if (cmd == "list" && argc == 5) {
        auto t = net::Transport::make(
            {.connectTimeout = 20s, .tlsHandshakeTimeout = 20s, .responseHeaderTimeout = 5min, .maxIdlePerHost = 16});
        yadisk::WebDAV src(argv[2], argv[3], argv[4], net::Client(t));
        auto t0 = std::chrono::steady_clock::now();
        auto got = src.List("");
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
        if (!got) {
            std::fprintf(stderr, "%s\n", got.error().message().c_str());
            return 1;
        }
        std::printf("%zu %.3f\n", got->size(), took.count());
        return 0;
    }
    std::fprintf(stderr, "usage: webdav_bench tree|serve|list ...\n");
    return 2;
}

// The end of a benchmark's "serve" mode: one line with the peers' addresses, which its script
// reads, and then the peers stay up until the script closes standard input.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace sw::bench {

inline int announceAndServe(const std::string& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    char c;
    while (::read(0, &c, 1) > 0) {
    }
    return 0;
}

}  // namespace sw::bench

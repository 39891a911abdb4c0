// A test peer or tool that is missing fails its tests with the reason: a broken install step
// must not turn a suite green. A developer who lacks some peer may set STASHWELL_OPTIONAL_PEERS=1
// by hand to have those tests skipped instead; CI never sets it (scripts/test.sh clears it).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace sw::testing {

inline bool peersOptional() {
    const char* v = std::getenv("STASHWELL_OPTIONAL_PEERS");
    return v && std::string_view(v) == "1";
}

}  // namespace sw::testing

// In a test body or SetUp: fails with why, or skips where the peers were declared optional.
#define SW_PEER_MISSING(why)                                                                    \
    do {                                                                                        \
        if (::sw::testing::peersOptional()) GTEST_SKIP() << "optional peer missing: " << (why); \
        FAIL() << (why);                                                                        \
    } while (0)

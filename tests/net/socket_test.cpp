// A byte connection's time limit on a manual clock: a read or write blocked on a silent peer
// ends once the clock passes the limit, and not before.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "core/clock.h"
#include "core/thread.h"
#include "net/http.h"
#include "net/tls_socket.h"
#include "support/fd.h"

namespace sw::net {
namespace {

using namespace std::chrono_literals;

TEST(SocketTimeLimit, ABlockedReadOrWriteEndsWhenAManualClockPassesIt) {
    struct blocked {
        const char* name;
        std::function<Status(Conn&)> wait;
    };
    const blocked cases[] = {
        {"read",
         [](Conn& c) -> Status {
             char buf[16];
             auto n = c.read(buf);
             if (!n) return fail(n.error());
             return {};
         }},
        // More than any socket buffer takes while the peer reads nothing.
        {"write", [](Conn& c) { return c.write(std::string(64 << 20, 'x')); }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        int sv[2];
        ASSERT_EQ(sw::testing::socketpairNoInherit(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ManualClock clock;
        auto c = adoptSocket(sv[0], clock);
        c->setTimeout(30s);
        clock.Advance(29s);
        if (std::string_view(k.name) == "read") {
            // Still within the limit: data that comes now is read.
            ASSERT_EQ(::write(sv[1], "x", 1), 1);
            char buf[4];
            auto n = c->read(buf);
            ASSERT_TRUE(n) << n.error().message();
            EXPECT_EQ(*n, 1u);
        }
        sw::Thread later([&] {
            std::this_thread::sleep_for(20ms);
            clock.Advance(1s);
        });
        auto st = k.wait(*c);
        ASSERT_FALSE(st);
        EXPECT_TRUE(st.error().is(errTimeout())) << st.error().message();
        later.join();
        ::close(sv[1]);
    }
}

}  // namespace
}  // namespace sw::net

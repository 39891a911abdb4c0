// The window fixture's own check: the built program, started against the peers, signs in with
// the token the OAuth page hands out, and both the Disk and the mailbox open with it.
#include "window_peers.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "home.h"
#include "support/peer_missing.h"

namespace sw::app::testing {
namespace {

using json = nlohmann::json;

TEST(WindowPeersFixture, TheProgramSignsInAgainstThePeers) {
    auto peers = WindowPeers::start({"copy"});
    if (!peers) SW_PEER_MISSING("test peers unavailable: " + peers.error().message());
    Home home;
    WindowProgram program(**peers, home.dir);
    auto address = program.address();
    ASSERT_TRUE(address) << address.error().message();
    WindowSession page(program.port());
    ASSERT_TRUE(page.open(*address));

    auto signIn = page.post("/api/oauth", json{{"id", "stashwell"}, {"token", WindowPeers::token}}.dump());
    EXPECT_EQ(signIn.status, 200) << signIn.body;
    auto state = json::parse(page.get("/api/state").body, nullptr, false);
    ASSERT_TRUE(state.is_object());
    const json& a = state["accounts"][0];
    EXPECT_EQ(a["login"], WindowPeers::login);
    EXPECT_EQ(a["mailAuth"], true);
    EXPECT_EQ(a["diskAuth"], true);
    EXPECT_EQ(a["mailErr"], "");
    EXPECT_EQ((*peers)->loginInfo().authorization(), std::string("OAuth ") + WindowPeers::token);

    EXPECT_EQ(page.post("/api/quit", "{}").status, 200);
    EXPECT_EQ(program.wait(), 0) << program.output();
}

}  // namespace
}  // namespace sw::app::testing

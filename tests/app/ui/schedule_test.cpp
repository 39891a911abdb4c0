// The repeat of the copies on a manual clock: kept over a restart, tried again soon after a
// failure that may pass, held back on a low battery, paused by a refused sign-in, and the
// notifications it raises.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/settings.h"
#include "app/ui/run_ui.h"
#include "app/ui/ui.h"
#include "core/clock.h"
#include "home.h"
#include "locked.h"

namespace sw::app {
namespace {

using namespace std::chrono_literals;
using testing::Home;

config readyConfig() {
    config c;
    c.Login = "ivan@yandex.ru";
    c.Mail.Enabled = true;
    c.Local = {.Enabled = true, .Path = "/backup"};
    return c;
}

// A window over a home folder with a manual clock and stand-in copies that end as outcome says.
struct Window {
    ManualClock& clock;
    ui u;
    std::function<bool(sink&)> outcome = [](sink&) { return true; };
    int copies = 0;

    Window(const Home& home, ManualClock& c) : clock(c), u("k", home.dir.string()) {
        u.clock = &clock;
        u.ops.runCopy = [this](const config&, bool, sink& s, const stopFunc&) {
            ++copies;
            return outcome(s);
        };
        u.loadAccounts();
    }
    std::shared_ptr<account> first() { return testing::accountOf(u, "stashwell"); }
    // One tick, and whatever copy it started run to its end.
    void tickAndWait() {
        tick(u);
        u.waitTasks();
    }
};

TEST(WindowRepeat, KeptInTheAccountFileAndDueCopiesRunAfterARestart) {
    Home home;
    ManualClock clock;
    Time nextRun, finished;
    {
        Window w(home, clock);
        auto a = w.first();
        {
            sw::MutexLock lock(w.u.mu);
            a->cfg = readyConfig();
            a->repeat = true;
            ASSERT_TRUE(w.u.start(a, false));
        }
        w.u.waitTasks();
        sw::MutexLock lock(w.u.mu);
        finished = a->job->Finished;
        nextRun = a->nextRun;
        EXPECT_EQ(nextRun, finished + w.u.repeatEvery);
    }
    Loaded saved = load(home.file(".stashwell.json"));
    ASSERT_TRUE(saved.status) << saved.status.error().message();
    EXPECT_EQ(saved.cfg->Repeat, (repeatConfig{.Enabled = true, .NextRun = nextRun, .LastClean = finished}));

    // The program was not running when the copy fell due: the next start runs it at its first tick.
    clock.Advance(5h);
    Window again(home, clock);
    auto a = again.first();
    {
        sw::MutexLock lock(again.u.mu);
        EXPECT_TRUE(a->repeat);
        EXPECT_EQ(a->nextRun, nextRun);
        EXPECT_EQ(a->lastClean, finished);
    }
    again.tickAndWait();
    EXPECT_EQ(again.copies, 1);
    sw::MutexLock lock(again.u.mu);
    EXPECT_EQ(a->nextRun, clock.Now() + again.u.repeatEvery);
}

TEST(WindowRepeat, ACopyCutOffWithTheProcessIsDueAtTheNextStart) {
    Home home;
    ManualClock clock;
    config c = readyConfig();
    // What the file holds once a tick started a copy (next run cleared) and the process died.
    c.Repeat = {.Enabled = true, .NextRun = Time(), .LastClean = clock.Now() - 20h};
    ASSERT_TRUE(save(home.file(".stashwell.json"), c));
    Window w(home, clock);
    clock.Advance(1s);
    w.tickAndWait();
    EXPECT_EQ(w.copies, 1);

    // A file of an older version, without the key, reads as a repeat that is off.
    Home older;
    older.write(".stashwell.json", R"({"login": "ivan@yandex.ru", "mail": {"enabled": true},
                                       "local": {"enabled": true, "path": "/backup"}})");
    Window o(older, clock);
    clock.Advance(10h);
    o.tickAndWait();
    EXPECT_EQ(o.copies, 0);
}

}  // namespace
}  // namespace sw::app

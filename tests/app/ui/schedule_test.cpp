// The repeat of the copies on a manual clock: kept over a restart, tried again soon after a
// failure that may pass, held back on a low battery, paused by a refused sign-in, and the
// notifications it raises.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/settings.h"
#include "app/ui/api.h"
#include "app/ui/one_shot.h"
#include "app/ui/run_ui.h"
#include "app/ui/ui.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/thread.h"
#include "home.h"
#include "locked.h"
#include "net/http.h"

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

// A window over a home folder with a manual clock and stand-in copies that end as outcome says;
// the notifications it shows are kept.
struct Window {
    ManualClock& clock;
    ui u;
    std::function<bool(sink&)> outcome = [](sink&) { return true; };
    int copies = 0;
    std::vector<std::string> shown;  // "title: text"

    Window(const Home& home, ManualClock& c) : clock(c), u("k", home.dir.string()) {
        u.clock = &clock;
        u.ops.freeSpace = [](const std::string&) -> Result<int64_t> { return int64_t(1) << 30; };
        u.ops.notify = [this](const std::string& title, const std::string& text) {
            shown.push_back(title + ": " + text);
        };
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
            w.u.of(*a).cfg = readyConfig();
            w.u.of(*a).repeat = true;
            ASSERT_TRUE(w.u.start(a, false));
        }
        w.u.waitTasks();
        sw::MutexLock lock(w.u.mu);
        finished = testing::currentJob(w.u, *a).Finished;
        nextRun = w.u.of(*a).nextRun;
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
        EXPECT_TRUE(again.u.of(*a).repeat);
        EXPECT_EQ(again.u.of(*a).nextRun, nextRun);
        EXPECT_EQ(again.u.of(*a).lastClean, finished);
    }
    again.tickAndWait();
    EXPECT_EQ(again.copies, 1);
    sw::MutexLock lock(again.u.mu);
    EXPECT_EQ(again.u.of(*a).nextRun, clock.Now() + again.u.repeatEvery);
}

TEST(WindowRepeat, TurnedOnBeforeAnyCopyItIsDueAPeriodOnAndTurnedOffNothingIs) {
    Home home;
    ManualClock clock;
    Window w(home, clock);
    auto a = w.first();
    {
        sw::MutexLock lock(w.u.mu);
        w.u.of(*a).cfg = readyConfig();
    }
    request on;
    on.ID = "stashwell";
    on.Mail = true;
    on.Repeat = true;
    ASSERT_TRUE(setOptions(w.u, a, on));
    ASSERT_TRUE(setOptions(w.u, a, on));  // sent again with another box: the time stays
    Loaded saved = load(home.file(".stashwell.json"));
    EXPECT_EQ(saved.cfg->Repeat, (repeatConfig{.Enabled = true, .NextRun = clock.Now() + 3h, .LastClean = Time()}));
    clock.Advance(3h + 1s);
    w.tickAndWait();
    EXPECT_EQ(w.copies, 1);

    request off = on;
    off.Repeat = false;
    ASSERT_TRUE(setOptions(w.u, a, off));
    saved = load(home.file(".stashwell.json"));
    EXPECT_FALSE(saved.cfg->Repeat.Enabled);
    EXPECT_TRUE(saved.cfg->Repeat.NextRun.isZero());
    clock.Advance(10h);
    w.tickAndWait();
    EXPECT_EQ(w.copies, 1);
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

// A copy whose mail stage ended with err: a failure before any object.
std::function<bool(sink&)> failingWith(std::optional<Error> err) {
    return [err](sink& s) {
        s.Stage("Почта", "писем", "папка /backup/mail/u/");
        s.Finish({}, err, false, 1s);
        return !err;
    };
}

// A window whose one account repeats, with a copy due now.
struct Repeating : Window {
    std::shared_ptr<account> a;
    Repeating(const Home& home, ManualClock& c) : Window(home, c) {
        a = first();
        sw::MutexLock lock(u.mu);
        u.of(*a).cfg = readyConfig();
        u.of(*a).repeat = true;
        u.of(*a).nextRun = clock.Now();
    }
    // Lets the clock reach the next run, ticks, and gives how long after the copy's end the
    // next one is due.
    Duration runDue() {
        {
            sw::MutexLock lock(u.mu);
            if (u.of(*a).nextRun > clock.Now()) clock.Advance(u.of(*a).nextRun - clock.Now());
            clock.Advance(1s);
        }
        tickAndWait();
        sw::MutexLock lock(u.mu);
        return u.of(*a).nextRun - testing::currentJob(u, *a).Finished;
    }
};

TEST(WindowRepeat, AFailureThatMayPassIsTriedAgainAfterTwoFiveAndFifteenMinutes) {
    const Error offline =
        Error::wrap("не удалось подключиться к imap.yandex.ru:993: сеть недоступна", net::errConnect());
    const Error timeout = Error::wrap("Яндекс Диск: GET /v1/disk: истекло время ожидания", net::errTimeout());
    const Error busy = Error::wrap("Яндекс Диск: код 503", errServerFailed());
    const Error refused = Error::wrap("бакет: запись a: 403 AccessDenied", errWriteRefused());
    const Error broken("письмо повреждено");
    struct Case {
        std::string name;
        std::vector<std::optional<Error>> outcomes;
        std::vector<Duration> delays;
    };
    const std::vector<Case> cases = {
        {"offline on waking, then the network is up", {offline, offline, std::nullopt}, {2min, 5min, 3h}},
        {"three early tries, then the regular period",
         {timeout, busy, offline, offline, offline},
         {2min, 5min, 15min, 3h, 2min}},
        {"a failure that stays is not hurried", {broken, refused}, {3h, 3h}},
        {"a clean copy starts the ladder afresh", {offline, std::nullopt, offline}, {2min, 3h, 2min}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        ManualClock clock;
        Repeating w(home, clock);
        for (size_t i = 0; i < c.outcomes.size(); ++i) {
            w.outcome = failingWith(c.outcomes[i]);
            EXPECT_EQ(w.runDue(), c.delays[i]) << i;
        }
        EXPECT_EQ(w.copies, static_cast<int>(c.outcomes.size()));
    }

    // A stage that failed for one reason that may pass and one that stays is not hurried.
    Home home;
    ManualClock clock;
    Repeating w(home, clock);
    w.outcome = [&](sink& s) {
        s.Stage("Диск", "файлов", "папка /backup/disk/u/");
        mirror::Tally t{.SourceObjects = 2, .Errors = {timeout, broken}};
        s.Finish({{"папка", t}}, std::nullopt, false, 1s);
        return false;
    };
    EXPECT_EQ(w.runDue(), 3h);
}

TEST(WindowRepeat, OnALowBatteryScheduledCopiesWaitForTheCharger) {
    Home home;
    ManualClock clock;
    Repeating w(home, clock);
    bool low = true;
    int asked = 0;
    w.u.ops.lowBattery = [&] {
        ++asked;
        return low;
    };
    clock.Advance(1s);
    for (int i = 0; i < 3; ++i) {
        w.tickAndWait();
        clock.Advance(30s);
    }
    EXPECT_EQ(w.copies, 0);
    EXPECT_EQ(asked, 3);
    {
        sw::MutexLock lock(w.u.mu);
        EXPECT_FALSE(w.u.of(*w.a).nextRun.isZero());  // still due
        // A copy the user starts runs all the same.
        ASSERT_TRUE(w.u.start(w.a, false));
    }
    w.u.waitTasks();
    EXPECT_EQ(w.copies, 1);

    low = false;  // charging, or above 20 % again
    {
        sw::MutexLock lock(w.u.mu);
        w.u.of(*w.a).nextRun = clock.Now();
    }
    clock.Advance(1s);
    w.tickAndWait();
    EXPECT_EQ(w.copies, 2);
    // Nothing due: the battery is not asked.
    asked = 0;
    w.tickAndWait();
    EXPECT_EQ(asked, 0);
}

TEST(WindowSignIn, ARefusedSignInPausesTheRepeatUntilTheUserSignsInAgain) {
    Home home;
    ManualClock clock;
    Repeating w(home, clock);
    const Error refused =
        Error::wrap("вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Invalid credentials",
                    Error("сервер ответил: NO [AUTHENTICATIONFAILED] Invalid credentials"), errSignInRefused());
    w.outcome = failingWith(refused);
    int64_t rev = 0;
    {
        sw::MutexLock lock(w.u.mu);
        rev = w.u.of(*w.a).rev;
    }
    w.runDue();
    {
        sw::MutexLock lock(w.u.mu);
        EXPECT_EQ(w.u.of(*w.a).signInRefused, refused.message());
        EXPECT_GT(w.u.of(*w.a).rev, rev);  // the card is drawn again, with the sign-in button
        EXPECT_EQ(w.u.view(*w.a).SignInAgain, refused.message());
    }
    // Kept over a restart too: a program started at login does not knock again and again.
    Loaded saved = load(home.file(".stashwell.json"));
    EXPECT_EQ(saved.cfg->SignInRefused, refused.message());

    // Due, but paused.
    clock.Advance(4h);
    w.tickAndWait();
    EXPECT_EQ(w.copies, 1);

    // A new sign-in lifts the pause, and the due copy runs at the next tick.
    w.u.ops.whoAmI = [](const std::string&) -> Result<std::string> { return std::string("ivan@yandex.ru"); };
    w.u.ops.checkDisk = [](const std::string&) -> Status { return {}; };
    w.u.ops.checkMail = [](const config&) -> Status { return {}; };
    w.u.ops.diskVolume = [](const config&) -> Result<std::pair<int64_t, int64_t>> { return std::pair{0, 0}; };
    w.u.ops.mailVolume = w.u.ops.diskVolume;
    request r;
    r.Token = "new-token";
    r.ExpiresIn = 365 * 24 * 3600;
    ASSERT_TRUE(signIn(w.u, w.a, r));
    w.u.waitTasks();
    w.outcome = failingWith(std::nullopt);
    w.tickAndWait();
    EXPECT_EQ(w.copies, 2);
    sw::MutexLock lock(w.u.mu);
    EXPECT_TRUE(w.u.of(*w.a).signInRefused.empty());
    const accountView v = w.u.view(*w.a);
    EXPECT_EQ(v.SignInUntil, clock.Now() + 365 * 24h);
    EXPECT_FALSE(v.SignInSoon);
    EXPECT_TRUE(v.SignInAgain.empty());
}

TEST(WindowSignIn, UntilWhenItHoldsAndAWarningFromThirtyDaysBefore) {
    Home home;
    ManualClock clock;
    Window w(home, clock);
    auto a = w.first();
    struct Case {
        std::string name;
        std::string mailToken, diskToken;
        Duration left;
        bool shown, soon;
    };
    const Case cases[] = {
        {"a year left", "t", "t", 365 * 24h, true, false},
        {"thirty-one days", "", "t", 31 * 24h, true, false},
        {"twenty-nine days", "t", "", 29 * 24h, true, true},
        {"ended yesterday", "t", "t", -24h, true, true},
        {"an application password has no end", "", "", 10 * 24h, false, false},
    };
    for (const auto& c : cases) {
        sw::MutexLock lock(w.u.mu);
        w.u.of(*a).cfg.Mail.Token = c.mailToken;
        w.u.of(*a).cfg.Disk.Token = c.diskToken;
        w.u.of(*a).cfg.OAuthExpires = clock.Now() + c.left;
        const accountView v = w.u.view(*a);
        EXPECT_EQ(v.SignInUntil, c.shown ? w.u.of(*a).cfg.OAuthExpires : Time()) << c.name;
        EXPECT_EQ(v.SignInSoon, c.soon) << c.name;
    }
    // A token whose lifetime Yandex did not give has no end shown.
    sw::MutexLock lock(w.u.mu);
    w.u.of(*a).cfg.OAuthExpires = Time();
    EXPECT_FALSE(w.u.view(*a).SignInSoon);
}

TEST(WindowNotices, EachKindAtMostOnceADayPerAccountAndOnlyForScheduledCopies) {
    const Error offline =
        Error::wrap("не удалось подключиться к imap.yandex.ru:993: сеть недоступна", net::errConnect());
    const Error refused = Error::wrap("вход не принят: сервер ответил: NO [AUTHENTICATIONFAILED] Invalid credentials",
                                      errSignInRefused());
    const Error full = Error::wrap("/backup/mail/u/INBOX/1.2.eml: на диске нет места", errWriteRefused());
    const std::string errors =
        "Хранилка: Копия ivan@yandex.ru по расписанию завершилась с ошибками. Подробности — в окне Хранилки.";
    const std::string signin =
        "Хранилка: Яндекс больше не принимает вход ivan@yandex.ru. Откройте Хранилку и войдите снова: до тех пор "
        "копии не делаются.";
    const std::string dest = "Хранилка: Место для копии ivan@yandex.ru не принимает запись: " + full.message();
    struct Case {
        std::string name;
        Error err;
        int copies;  // scheduled copies in a row, each ending with err
        std::vector<std::string> shown;
    };
    const std::vector<Case> cases = {
        {"errors", Error("письмо повреждено"), 4, {errors}},
        // Tried again after 2, 5 and 15 minutes without a word; the fourth failure tells.
        {"a network that stays away", offline, 4, {errors}},
        {"not before the early tries are spent", offline, 3, {}},
        {"a sign-in Yandex refused", refused, 1, {signin}},
        {"a destination that takes nothing", full, 3, {dest}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        ManualClock clock;
        Repeating w(home, clock);
        w.outcome = failingWith(c.err);
        for (int i = 0; i < c.copies; ++i) w.runDue();
        EXPECT_EQ(w.shown, c.shown);
    }

    // A copy the user started is watched on its page: no notice.
    Home home;
    ManualClock clock;
    Repeating w(home, clock);
    w.outcome = failingWith(Error("письмо повреждено"));
    {
        sw::MutexLock lock(w.u.mu);
        w.u.of(*w.a).nextRun = clock.Now() + 1h;
        ASSERT_TRUE(w.u.start(w.a, false));
    }
    w.u.waitTasks();
    EXPECT_TRUE(w.shown.empty());
    // The next day's scheduled failures tell again, once; a restart the same day does not.
    w.runDue();
    w.runDue();
    EXPECT_EQ(w.shown, std::vector<std::string>{errors});
    Repeating again(home, clock);
    again.outcome = w.outcome;
    again.runDue();
    EXPECT_TRUE(again.shown.empty());
    clock.Advance(21h);
    again.runDue();
    EXPECT_EQ(again.shown, std::vector<std::string>{errors});
}

TEST(WindowNotices, NoCleanCopyForThreeDays) {
    Home home;
    ManualClock clock;
    Repeating w(home, clock);
    {
        sw::MutexLock lock(w.u.mu);
        w.u.of(*w.a).lastClean = clock.Now() - 71h;
        w.u.of(*w.a).nextRun = clock.Now() + 10h;  // nothing due meanwhile
    }
    w.tickAndWait();
    EXPECT_TRUE(w.shown.empty());
    clock.Advance(2h);
    for (int i = 0; i < 3; ++i) w.tickAndWait();
    const std::string stale =
        "Хранилка: Уже три дня нет полной копии ivan@yandex.ru: копии по расписанию не прошли без ошибок. "
        "Подробности — в окне Хранилки.";
    EXPECT_EQ(w.shown, std::vector<std::string>{stale});
    clock.Advance(24h);
    w.tickAndWait();
    EXPECT_EQ(w.shown, (std::vector<std::string>{stale, stale}));
    // A repeat that is off says nothing.
    {
        sw::MutexLock lock(w.u.mu);
        w.u.of(*w.a).repeat = false;
    }
    clock.Advance(25h);
    w.tickAndWait();
    EXPECT_EQ(w.shown.size(), 2u);
}

}  // namespace
}  // namespace sw::app

namespace sw::app {
namespace {

// A scheduled copy in which much changed at once tells a user who does not look at the window;
// the warning is kept in the account file, through a restart, until the user has seen it.
TEST(WindowNotices, MuchChangedAtOnceIsToldAndKeptUntilSeen) {
    Home home;
    ManualClock clock;
    Repeating w(home, clock);
    w.outcome = [](sink& s) {
        mirror::Tally t{.SourceObjects = 100, .Copied = 60};
        t.Held = 100;
        t.Changed = t.Kept = 60;
        t.KeptWhere = "в папке /backup/Прежние версии/2027-01-04 10-30-05";
        s.Stage("Диск", "файлов", "папка /backup/disk/u");
        s.Finish({{"папка", t}}, std::nullopt, false, 1s);
        return true;
    };
    w.runDue();
    ASSERT_EQ(w.shown.size(), 1u);
    EXPECT_TRUE(w.shown[0].starts_with("Хранилка: ivan@yandex.ru: Изменилось сразу много файлов: 60 из 100"))
        << w.shown[0];
    std::string alert;
    {
        sw::MutexLock lock(w.u.mu);
        alert = w.u.of(*w.a).alert;
    }
    EXPECT_TRUE(alert.starts_with("Изменилось сразу много файлов: 60 из 100")) << alert;
    EXPECT_EQ(load(home.file(".stashwell.json")).cfg->MuchChanged, alert);

    Repeating again(home, clock);
    {
        sw::MutexLock lock(again.u.mu);
        EXPECT_EQ(again.u.of(*again.a).alert, alert);
    }
    ASSERT_TRUE(alertSeen(again.u, again.a, request{}));
    EXPECT_EQ(load(home.file(".stashwell.json")).cfg->MuchChanged, "");
}

// The wait between ticks: a period passing on the window's clock ends it, and so does quit.
TEST(WindowTick, TheWaitEndsWhenAManualClockPassesThePeriodOrAtQuit) {
    ManualClock clock;
    oneShot quit;
    for (bool quitting : {false, true}) {
        SCOPED_TRACE(quitting ? "quit" : "period");
        std::atomic<bool> done = false, closed = false;
        sw::Thread waiter([&] {
            closed = quit.waitFor(std::chrono::hours(1), clock);
            done = true;
        });
        // Whenever the wait began, it ends within the next hour of the clock (or at quit).
        while (!done) {
            if (quitting)
                quit.close();
            else
                clock.Advance(std::chrono::minutes(30));
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiter.join();
        EXPECT_EQ(closed.load(), quitting);
    }
    // Once closed, a wait ends at once.
    EXPECT_TRUE(quit.waitFor(std::chrono::hours(1), clock));
}

}  // namespace
}  // namespace sw::app

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/ui/job_records.h"
#include "app/ui/ui.h"
#include "app/ui/ui_sink.h"
#include "core/clock.h"
#include "core/wait_gauge.h"
#include "gate.h"
#include "home.h"
#include "locked.h"
#include "yadisk/rest.h"

namespace sw::app {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::Home;

// Has just enough to be allowed to start: a login, one source and one destination. The refusal
// test takes these away one at a time, so an extra source or destination here would make its cases
// startable.
config readyConfig() {
    config c;
    c.Login = "ivan@yandex.ru";
    c.Mail.Enabled = true;
    c.Bucket = {.Name = "b", .Secret = "s"};
    return c;
}

// The first pair is what the source holds, the second what this run copied. Errors, kept versions
// and the like are left at their defaults for the caller to fill in.
mirror::Tally copied(int64_t objects, int64_t bytes, int64_t n, int64_t nBytes) {
    return mirror::Tally{.SourceObjects = objects, .SourceBytes = bytes, .Copied = n, .CopiedBytes = nBytes};
}

std::vector<Error> repeated(const Error& e, int n) { return std::vector<Error>(n, e); }

// What the copy run's stop makes of an object: errStopped, under the object's key.
Error stoppedAt(std::string_view key) { return wrapf(errStopped(), "{}: {}", key, errStopped()); }

// A window in a fresh home with a manual clock and one ready account.
struct Window {
    // Members are destroyed in reverse order, so the window goes before the clock it points to and
    // before the folder it was opened on. Keep both declared above it.
    Home home;
    ManualClock clock;
    ui u{"k", home.dir.string()};
    std::shared_ptr<account> a;

    // The clock is replaced before the account is added, so nothing done for the account here runs
    // on real time.
    Window() {
        u.clock = &clock;
        a = testing::addAccountTo(u);
        testing::editFields(u, *a, [](accountFields& f) { f.cfg = readyConfig(); });
    }
    // Takes the lock itself, so call it without holding it. A refusal comes back as a failed
    // status, which the tests inspect for its message.
    Status start(bool dry) {
        sw::MutexLock lock(u.mu);
        return u.start(a, dry);
    }
    // Returns a copy, which stays valid after the lock is released. The account must have a job
    // with at least one part, since neither is checked.
    part lastPart() {
        sw::MutexLock lock(u.mu);
        return testing::currentJob(u, *a).Parts.back();
    }
};

TEST(WindowSink, SummaryOfEachKindOfFinish) {
    // The sizes are built from binary units, so 3.4 * 2^30 bytes is expected back as "3.4 ГБ" and
    // 2.1 * 2^20 as "2.1 МБ".
    const mirror::Tally bucket = copied(1200, int64_t(3.4 * (1 << 30)), 15, int64_t(2.1 * (1 << 20)));
    mirror::Tally stopped = copied(10, 1000, 4, 400);
    // The remainder in the summary is the number of stop errors, not the source count less the
    // copied: 10 objects with 4 copied and two such errors gives "осталось: 2".
    stopped.Errors = {stoppedAt("mail/u/INBOX/1.7.eml"), stoppedAt("mail/u/INBOX/1.8.eml")};
    // Both destinations read the same source, so an object withheld by Yandex can be missing from
    // each. The window is expected to show the larger count, 5 from 3 + 1 + 1, and not the sum of
    // 7.
    mirror::Tally silentFew = copied(10, 1000, 0, 0), silentMore = copied(10, 1000, 0, 0);
    silentFew.Errors = repeated(notHandedOut("disk/u/a.jpg: узел хранения Яндекса s1 не отвечает"), 2);
    silentMore.Errors = repeated(notHandedOut("disk/u/b.jpg: узел хранения Яндекса s2 не отвечает"), 3);
    silentMore.Errors.push_back(notHandedOut("disk/u/c.jpg: перестало отдавать данные"));
    silentMore.Errors.push_back(notHandedOut("mail/u/INBOX/1.9.eml: сервер временно не отдаёт письмо"));
    mirror::Tally failing = copied(30, 3000, 5, 500);
    // Each message has its own number, so the check also proves which errors are kept and in what
    // order.
    for (int i = 0; i < 25; ++i) failing.Errors.push_back(Error("disk/u/f" + std::to_string(i) + ": нет места"));
    // The cast matters: 6 << 30 does not fit in a 32-bit int. What marks the film as too big is
    // its place in TooBig, not the size given here.
    mirror::Tally tooBig = copied(3, int64_t(6) << 30, 1, 10);
    tooBig.TooBig = {"disk/u/film.mkv"};

    struct Case {
        std::string name;
        bool dry;
        std::vector<destResult> results;
        std::string unit = "писем";
        std::string summary;
        std::vector<std::string> errors = {};
        std::string deferred = "";
    };
    // With two destinations the totals are expected from the last one that has a tally. In the
    // second case the bucket's tally says 3.4 GB and the folder's 2048 bytes, and the summary says
    // "2 КБ"; in the last case the bucket has no tally at all and the folder's figures stand
    // alone.
    const std::vector<Case> cases = {
        {"one destination",
         false,
         {{"бакет", bucket}},
         "писем",
         "Всего 1200 писем, 3.4 ГБ. Скопировано сейчас: 15 (2.1 МБ) за 40 с."},
        {"two destinations",
         false,
         {{"бакет", bucket}, {"папка", copied(1200, 2048, 3, 1024)}},
         "писем",
         "Всего 1200 писем, 2 КБ. Скопировано сейчас в бакет — 15 (2.1 МБ), в папку — 3 (1 КБ) за 40 с."},
        {"dry run",
         true,
         {{"папка", copied(7, 700, 7, 700)}},
         "файлов",
         "Всего 7 файлов, 700 Б. Ещё не скопировано: 7 (700 Б)."},
        {"dry run, two destinations",
         true,
         {{"бакет", copied(7, 700, 7, 700)}, {"папка", copied(7, 700, 2, 200)}},
         "файлов",
         "Всего 7 файлов, 700 Б. Ещё не скопировано в бакет: 7 (700 Б); ещё не скопировано в папку: 2 (200 Б)."},
        {"stopped",
         false,
         {{"бакет", stopped}},
         "писем",
         "Всего 10 писем, 1000 Б. Скопировано сейчас: 4 (400 Б) за 40 с. Остановлено, осталось: 2."},
        {"deferred, largest count of two destinations",
         false,
         {{"бакет", silentFew}, {"папка", silentMore}},
         "файлов",
         "Всего 10 файлов, 1000 Б. Скопировано сейчас в бакет — 0 (0 Б), в папку — 0 (0 Б) за 40 с.",
         {},
         "Яндекс сейчас не отдаёт 5 файлов. Это сбой на стороне Яндекса: программа возьмёт их при следующем "
         "запуске."},
        {"25 errors",
         false,
         {{"папка", failing}},
         "файлов",
         "Всего 30 файлов, 3 КБ. Скопировано сейчас: 5 (500 Б) за 40 с.",
         [] {
             std::vector<std::string> e;
             // Only the first 20 of the 25 messages are listed, f0 to f19; the closing line counts
             // the other 5.
             for (int i = 0; i < 20; ++i) e.push_back("disk/u/f" + std::to_string(i) + ": нет места");
             e.push_back("…и ещё 5");
             return e;
         }()},
        {"too big for the bucket",
         false,
         {{"бакет", tooBig}, {"папка", copied(3, int64_t(6) << 30, 3, 30)}},
         "файлов",
         "Всего 3 файлов, 6.0 ГБ. Скопировано сейчас в бакет — 1 (10 Б), в папку — 3 (30 Б) за 40 с.",
         {"бакет: больше 5 ТБ — в бакет не помещается, не скопирован: disk/u/film.mkv"}},
        {"a destination whose listing failed",
         false,
         {{"бакет", std::nullopt, Error("бакет: доступ запрещён")}, {"папка", copied(2, 20, 2, 20)}},
         "писем",
         "Всего 2 писем, 20 Б. Скопировано сейчас в папку — 2 (20 Б) за 40 с.",
         {"бакет: не получилось: бакет: доступ запрещён"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new window for each case, so no part or warning of an earlier case can be read by
        // mistake.
        Window w;
        uiSink s(w.u, testing::newJobOf(w.u, *w.a));
        // The stage has to come before the finish: it opens the part that lastPart reads, and its
        // unit is the word used after the total.
        s.Stage("Почта", c.unit, "бакет b/mail/u/");
        // The 40 s appear only in the summaries of real copies; a dry run is given the same
        // duration and leaves it out.
        s.Finish(c.results, std::nullopt, c.dry, 40s);
        const part p = w.lastPart();
        EXPECT_EQ(p.Stage, "done");
        EXPECT_EQ(p.Summary, c.summary);
        EXPECT_EQ(p.Errors, c.errors);
        EXPECT_EQ(p.Deferred, c.deferred);
    }
}

// What was kept goes into the summary; much changed at once becomes the account's warning,
// which stays through later copies until the user has seen it.
TEST(WindowSink, EarlierCopiesAndMuchChangedAtOnce) {
    Window w;
    mirror::Tally much = copied(300, 30000, 100, 10000);
    // Held is how many files the copy already had and Changed how many of them differ now; they
    // become the "100 из 300" of the warning.
    much.Held = 300;
    much.Changed = 100;
    much.Kept = 100;
    much.KeptBytes = 2048;
    // This text is repeated as it stands in both the summary and the warning.
    much.KeptWhere = "в папке /x/Прежние версии/2027-01-04 10-30-05";
    const std::string warning =
        "Изменилось сразу много файлов: 100 из 300, что уже были в копии. Если вы их не меняли, это может быть "
        "программа-шифровальщик или сбой на компьютере, который синхронизирует Диск. Прежние версии сохранены — в "
        "папке /x/Прежние версии/2027-01-04 10-30-05.";
    {
        // The account is handed to the sink here, unlike in the tests that look at the job alone,
        // because the warning is expected on the account too.
        uiSink s(w.u, testing::newJobOf(w.u, *w.a), w.a);
        s.Stage("Диск", "файлов", "папка /x/disk/u");
        s.Finish({{"папка", much}}, std::nullopt, false, 40s);
    }
    part p = w.lastPart();
    EXPECT_EQ(p.Summary,
              "Всего 300 файлов, 29 КБ. Скопировано сейчас: 100 (10 КБ) за 40 с. Сохранено прежних версий: 100 (2 "
              "КБ) — в папке /x/Прежние версии/2027-01-04 10-30-05.");
    EXPECT_EQ(p.Alerts, std::vector<std::string>{warning});

    // A later quiet copy leaves the warning in place.
    {
        // The new job replaces the first one, and the first one's alerts go out of view with it.
        // The warning can only be found afterwards because the account holds it separately.
        uiSink s(w.u, testing::newJobOf(w.u, *w.a), w.a);
        s.Stage("Диск", "файлов", "папка /x/disk/u");
        // Nothing changed among the 300 files held, so this copy raises no alert of its own.
        mirror::Tally quiet = copied(300, 30000, 0, 0);
        quiet.Held = 300;
        s.Finish({{"папка", quiet}}, std::nullopt, false, 40s);
    }
    // lastPart takes the lock itself, so it is called before the lock is taken below.
    EXPECT_TRUE(w.lastPart().Alerts.empty());
    sw::MutexLock lock(w.u.mu);
    EXPECT_EQ(w.u.of(*w.a).alert, warning);
    EXPECT_EQ(toJSON(w.u.view(*w.a))["alert"], warning);
}

TEST(WindowSink, ARunThatFailsBeforeAnySourceShowsOnePart) {
    Window w;
    uiSink s(w.u, testing::newJobOf(w.u, *w.a));
    s.Note("до начала");  // nothing open yet: dropped
    s.Listing("тоже");
    s.Progress(1, 1, 1, 1);
    s.Stage("Копия", "", "");
    s.Note("папка недоступна");
    // With no results and an overall error, the part ends in the "error" stage and the message
    // goes into the summary. It is not repeated in Errors, which must stay empty.
    s.Finish({}, Error("нечего копировать: не выбраны ни бакет, ни папка"), false, 0s);
    sw::MutexLock lock(w.u.mu);
    ASSERT_EQ(testing::currentJob(w.u, *w.a).Parts.size(), 1u);
    const part& p = testing::currentJob(w.u, *w.a).Parts[0];
    EXPECT_EQ(p.Title, "Копия");
    EXPECT_EQ(p.Stage, "error");
    EXPECT_EQ(p.Summary, "Не получилось: нечего копировать: не выбраны ни бакет, ни папка");
    EXPECT_EQ(p.Notes, std::vector<std::string>{"папка недоступна"});
    EXPECT_TRUE(p.Errors.empty());
}

TEST(WindowSink, RateAndTimeLeftOnlyAfterTwoSecondsWithBytesDone) {
    Window w;
    uiSink s(w.u, testing::newJobOf(w.u, *w.a));
    s.Stage("Диск", "файлов", "папка /x");
    s.Listing("читаю список файлов Диска: 3…");
    EXPECT_EQ(w.lastPart().Stage, "list");
    struct Step {
        // Added to the clock before the report is made. The rows share one clock and one sink, so
        // the elapsed time is the sum so far (0, 2, 3, 4, 5, 6, 7.5 s) and inserting or reordering
        // a row changes all later figures.
        Duration advance;
        int64_t done, bytes;
        // Expected figures, rounded down. At 4 s, 400 bytes give 100 B/s and the other 600 need 6
        // s; at 6 s, 1000 / 6 = 166.7 becomes 166. Zero stands both for "not known yet" and for
        // nothing left.
        int64_t rate, leftSec;
    };
    const Step steps[] = {
        {0s, 1, 100, 0, 0},         // copying begins
        {2s, 2, 200, 0, 0},         // exactly 2 s: not yet
        {1s, 2, 0, 0, 0},           // no bytes: nothing known
        {1s, 3, 400, 100, 6},       // 4 s, 400 of 1000 bytes
        {1s, 3, 0, 100, 6},         // no bytes: the earlier figures stay
        {1s, 10, 1000, 166, 0},     // all done: nothing left
        {1500ms, 10, 999, 133, 0},  // 7.5 s, 1 byte left at 133.2 B/s
    };
    for (const auto& st : steps) {
        w.clock.Advance(st.advance);
        s.Progress(st.done, 10, st.bytes, 1000);
        const part p = w.lastPart();
        EXPECT_EQ(p.Stage, "copy");
        EXPECT_EQ(p.Done, st.done);
        EXPECT_EQ(p.Bytes, st.bytes);
        EXPECT_EQ(p.Rate, st.rate) << st.bytes;
        EXPECT_EQ(p.LeftSec, st.leftSec) << st.bytes;
    }
}

TEST(WindowSink, ACopyingPartSaysWhileYandexAsksItToWait) {
    part copying{.Title = "Диск", .Stage = "copy"};
    part done{.Title = "Диск", .Stage = "done"};
    EXPECT_FALSE(toJSON(copying).contains("waiting"));
    // The gauge counts as waiting until this object is destroyed at the end of the test, so both
    // checks below run during the wait. The parts themselves are not touched: the text is added
    // when the JSON is made.
    WaitGauge::Scope waiting(&yadisk::yandexWaits());
    EXPECT_EQ(toJSON(copying)["waiting"], "Яндекс просит подождать — ждём");
    EXPECT_FALSE(toJSON(done).contains("waiting"));
}

// A copy run that opens the mail stage, waits for the test, then finishes as a stop request
// or ok say.
struct StandIn {
    Gate gate;
    // What the run reports if it was not stopped; a stopped run reports false whatever this says.
    bool ok = true;
    std::string login;  // the login of the settings the run got
    // The operation keeps a pointer to this object, so the object must outlive the run: wait for
    // the window's tasks before it goes out of scope.
    void install(ui& u) {
        u.ops.runCopy = [this](const config& cfg, bool dry, sink& s, const stopFunc& stop) {
            login = cfg.Login;
            // The stage is opened before the arrival is announced, so a test that has seen the
            // arrival can count on the part being there.
            s.Stage("Почта", "писем", "бакет b/mail/u/");
            gate.arrive();
            gate.waitOpen();
            // Asked once, after the gate opens. A test that wants a stop must therefore request it
            // before it opens the gate.
            const bool stopped = stop();
            // A stopped run copies nothing and leaves one stop error, which the summary turns into
            // "осталось: 1".
            mirror::Tally r = copied(2, 20, stopped ? 0 : 2, stopped ? 0 : 20);
            if (stopped) r.Errors = {stoppedAt("mail/u/INBOX/1.1.eml")};
            s.Finish({{"бакет", r}}, std::nullopt, dry, 1s);
            return ok && !stopped;
        };
    }
};

TEST(WindowJobs, RepeatIsScheduledOnlyAfterARealCopyThatWasNotStopped) {
    struct Case {
        std::string name;
        bool repeat, dry, stop, ok;
        bool scheduled;
    };
    // A failed copy is still repeated; a dry run, a stopped copy and an account with repeat off
    // are not.
    const Case cases[] = {
        {"clean copy", true, false, false, true, true},   {"failed copy", true, false, false, false, true},
        {"dry run", true, true, false, true, false},      {"stopped", true, false, true, true, false},
        {"repeat off", false, false, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        w.u.repeatEvery = 3h;
        testing::editFields(w.u, *w.a, [&](accountFields& f) { f.repeat = c.repeat; });
        StandIn run;
        run.ok = c.ok;
        run.install(w.u);
        ASSERT_TRUE(w.start(c.dry));
        // The job has started and is held at the gate before the clock moves, so the ten minutes
        // fall between its start and its finish.
        run.gate.waitArrived();
        w.clock.Advance(10min);
        if (c.stop) {
            sw::MutexLock lock(w.u.mu);
            testing::currentJob(w.u, *w.a).Stopping = true;
        }
        run.gate.open();
        w.u.waitTasks();
        sw::MutexLock lock(w.u.mu);
        const job& j = testing::currentJob(w.u, *w.a);
        EXPECT_FALSE(j.Running);
        EXPECT_EQ(j.Dry, c.dry);
        EXPECT_EQ(j.OK, c.ok && !c.stop);
        EXPECT_EQ(j.Finished, j.Started + 10min);
        // Counted from the finish, not the start: a copy begun at T ends at T + 10 min and is due
        // again at T + 3 h 10 min. A default Time means that nothing is scheduled.
        EXPECT_EQ(w.u.of(*w.a).nextRun, c.scheduled ? j.Finished + 3h : Time());
        EXPECT_EQ(j.Parts.back().Summary.ends_with(" Остановлено, осталось: 1."), c.stop);
    }
}

TEST(WindowJobs, OneCopyAtATimeOnItsOwnSettingsWithTheComputerKeptAwake) {
    Window w;
    StandIn run;
    run.install(w.u);
    int awake = 0, released = 0;
    // Called when a copy starts and returns the function that undoes it, so the two counters show
    // whether each hold was released exactly once.
    w.u.ops.keepAwake = [&] {
        ++awake;
        return std::function<void()>([&] { ++released; });
    };
    ASSERT_TRUE(w.start(false));
    run.gate.waitArrived();
    // Keeping this pointer keeps the first job alive after the account moves on to another, so the
    // later comparison cannot be fooled by a reused address.
    auto first = testing::fieldsOf(w.u, *w.a).job;
    {
        sw::MutexLock lock(w.u.mu);
        EXPECT_TRUE(w.u.of(*first).Running);
        EXPECT_EQ(w.u.of(*first).Finished, Time());
        EXPECT_EQ(awake, 1);
        EXPECT_EQ(released, 0);
    }
    auto again = w.start(true);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "копия уже идёт");
    // A change made while the copy runs waits for the next copy.
    ASSERT_TRUE(w.u.change(*w.a, [](config& c, accountFields&) { c.Login = "other@yandex.ru"; }));
    run.gate.open();
    w.u.waitTasks();
    EXPECT_EQ(run.login, "ivan@yandex.ru");
    // Still one: the refused second start did not ask for the computer to be kept awake.
    EXPECT_EQ(awake, 1);
    EXPECT_EQ(released, 1);

    StandIn second;
    second.install(w.u);
    // Opened before the start, so this run passes straight through without the test having to meet
    // it.
    second.gate.open();
    ASSERT_TRUE(w.start(true));
    w.u.waitTasks();
    sw::MutexLock lock(w.u.mu);
    EXPECT_NE(w.u.of(*w.a).job, first);
    EXPECT_TRUE(testing::currentJob(w.u, *w.a).Dry);
    // The second copy got a job of its own; had it reused the first, there would be two parts.
    EXPECT_EQ(testing::currentJob(w.u, *w.a).Parts.size(), 1u);
    EXPECT_EQ(second.login, "other@yandex.ru");
}

TEST(WindowJobs, AnAccountThatIsNotReadyIsRefusedAndNothingChanges) {
    // Each edit removes one requirement from a ready account: the login, the only destination or
    // the only source.
    const std::vector<std::pair<std::string, void (*)(config&)>> cases = {
        {"no login", [](config& c) { c.Login.clear(); }},
        {"switched-off bucket and no folder", [](config& c) { c.Bucket.Disabled = true; }},
        {"neither mail nor Disk", [](config& c) { c.Mail.Enabled = c.Disk.Enabled = false; }},
    };
    for (const auto& [name, edit] : cases) {
        SCOPED_TRACE(name);
        Window w;
        int awake = 0;
        w.u.ops.keepAwake = [&] {
            ++awake;
            return std::function<void()>([] {});
        };
        // Stands in for the copy so that a start wrongly let through would touch nothing real; the
        // checks below would then fail.
        w.u.ops.runCopy = [](const config&, bool, sink&, const stopFunc&) { return true; };
        testing::editFields(w.u, *w.a, [&](accountFields& f) { edit(f.cfg); });
        auto st = w.start(false);
        ASSERT_FALSE(st);
        EXPECT_EQ(st.error().message(), "сначала войдите в Яндекс и выберите, куда копировать: бакет или папку");
        EXPECT_EQ(testing::fieldsOf(w.u, *w.a).job, nullptr);
        // The refusal has to come before any side effect: no job is made and the computer is not
        // kept awake.
        EXPECT_EQ(awake, 0);
    }
}

TEST(WindowVolume, CountsWhatThereAreCredentialsFor) {
    struct Case {
        std::string name;
        void (*creds)(config&);
        bool mailFails, diskFails;
        int64_t unlim;
        volume want;
    };
    // The total is rounded from the exact sum, so small parts vanish in its text but not in
    // TotalB: 3072 bytes of mail and 2 MB of Disk still read "2.0 МБ". A count that fails adds its
    // error text and leaves the other count's figures in place.
    const Case cases[] = {
        {"OAuth for both", [](config& c) { c.Mail.Token = c.Disk.Token = "t"; }, false, false, int64_t(1) << 30,
         volume{.Mail = "12 писем, 3 КБ",
                .Disk = "2.0 МБ",
                .Unlim = "1.0 ГБ",
                .Total = "1.0 ГБ",
                .TotalB = 3072 + (2 << 20) + (int64_t(1) << 30)}},
        {"no unlimited photos", [](config& c) { c.Mail.Token = c.Disk.Token = "t"; }, false, false, 0,
         volume{.Mail = "12 писем, 3 КБ", .Disk = "2.0 МБ", .Total = "2.0 МБ", .TotalB = 3072 + (2 << 20)}},
        {"WebDAV password only: the Disk is not counted", [](config& c) { c.Mail.Password = c.Disk.Password = "p"; },
         false, false, 0, volume{.Mail = "12 писем, 3 КБ", .Total = "3 КБ", .TotalB = 3072}},
        {"mail fails, Disk counted", [](config& c) { c.Mail.Password = c.Disk.Token = "t"; }, true, false, 0,
         volume{.Disk = "2.0 МБ", .Total = "2.0 МБ", .TotalB = 2 << 20, .MailErr = "почта не открылась"}},
        {"both fail", [](config& c) { c.Mail.Token = c.Disk.Token = "t"; }, true, true, 0,
         volume{.MailErr = "почта не открылась", .DiskErr = "Яндекс Диск: нет доступа"}},
        {"no credentials", [](config&) {}, false, false, 0, volume{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window w;
        testing::editFields(w.u, *w.a, [&](accountFields& f) {
            c.creds(f.cfg);
            f.cfg.Mail.Enabled = f.cfg.Disk.Enabled = false;  // the switches do not matter
        });
        // Atomic because the two counts run on the window's tasks and may overlap.
        std::atomic<int> mailCalls = 0, diskCalls = 0;
        w.u.ops.mailVolume = [&](const config&) -> Result<std::pair<int64_t, int64_t>> {
            ++mailCalls;
            if (c.mailFails) return fail(Error("почта не открылась"));
            // For mail the pair is letters and bytes, while for the Disk it is bytes and the bytes
            // of unlimited photos.
            return std::pair<int64_t, int64_t>{12, 3072};
        };
        w.u.ops.diskVolume = [&](const config&) -> Result<std::pair<int64_t, int64_t>> {
            ++diskCalls;
            if (c.diskFails) return fail(Error("Яндекс Диск: нет доступа"));
            return std::pair<int64_t, int64_t>{2 << 20, c.unlim};
        };
        {
            sw::MutexLock lock(w.u.mu);
            w.u.measure(w.a);
        }
        // The lock is released before this wait and taken again only to read the result.
        w.u.waitTasks();
        sw::MutexLock lock(w.u.mu);
        const accountFields& f = w.u.of(*w.a);
        // Comparing the JSON text checks everything the page is given in one go, and a mismatch
        // prints both sides.
        EXPECT_EQ(toJSON(w.u.of(*f.volume)).dump(), toJSON(c.want).dump());
        // Either a token or a password is enough to count mail; the Disk is counted only with a
        // token. Without them the operation must not be called at all.
        EXPECT_EQ(mailCalls, f.cfg.Mail.Token.empty() && f.cfg.Mail.Password.empty() ? 0 : 1);
        EXPECT_EQ(diskCalls, f.cfg.Disk.Token.empty() ? 0 : 1);
    }
}

TEST(WindowVolume, BothCountsRunAtOnceAndASecondCountWaitsForTheFirst) {
    Window w;
    testing::editFields(w.u, *w.a, [](accountFields& f) { f.cfg.Mail.Token = f.cfg.Disk.Token = "t"; });
    Gate mailGate, diskGate;
    std::atomic<int> calls = 0;
    w.u.ops.mailVolume = [&](const config&) -> Result<std::pair<int64_t, int64_t>> {
        ++calls;
        mailGate.arrive();
        // Each count waits for the other to arrive, so if they were run one after the other the
        // test would hang here instead of passing.
        diskGate.waitArrived();  // both are under way together
        // Holds the mail count after the Disk count may have ended, which keeps the whole
        // measurement busy while the test asks for a second one.
        mailGate.waitOpen();
        return std::pair<int64_t, int64_t>{1, 10};
    };
    w.u.ops.diskVolume = [&](const config&) -> Result<std::pair<int64_t, int64_t>> {
        ++calls;
        diskGate.arrive();
        mailGate.waitArrived();
        return std::pair<int64_t, int64_t>{20, 0};
    };
    {
        sw::MutexLock lock(w.u.mu);
        w.u.measure(w.a);
    }
    mailGate.waitArrived();
    diskGate.waitArrived();
    std::shared_ptr<guarded<volume>> first;
    {
        sw::MutexLock lock(w.u.mu);
        first = w.u.of(*w.a).volume;
        w.u.measure(w.a);  // busy: nothing changes
        EXPECT_EQ(w.u.of(*w.a).volume, first);
        EXPECT_TRUE(w.u.of(*first).Busy);
    }
    mailGate.open();
    w.u.waitTasks();
    sw::MutexLock lock(w.u.mu);
    // One call of each operation, so the second request started nothing and was not queued for
    // later either.
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(w.u.of(*first).Busy);
    // 10 bytes of mail and 20 of Disk; the leading 1 in the mail pair is a letter count and is not
    // added.
    EXPECT_EQ(w.u.of(*first).Total, "30 Б");
}

}  // namespace
}  // namespace sw::app

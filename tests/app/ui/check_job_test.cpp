// A check of the copy started from the window: its job, the part's progress wording and its
// closing summary.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "app/startup.h"
#include "app/ui/ui.h"
#include "app/ui/ui_sink.h"
#include "core/clock.h"
#include "home.h"
#include "locked.h"

namespace sw::app {
namespace {

using namespace std::chrono_literals;
using testing::Home;

// Numbering starts at 10 so the suffixes have two digits up to 90 keys, which keeps text order and
// number order the same: "f10", "f11", "f12".
std::vector<std::string> keys(const std::string& stem, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; i++) out.push_back(stem + std::to_string(10 + i));
    return out;
}

TEST(WindowCheck, ACheckJobReportsWhatWasProvenMendedAndNotProven) {
    Home home;
    ManualClock clock;
    ui u{"k", home.dir.string()};
    u.clock = &clock;
    auto a = testing::addAccountTo(u);
    testing::editFields(u, *a, [](accountFields& f) {
        f.cfg.Login = "ivan@yandex.ru";
        f.cfg.Mail.Enabled = true;
        f.cfg.Bucket = {.Name = "b", .Secret = "s"};
        // Repeating is switched on so that the empty `nextRun` checked below means something.
        f.repeat = true;
    });
    bool copied = false;
    u.ops.runCopy = [&](const config&, bool, sink&, const stopFunc&) { return copied = true; };
    std::vector<std::string> seen;  // the part's progress wording as the page would see it
    u.ops.runCheck = [&](const config&, bool dry, sink& s, const stopFunc&) {
        EXPECT_FALSE(dry);
        s.CheckStage("Диск", "файлов", "бакет b/disk/u/ и папка /x/disk/u");
        s.Progress(2, 30, 2000, 30000);
        {
            // The sink writes to the job that is read here, so the lock is taken for the read
            // alone and released before the next sink call.
            sw::MutexLock lock(u.mu);
            const job& j = testing::currentJob(u, *a);
            seen.push_back(j.Parts[0].Verb + " " + std::to_string(j.Parts[0].Done));
        }
        // Mending starts a new count in the same part: "проверено 2" gives way to 0 of 26.
        s.Mending(26, 26000);
        {
            sw::MutexLock lock(u.mu);
            const part& p = testing::currentJob(u, *a).Parts[0];
            seen.push_back(p.Verb + " " + std::to_string(p.Done) + "/" + std::to_string(p.Total));
        }
        mirror::CheckTally bucket{.SourceObjects = 30, .SourceBytes = 30000, .Equal = 29, .Mended = {"disk/u/a"}};
        // The second error wraps `errStopped`, so it is reported as work left over ("осталось: 1")
        // and kept out of the part's error list. The two files without an MD5 are what the summary
        // calls not checked.
        mirror::CheckTally folder{
            .SourceObjects = 30,
            .SourceBytes = 30000,
            .Equal = 2,
            .Mended = keys("disk/u/f", 25),
            .Added = {"disk/u/new"},
            .NoSourceMD5 = 2,
            .Errors = {Error("disk/u/z: запись не удалась"), wrapf(errStopped(), "disk/u/y: {}", errStopped())}};
        s.Checked({{.Name = "бакет", .Res = bucket}, {.Name = "папка", .Res = folder}}, std::nullopt, false, 40s);
        return false;
    };
    {
        sw::MutexLock lock(u.mu);
        ASSERT_TRUE(u.start(a, false, true));
    }
    // Must run without the lock: the replaced check takes it on its own thread, and waiting here
    // while holding it would never end.
    u.waitTasks();
    sw::MutexLock lock(u.mu);
    EXPECT_FALSE(copied);
    EXPECT_EQ(seen, (std::vector<std::string>{"проверено 2", "скопировано заново 0/26"}));
    const job& j = testing::currentJob(u, *a);
    EXPECT_TRUE(j.Check);
    EXPECT_FALSE(j.OK);
    EXPECT_TRUE(u.of(*a).nextRun.isZero()) << "a check does not move the copies' repeat schedule";
    ASSERT_EQ(j.Parts.size(), 1u);
    const part& p = j.Parts[0];
    EXPECT_EQ(p.Stage, "done");
    // The two destinations hold the same 30 files, so the total is 30 and not 60. 30000 bytes are
    // shown as 29 КБ, counting 1024 to each.
    EXPECT_EQ(p.Summary,
              "Всего 30 файлов, 29 КБ. В бакете — совпадает с Яндексом: 29, скопировано заново: 1; в папке — "
              "совпадает с Яндексом: 2, скопировано заново: 25, не было в копии и скопировано: 1. Папка: не удалось "
              "проверить: 2 (Яндекс не дал MD5 — 2). Проверено за 40 с. Остановлено, осталось: 1.");
    // The list stops at 20 names: one from the bucket and 19 from the folder. Of 26 mended files
    // that leaves 6 for the closing line, making 21 entries; the added file is not among them.
    std::vector<std::string> mended{"бакет: disk/u/a"};
    for (const auto& k : keys("disk/u/f", 19)) mended.push_back("папка: " + k);
    mended.push_back("…и ещё 6");
    EXPECT_EQ(p.Mended, mended);
    EXPECT_EQ(p.Errors, std::vector<std::string>{"папка: disk/u/z: запись не удалась"});
    const auto js = toJSON(j);
    EXPECT_EQ(js["check"], true);
    EXPECT_EQ(js["parts"][0]["verb"], "скопировано заново");
    EXPECT_EQ(js["parts"][0]["mended"].size(), 21u);
}

}  // namespace
}  // namespace sw::app

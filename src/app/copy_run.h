// The one copy procedure of the program, called by the terminal and by the window: builds the
// destinations and up to two sources (mail first, then the Disk) from the settings and mirrors
// each source into every destination, reporting through a sink.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings.h"
#include "app/sources.h"
#include "core/error.h"
#include "core/rate_limit.h"
#include "core/time.h"
#include "mirror/object.h"
#include "mirror/sync.h"
#include "mirror/verify.h"

namespace sw::app {

// The outcome for one destination: its result, or the error that stopped its listing.
struct destResult {
    std::string Name;                    // "бакет" or "папка"
    std::optional<mirror::Tally> Res{};  // absent when the destination's listing failed
    std::optional<Error> Err{};          // set when the destination's listing failed
};

// The outcome of a check for one destination: its result, or the error that stopped its
// listing.
struct checkResult {
    std::string Name;                         // "бакет" or "папка"
    std::optional<mirror::CheckTally> Res{};  // absent when the destination's listing failed
    std::optional<Error> Err{};               // set when the destination's listing failed
};

// How a copy run, or a check of the copy, reports. Progress arrives from the copy workers, one call at a time; the
// listing callbacks from the sources' listing tasks; the rest from the task running the copy.
class sink {
public:
    virtual ~sink() = default;
    // Once at the end of each stage; err set (and no results) when the stage did not get to
    // copying at all.
    virtual void Finish(const std::vector<destResult>& results, const std::optional<Error>& err, bool dryRun,
                        Duration elapsed) = 0;
    virtual void Listing(std::string_view text) = 0;
    virtual void Note(std::string_view text) = 0;
    virtual void Progress(int64_t copied, int64_t total, int64_t copiedBytes, int64_t totalBytes) = 0;
    virtual void Stage(std::string_view title, std::string_view unit, std::string_view where) = 0;

    // A check of the copy reports CheckStage instead of Stage and Checked instead of Finish;
    // Progress first counts what was checked, then, after Mending, what was copied again.
    virtual void CheckStage(std::string_view title, std::string_view unit, std::string_view where) = 0;
    // What differs or is missing is about to be copied again from the source.
    virtual void Mending(int64_t objects, int64_t bytes) = 0;
    // Once at the end of each stage of a check; err set (and no results) when the stage did not
    // get to checking at all.
    virtual void Checked(const std::vector<checkResult>& results, const std::optional<Error>& err, bool dryRun,
                         Duration elapsed) = 0;
};

// Returns true once the user has asked to stop; called from the copy workers.
using stopFunc = std::function<bool()>;

// The copy: true when everything went cleanly. only is "", "mail" or "disk"; any other word
// selects neither source. stop may be empty.
bool run(const config& cfg, bool dryRun, std::string_view only, sink& s, const stopFunc& stop);

// The check of the copy: the same stages, destinations and sources as run, each destination's
// copy proven against what the source lists, and whatever differs or is missing copied again
// (in a dry run only reported). True when at the end everything checked equals the source.
bool verify(const config& cfg, bool dryRun, std::string_view only, sink& s, const stopFunc& stop);

// Why objects could not be proven, with a count per reason, joined by "; ": "Яндекс не дал
// MD5 — 3; в бакете составная загрузка без сохранённого MD5, ETag с «-N» — 1". Empty when everything was proven.
std::string unprovenText(const mirror::CheckTally& t);

// The earlier copies a destination kept, for the reports: "сохранено прежних версий: 3
// (1.2 МБ) — в папке …"; empty when none were kept.
std::string keptText(int64_t kept, int64_t keptBytes, std::string_view where);

// A destination's object too big for the bucket, which was left out: "больше 5 ТБ — в бакет
// не помещается, не скопирован: key".
std::string tooBigText(std::string_view key);

// One stage's report, the same skeleton for every face and for the copy and the check alike: the
// error that ended the whole stage, or for each destination in order either the error that
// stopped its listing (none when neither was recorded) or its tally. A destination is named by
// its prefix ("бакет: ") only when the stage has several.
template <class R, class Stage, class Failed, class Tally>
void reportStage(const std::vector<R>& results, const std::optional<Error>& err, Stage stageFailed, Failed destFailed,
                 Tally destTally) {
    if (err) {
        stageFailed(*err);
        return;
    }
    for (const auto& r : results) {
        const std::string prefix = results.size() >= 2 ? r.Name + ": " : std::string();
        if (r.Err || !r.Res)
            destFailed(prefix, r.Err ? &*r.Err : nullptr);
        else
            destTally(prefix, r, *r.Res);
    }
}

// The plain warning of a destination in which much changed at once (mirror::muchChanged):
// the counts and where the earlier copies are; empty when not much changed. unit is the
// stage's plural noun ("файлов").
std::string muchChangedText(const mirror::Tally& t, std::string_view unit, bool dryRun);

// What a stage's source could not list although it may hold something there, asked once the
// source has been listed: an error of the stage in every destination. May be empty.
using stageGap = std::function<std::optional<Error>()>;

// One stage of a check; true when clean.
bool checkOne(sink& s, mirror::Source& src, const std::vector<dest>& ds, std::string_view prefix,
              mirror::CheckOptions opts, const stageGap& gap = {});

// One stage of the engine; true when clean.
bool runOne(sink& s, mirror::Source& src, const std::vector<dest>& ds, std::string_view prefix, mirror::Options opts,
            const stageGap& gap = {});

// The error for a photo area the Disk's listing could not read.
Error unreadPhotosError(const yadisk::unreadPhotos& u);

// Where a stage copies to: "бакет b/mail/u/ и папка /Volumes/X/mail/u".
std::string whereText(const std::vector<dest>& ds, std::string_view prefix);

// Puts prefix in front of every key of src, listed with sub; Open takes the prefix off again.
class prefixed final : public mirror::Source, public mirror::ReadAhead {
public:
    prefixed(mirror::Source& src, std::string prefix, std::string sub)
        : src_(src), prefix_(std::move(prefix)), sub_(std::move(sub)) {}
    Result<mirror::Listing> List(std::string_view prefix) override;
    Result<mirror::Opened> Open(std::string_view key) override;
    // Passed on with the prefix taken off, when the source reads ahead.
    void Expect(std::span<const mirror::Expected> objs) override;

private:
    mirror::Source& src_;
    std::string prefix_;
    std::string sub_;
};

// Reads every opened body under one speed limit shared by all of them (none when limit is
// null); a stop cuts a wait short with errStopped. List is passed on.
class limitedSpeed final : public mirror::Source, public mirror::ReadAhead {
public:
    limitedSpeed(mirror::Source& src, std::shared_ptr<RateLimit> limit, stopFunc stop)
        : src_(src), limit_(std::move(limit)), stop_(std::move(stop)) {}
    Result<mirror::Listing> List(std::string_view prefix) override { return src_.List(prefix); }
    Result<mirror::Opened> Open(std::string_view key) override;
    void Expect(std::span<const mirror::Expected> objs) override {
        if (auto* ahead = dynamic_cast<mirror::ReadAhead*>(&src_)) ahead->Expect(objs);
    }

private:
    mirror::Source& src_;
    std::shared_ptr<RateLimit> limit_;
    stopFunc stop_;
};

// The run's speed limit from the settings; null when there is none.
std::shared_ptr<RateLimit> downloadLimit(const config& cfg);

// Makes every Open fail at once with errStopped once stop says so; List is passed on.
class stoppable final : public mirror::Source, public mirror::ReadAhead, public mirror::Refusing {
public:
    stoppable(mirror::Source& src, stopFunc stop) : src_(src), stop_(std::move(stop)) {}
    Result<mirror::Listing> List(std::string_view prefix) override { return src_.List(prefix); }
    Result<mirror::Opened> Open(std::string_view key) override;
    void Expect(std::span<const mirror::Expected> objs) override {
        if (auto* ahead = dynamic_cast<mirror::ReadAhead*>(&src_)) ahead->Expect(objs);
    }
    bool RefusesOpen() override { return stop_ && stop_(); }

private:
    mirror::Source& src_;
    stopFunc stop_;
};

}  // namespace sw::app

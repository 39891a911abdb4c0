// The window's report of a copy run: turns the run's calls into the parts of a job, which
// the page reads. Every call takes the window's lock for its whole body.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "app/copy_run.h"
#include "app/ui/job_records.h"
#include "app/ui/ui.h"

namespace sw::app {

class uiSink final : public sink {
public:
    // The account (when given) receives the warning of a copy in which much changed at once.
    uiSink(ui& u, std::shared_ptr<guarded<app::job>> j, std::shared_ptr<account> a = nullptr)
        : u_(u), job_(std::move(j)), account_(std::move(a)) {}
    // Opens a new part in the "list" stage.
    void Stage(std::string_view title, std::string_view unit, std::string_view where) override;
    void Listing(std::string_view text) override;
    // Counts; rate and time left once copying has gone on for more than 2 s with bytes done.
    void Progress(int64_t copied, int64_t total, int64_t copiedBytes, int64_t totalBytes) override;
    // Dropped when no part is open yet.
    void Note(std::string_view text) override;
    // The part's closing summary, errors and deferred note.
    void Finish(const std::vector<destResult>& results, const std::optional<Error>& err, bool dryRun,
                Duration elapsed) override;

    // Opens a new part of a check in the "list" stage; its progress counts what was checked.
    void CheckStage(std::string_view title, std::string_view unit, std::string_view where) override;
    // The part's progress counts the copying again from now on.
    void Mending(int64_t objects, int64_t bytes) override;
    // The part's closing summary of a check, the keys copied again and the errors.
    void Checked(const std::vector<checkResult>& results, const std::optional<Error>& err, bool dryRun,
                 Duration elapsed) override;

private:
    app::job& record() REQUIRES(u_.mu) { return u_.of(*job_); }  // the job the sink fills in
    part* cur() REQUIRES(u_.mu);                                 // the part opened by the last Stage; none before it
    // Fills the current part from a finished stage through destTally, one destination at a time;
    // returns the part, or nullptr when there is none or the whole stage failed.
    template <class R, class Tally>
    part* report(const std::vector<R>& results, const std::optional<Error>& err, Tally destTally) REQUIRES(u_.mu);
    ui& u_;
    // Their contents are reached through u_.of, so only under the window's lock.
    const std::shared_ptr<guarded<app::job>> job_;
    const std::shared_ptr<account> account_;
    std::optional<size_t> cur_ GUARDED_BY(u_.mu);  // index into the job's parts
};

// The text with its first character in upper case (Unicode mapping); empty stays empty.
std::string upperFirst(std::string_view s);

}  // namespace sw::app

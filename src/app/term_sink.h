// The terminal's report of a copy run: stage headings, a live progress line (redrawn in place
// on a terminal, at most once a minute into a file or pipe), notes and the closing report.
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/copy_run.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "core/time.h"

namespace sw::app {

// The progress of one stage.
class progress {
public:
    // verb names what the counts count: "скопировано" in a copy.
    // clock: the steady time the rate and the line's period are measured on; none is the real one.
    progress(std::string title, std::string unit, bool terminal, std::FILE* out, std::string verb = "скопировано",
             Clock* clock = nullptr);
    // Prints text as the progress line.
    void line(std::string_view text);
    // Prints the progress line when due.
    void update(int64_t copied, int64_t total, int64_t bytes, int64_t totalBytes);
    // On a terminal, prints the last progress line again at once, when there was one (so that
    // a wait for Yandex shows while no file finishes).
    void redraw();
    const std::string& unit() const { return unit_; }
    const std::string& title() const { return title_; }

private:
    Mutex mu_;  // updates arrive from the copy workers
    std::string title_;
    std::string unit_;
    std::string verb_;
    Clock& clock_;
    Duration started_;
    std::optional<Duration> last_ GUARDED_BY(mu_);  // none until the first line
    struct counts {
        int64_t copied, total, bytes, totalBytes;
    };
    std::optional<counts> shown_ GUARDED_BY(mu_);  // what the last line showed
    void draw(const counts& c, Duration now) REQUIRES(mu_);
    bool terminal_;
    std::FILE* out_;
};

class termSink final : public sink {
public:
    // terminal: whether out is a terminal (stdoutIsTerminal for the real program).
    explicit termSink(bool terminal, std::FILE* out = stdout);
    ~termSink() override;
    termSink(const termSink&) = delete;
    termSink& operator=(const termSink&) = delete;
    void Finish(const std::vector<destResult>& results, const std::optional<Error>& err, bool dryRun,
                Duration elapsed) override;
    void Listing(std::string_view text) override;
    void Note(std::string_view text) override;
    void Progress(int64_t copied, int64_t total, int64_t copiedBytes, int64_t totalBytes) override;
    void Stage(std::string_view title, std::string_view unit, std::string_view where) override;
    void CheckStage(std::string_view title, std::string_view unit, std::string_view where) override;
    void Mending(int64_t objects, int64_t bytes) override;
    void Checked(const std::vector<checkResult>& results, const std::optional<Error>& err, bool dryRun,
                 Duration elapsed) override;

private:
    // The next stage's progress; on a terminal it is redrawn when a wait for Yandex begins.
    void replace(std::unique_ptr<progress> next);
    template <class R, class Tally>
    void report(const std::vector<R>& results, const std::optional<Error>& err, Tally destTally);
    void putErrors(const std::string& name, const std::vector<std::string>& tooBig, const std::vector<Error>& errors,
                   std::string_view later);

    std::unique_ptr<progress> pr_;
    bool terminal_;
    std::FILE* out_;
};

}  // namespace sw::app

/*
 * Turns the calls of a copy or check run into the parts of a job record that the page reads. Stage
 * opens a part and makes it current; Listing, Progress and Note update it, and Finish or Checked
 * closes it with a summary. Both closings go through report, which counts the failures, deals with
 * a failed stage and hands each destination's tally to a lambda that collects phrases. The record
 * is shared with the rest of the window, so it is touched only under the window's lock. A call
 * that finds no part open changes no part.
 */
#include "app/ui/ui_sink.h"

#include <fmt/format.h>

#include <chrono>

#include "app/human.h"
#include "app/progress_rate.h"
#include "app/startup.h"
#include "app/ui/ui.h"
#include "core/text.h"

namespace sw::app {

namespace {

constexpr size_t maxErrors = 20;

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += sep;
        out += parts[i];
    }
    return out;
}

// What one destination's errors come to in its part, kept over every destination of the part:
// errors shown (the first maxErrors) and counted, and the stopped and deferred objects, whose
// largest count over the destinations is the part's.
struct errorTally {
    int64_t errors = 0, stopped = 0, deferred = 0;
};

// Splits one destination's errors into deferred, stopped and ordinary ones; the first two are only
// counted, the last are also listed. The deferred test comes first, so an error that meets both
// tests counts as deferred. Keys that are too big are listed however long the list already is.
void sortErrors(part& p, const std::string& prefix, const std::vector<Error>& errors,
                const std::vector<std::string>& tooBig, errorTally& t) {
    int64_t stopped = 0, deferred = 0;
    for (const auto& e : errors) {
        if (yandexSilent(e)) {
            ++deferred;
        } else if (e.is(errStopped())) {
            ++stopped;
        } else {
            ++t.errors;
            if (p.Errors.size() < maxErrors) p.Errors.push_back(prefix + e.message());
        }
    }
    for (const auto& key : tooBig) p.Errors.push_back(prefix + tooBigText(key));
    // The largest count is kept, not the sum, because the destinations take the same source
    // objects: 3 stopped for the bucket and 5 for the folder make 5, not 8.
    t.stopped = std::max(t.stopped, stopped);
    t.deferred = std::max(t.deferred, deferred);
}

// Every failure of a finished part, for the repeat and the notifications.
template <class R>
void countAll(failures& f, const std::vector<R>& results, const std::optional<Error>& err) {
    if (err) countFailure(f, *err);
    for (const auto& r : results) {
        if (r.Err) countFailure(f, *r.Err);
        if (!r.Res) continue;
        for (const auto& e : r.Res->Errors) countFailure(f, e);
        // Keys that are too big carry no Error for countFailure to sort, so they are marked
        // directly.
        if (!r.Res->TooBig.empty()) f.other = true;
    }
}

// The part's closing notes on what Yandex does not give now (taken next, as when says) and on
// the errors beyond those shown.
void closeErrors(part& p, const errorTally& t, std::string_view when) {
    if (t.deferred > 0)
        p.Deferred =
            fmt::format("Яндекс сейчас не отдаёт {} {}. Это сбой на стороне Яндекса: программа возьмёт их при {}.",
                        t.deferred, p.Unit, when);
    if (static_cast<int64_t>(p.Errors.size()) < t.errors)
        p.Errors.push_back(fmt::format("…и ещё {}", t.errors - static_cast<int64_t>(p.Errors.size())));
}

}  // namespace

std::string upperFirst(std::string_view s) {
    if (s.empty()) return "";
    size_t pos = 0;
    // Moves pos past the whole first character. A Cyrillic letter takes 2 bytes in UTF-8, so
    // upper-casing a single byte would split it.
    decodeUTF8(s, pos);
    return toUpper(s.substr(0, pos)) + std::string(s.substr(pos));
}

// Looked up by index on each call, because the push_back in Stage may move the parts and leave a
// stored pointer dangling.
part* uiSink::cur() { return cur_ ? &record().Parts[*cur_] : nullptr; }

void uiSink::Stage(std::string_view title, std::string_view unit, std::string_view where) {
    MutexLock lock(u_.mu);
    part p;
    p.Title = title;
    p.Unit = unit;
    p.Where = where;
    p.Stage = "list";
    std::vector<part>& parts = record().Parts;
    parts.push_back(std::move(p));
    cur_ = parts.size() - 1;
}

void uiSink::Listing(std::string_view text) {
    MutexLock lock(u_.mu);
    if (part* p = cur()) p->Listing = text;
}

void uiSink::Progress(int64_t copied, int64_t total, int64_t copiedBytes, int64_t totalBytes) {
    MutexLock lock(u_.mu);
    part* p = cur();
    if (!p) return;
    const Time now = u_.clock->Now();
    // The first counts after Stage end the listing and start the clock, so the time spent listing
    // does not lower the rate.
    if (p->Stage != "copy") {
        p->Stage = "copy";
        p->copyStart = now;
    }
    p->Done = copied;
    p->Total = total;
    p->Bytes = copiedBytes;
    p->TotalBytes = totalBytes;
    if (auto r = rateOf(now - p->copyStart, copiedBytes, totalBytes)) {
        p->Rate = r->bytesPerSecond;
        p->LeftSec = r->left ? r->left->count() : 0;
    }
}

void uiSink::Note(std::string_view text) {
    MutexLock lock(u_.mu);
    if (part* p = cur()) p->Notes.emplace_back(text);
}

template <class R, class Tally>
part* uiSink::report(const std::vector<R>& results, const std::optional<Error>& err, Tally destTally) {
    // Done before looking for a part, so the failures reach the job's record even when no part is
    // open.
    countAll(record().failed, results, err);
    part* p = cur();
    if (!p) return nullptr;
    // Holds unless the first lambda below changes it to error for a stage that failed as a whole.
    // One destination's failure only adds a line to Errors and leaves the part done.
    p->Stage = "done";
    bool failed = false;
    reportStage(
        results, err,
        [&](const Error& e) {
            p->Stage = "error";
            p->Summary = "Не получилось: " + e.message();
            failed = true;
        },
        [&](const std::string& prefix, const Error* e) {
            p->Errors.push_back(prefix + "не получилось: " + (e ? e->message() : std::string()));
        },
        [&](const std::string& prefix, const R& r, const auto& res) {
            p->Total = res.SourceObjects;
            p->TotalBytes = res.SourceBytes;
            destTally(*p, prefix, r, res);
        });
    return failed ? nullptr : p;
}

void uiSink::Finish(const std::vector<destResult>& results, const std::optional<Error>& err, bool dryRun,
                    Duration elapsed) {
    MutexLock lock(u_.mu);
    const bool several = results.size() >= 2;
    std::vector<std::string> copied, keptTexts;
    std::string alert;  // the last destination's warning, for the account
    errorTally tally;
    part* p =
        report(results, err, [&](part& p, const std::string& prefix, const destResult& r, const mirror::Tally& res) {
            const std::string_view whereWord = r.Name == "бакет" ? "в бакет" : "в папку";
            const std::string size = human(res.CopiedBytes);
            // One phrase for each destination, shaped for the sentence that will hold it. A real
            // copy to several destinations leaves the verb out here, because the summary says it
            // once for all of them.
            if (dryRun && several)
                copied.push_back(fmt::format("ещё не скопировано {}: {} ({})", whereWord, res.Copied, size));
            else if (dryRun)
                copied.push_back(fmt::format("ещё не скопировано: {} ({})", res.Copied, size));
            else if (!several)
                copied.push_back(fmt::format("скопировано сейчас: {} ({})", res.Copied, size));
            else
                copied.push_back(fmt::format("{} — {} ({})", whereWord, res.Copied, size));
            sortErrors(p, prefix, res.Errors, res.TooBig, tally);
            if (std::string kept = keptText(res.Kept, res.KeptBytes, res.KeptWhere); !kept.empty())
                keptTexts.push_back(prefix + kept);
            if (std::string much = muchChangedText(res, p.Unit, dryRun); !much.empty()) {
                alert = upperFirst(prefix) + much;
                p.Alerts.push_back(alert);
            }
        });
    // Set before the early return, and only when there is a warning: a copy without one leaves an
    // earlier warning standing. Only the field changes here; it reaches the settings when persist
    // next runs.
    if (account_ && !alert.empty()) u_.of(*account_).alert = alert;
    if (!p) return;
    const std::string begin = fmt::format("Всего {} {}, {}.", p->Total, p->Unit, human(p->TotalBytes));
    // A dry run's summary ends with the phrases; the time taken and the kept, stopped and deferred
    // notes are added for a real copy only.
    if (dryRun) {
        p->Summary = begin + " " + upperFirst(join(copied, "; ")) + ".";
        return;
    }
    if (!several)
        p->Summary = begin + " " + upperFirst(join(copied, "")) + fmt::format(" за {}.", left(elapsed));
    else
        p->Summary = begin + " Скопировано сейчас " + join(copied, ", ") + fmt::format(" за {}.", left(elapsed));
    for (const auto& k : keptTexts) p->Summary += " " + upperFirst(k) + ".";
    if (tally.stopped > 0) p->Summary += fmt::format(" Остановлено, осталось: {}.", tally.stopped);
    closeErrors(*p, tally, "следующем запуске");
}

void uiSink::CheckStage(std::string_view title, std::string_view unit, std::string_view where) {
    // Stage takes the window's lock itself, so it has to return before the lock is taken here.
    Stage(title, unit, where);
    MutexLock lock(u_.mu);
    if (part* p = cur()) p->Verb = "проверено";
}

void uiSink::Mending(int64_t objects, int64_t bytes) {
    MutexLock lock(u_.mu);
    part* p = cur();
    if (!p) return;
    // The check's own progress may have set this stage already, and then Progress would not
    // restart the clock. Restarting it here keeps ten minutes of checking from counting as copying
    // time. Rate and LeftSec are cleared below because Progress leaves them alone until it has a
    // new rate.
    p->Stage = "copy";
    p->Verb = "скопировано заново";
    p->copyStart = u_.clock->Now();
    p->Done = 0;
    p->Total = objects;
    p->Bytes = 0;
    p->TotalBytes = bytes;
    p->Rate = 0;
    p->LeftSec = 0;
}

void uiSink::Checked(const std::vector<checkResult>& results, const std::optional<Error>& err, bool dryRun,
                     Duration elapsed) {
    MutexLock lock(u_.mu);
    const bool several = results.size() >= 2;
    std::vector<std::string> texts, unproven;
    std::vector<std::string> mended;  // every key copied again, with its destination's prefix
    errorTally tally;
    int64_t unchecked = 0;
    part* p = report(
        results, err, [&](part& p, const std::string& prefix, const checkResult& r, const mirror::CheckTally& res) {
            std::string t = fmt::format("совпадает с Яндексом: {}", res.Equal);
            if (res.Agree > 0) t += fmt::format(", с другой копией: {}", res.Agree);
            if (!res.Mended.empty())
                t += fmt::format(", {}: {}", dryRun ? "расходится" : "скопировано заново", res.Mended.size());
            if (!res.Added.empty())
                t +=
                    fmt::format(", {}: {}", dryRun ? "нет в копии" : "не было в копии и скопировано", res.Added.size());
            texts.push_back(several ? fmt::format("{} — {}", r.Name == "бакет" ? "в бакете" : "в папке", t) : t);
            if (res.Unproven() > 0)
                unproven.push_back(
                    fmt::format("{}не удалось проверить: {} ({})", prefix, res.Unproven(), unprovenText(res)));
            for (const auto& k : res.Mended) mended.push_back(prefix + k);
            // Extends the phrase pushed above for this same destination, so it must come after
            // that push.
            if (std::string kept = keptText(res.Kept, res.KeptBytes, res.KeptWhere); !kept.empty())
                texts.back() += ", " + kept;
            unchecked = std::max(unchecked, res.Unchecked);
            sortErrors(p, prefix, res.Errors, res.TooBig, tally);
        });
    if (!p) return;
    p->Summary =
        fmt::format("Всего {} {}, {}. ", p->Total, p->Unit, human(p->TotalBytes)) + upperFirst(join(texts, "; ")) + ".";
    for (const auto& u : unproven) p->Summary += " " + upperFirst(u) + ".";
    p->Summary += fmt::format(" Проверено за {}.", left(elapsed));
    if (unchecked > 0 || tally.stopped > 0)
        p->Summary += fmt::format(" Остановлено, осталось: {}.", unchecked + tally.stopped);
    // The limit covers the keys of all destinations together: 23 keys give 20 lines and a last one
    // that says 3 more.
    for (size_t i = 0; i < mended.size() && i < maxErrors; ++i) p->Mended.push_back(mended[i]);
    if (mended.size() > maxErrors) p->Mended.push_back(fmt::format("…и ещё {}", mended.size() - maxErrors));
    closeErrors(*p, tally, "следующей проверке");
}

}  // namespace sw::app

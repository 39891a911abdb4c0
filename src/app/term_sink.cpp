/*
 * Writes the report of a copy or check run to a stdio stream, in place on a terminal and line by
 * line elsewhere. Stage and CheckStage install a fresh progress object, Progress feeds it counts,
 * and Finish or Checked prints the totals with the unit taken from that object. The progress
 * object limits how often its line appears and keeps the last drawn counts under its own mutex, so
 * the pace watcher can have them drawn again. Output goes through put, which escapes the text
 * arguments but not the format.
 */
#include "app/term_sink.h"

#include <fmt/format.h>

#include <type_traits>

#include "app/human.h"
#include "app/pace_note.h"
#include "app/progress_rate.h"
#include "core/text.h"

namespace sw::app {

namespace {

// Every text put into a line may hold names and answers from outside: none of it may move the
// cursor, retitle the terminal or start a line of its own.
template <typename T>
auto shown(const T& v) {
    // The type decides at compile time: whatever converts to string_view is escaped, while numbers
    // pass unchanged and keep their numeric formatting.
    if constexpr (std::is_convertible_v<const T&, std::string_view>)
        return escapeControls(std::string_view(v));
    else
        return v;
}

// Output that cannot be written (a closed pipe) must not end a copy halfway, so write failures
// are ignored here rather than thrown as fmt::print would. Only the format's own text reaches the
// terminal as it is.
template <typename... Args>
void put(std::FILE* out, fmt::format_string<Args...> f, Args&&... args) {
    // make_format_args only refers to its arguments, so the values made by shown are bound to this
    // lambda's parameters and live until the text is written.
    auto write = [&](const auto&... shownArgs) {
        std::string text = fmt::vformat(static_cast<fmt::string_view>(f), fmt::make_format_args(shownArgs...));
        (void)std::fwrite(text.data(), 1, text.size(), out);
    };
    write(shown(args)...);
}

}  // namespace

// Members are initialised in the order of their declaration, and clock_ is declared before
// started_, so the start time is read from a clock that is already bound. Moving started_ above
// clock_ in the class would break this.
progress::progress(std::string title, std::string unit, bool terminal, std::FILE* out, std::string verb, Clock* clock)
    : title_(std::move(title)),
      unit_(std::move(unit)),
      verb_(std::move(verb)),
      clock_(clock ? *clock : realClock()),
      started_(clock_.Steady()),
      terminal_(terminal),
      out_(out) {}

void progress::line(std::string_view text) {
    // The carriage return and the erase sequence clear the old line first, so a shorter text
    // leaves no tail of a longer one. No line feed follows, and the next line takes the same
    // place.
    if (terminal_)
        put(out_, "\r\033[K{}", text);
    else
        put(out_, "{}\n", text);
    // Without a line feed the text could stay in the stream's buffer, so it is pushed out by hand.
    std::fflush(out_);
}

void progress::update(int64_t copied, int64_t total, int64_t bytes, int64_t totalBytes) {
    MutexLock lock(mu_);
    const auto now = clock_.Steady();
    const auto interval = terminal_ ? std::chrono::milliseconds(300) : std::chrono::milliseconds(60000);
    // The first call always draws, as last_ is empty, and so does one with copied equal to total,
    // whatever the interval. On a terminal, calls for 5 of 10 files at 0, 100 and 350 ms draw at 0
    // and 350. Counts of a skipped call are not stored.
    if (last_ && now - *last_ < interval && copied != total) return;
    draw({copied, total, bytes, totalBytes}, now);
}

void progress::redraw() {
    MutexLock lock(mu_);
    // Repeats the counts last drawn but with the present time, so the rate and the pace note are
    // worked out anew. It also restarts the interval that update measures from.
    if (terminal_ && shown_) draw(*shown_, clock_.Steady());
}

void progress::draw(const counts& c, Duration now) {
    const auto [copied, total, bytes, totalBytes] = c;
    last_ = now;
    shown_ = c;

    std::string ratePart, leftPart;
    // With no rate both parts stay empty, and with a rate but no estimate only the time left is
    // missing; the line is then simply shorter.
    if (auto r = rateOf(now - started_, bytes, totalBytes)) {
        ratePart = fmt::format(" · {}/с", human(r->bytesPerSecond));
        if (r->left) leftPart = " · осталось ~" + left(*r->left);
    }
    // A stage without bytes counts as 100%, which also avoids dividing by zero. 512 of 2048 bytes
    // gives 25.
    const double percent =
        totalBytes > 0 ? 100.0 * static_cast<double>(bytes) / static_cast<double>(totalBytes) : 100.0;
    std::string pacePart = paceNote();
    if (!pacePart.empty()) pacePart.insert(0, " · ");
    line(fmt::format("  {}: {} {} из {} {} · {} из {} ({:.0f}%){}{}{}", title_, verb_, copied, total, unit_,
                     human(bytes), human(totalBytes), percent, ratePart, leftPart, pacePart));
}

termSink::termSink(bool terminal, std::FILE* out) : terminal_(terminal), out_(out) {}

// The watcher holds a bare pointer to the progress object. This body runs before pr_ is destroyed,
// so the watcher is cleared while the object still exists.
termSink::~termSink() {
    if (terminal_) watchPace({});
}

// Off a terminal no watcher is set, since redraw would print nothing there.
void termSink::replace(std::unique_ptr<progress> next) {
    // The watcher moves to the new line before the old one goes.
    if (terminal_) watchPace([p = next.get()] { p->redraw(); });
    pr_ = std::move(next);
}

void termSink::Stage(std::string_view title, std::string_view unit, std::string_view where) {
    // The new object starts its own clock and has no counts shown yet, so a redraw before the
    // first Progress call prints nothing under the heading.
    replace(std::make_unique<progress>(std::string(title), std::string(unit), terminal_, out_));
    put(out_, "\n== {} → {} ==\n", title, where);
    std::fflush(out_);
}

// Each text erases the one before it, which only works on a terminal; a file or pipe gets none of
// them.
void termSink::Listing(std::string_view text) {
    if (!terminal_) return;
    put(out_, "\r\033[K{}", text);
    std::fflush(out_);
}

void termSink::Progress(int64_t copied, int64_t total, int64_t copiedBytes, int64_t totalBytes) {
    // Counts that arrive before any stage has begun are dropped.
    if (pr_) pr_->update(copied, total, copiedBytes, totalBytes);
}

void termSink::Note(std::string_view text) {
    put(out_, "  {}\n", text);
    std::fflush(out_);
}

// The objects left out of one destination and its first errors, and the line saying what
// happens to them; nothing when there are none.
void termSink::putErrors(const std::string& name, const std::vector<std::string>& tooBig,
                         const std::vector<Error>& errors, std::string_view later) {
    // Every key that is too big is listed, while errors stop at ten: 13 errors print ten lines and
    // then a line counting 3 more. name stands right before the text, so it has to bring its own
    // separator.
    for (const auto& key : tooBig) put(out_, "  ! {}{}\n", name, tooBigText(key));
    for (size_t i = 0; i < errors.size() && i < 10; ++i) put(out_, "  ! {}{}\n", name, errors[i].message());
    if (errors.size() > 10) put(out_, "  ! …и ещё {} ошибок\n", errors.size() - 10);
    // Printed for errors only; objects that are merely too big get no promise of a later try.
    if (!errors.empty()) put(out_, "  {}\n", later);
}

// The common frame of Finish and Checked, which differ in the destTally they pass for the totals
// of a destination. On a terminal the live progress line is still open, so it is erased before the
// first line of the report.
template <class R, class Tally>
void termSink::report(const std::vector<R>& results, const std::optional<Error>& err, Tally destTally) {
    if (terminal_) put(out_, "\r\033[K");
    reportStage(
        results, err, [&](const Error& e) { put(out_, "  не получилось: {}\n", e.message()); },
        [&](const std::string& name, const Error* e) {
            // A null e means there is nothing to say for this destination.
            if (e) put(out_, "  {}не получилось: {}\n", name, e->message());
        },
        destTally);
    std::fflush(out_);
}

void termSink::Finish(const std::vector<destResult>& results, const std::optional<Error>& err, bool dryRun,
                      Duration elapsed) {
    const std::string unit = pr_ ? pr_->unit() : std::string();
    // A dry run words the Copied counts as still to be copied and leaves out the elapsed time.
    report(results, err, [&](const std::string& name, const destResult&, const mirror::Tally& res) {
        if (dryRun)
            put(out_, "  {}всего {} {}, {}; ещё не скопировано: {} ({})\n", name, res.SourceObjects, unit,
                human(res.SourceBytes), res.Copied, human(res.CopiedBytes));
        else
            put(out_, "  {}всего {} {}, {}; скопировано сейчас: {} ({}), за {}\n", name, res.SourceObjects, unit,
                human(res.SourceBytes), res.Copied, human(res.CopiedBytes), left(elapsed));
        // An empty text from keptText or muchChangedText means no line at all, not a blank one.
        if (std::string kept = keptText(res.Kept, res.KeptBytes, res.KeptWhere); !kept.empty())
            put(out_, "  {}{}\n", name, kept);
        if (std::string much = muchChangedText(res, unit, dryRun); !much.empty()) put(out_, "  ! {}{}\n", name, much);
        putErrors(name, res.TooBig, res.Errors, "Не скопированное будет докопировано при следующем запуске.");
    });
}

void termSink::CheckStage(std::string_view title, std::string_view unit, std::string_view where) {
    // Differs from Stage in the verb, so the counts read as checked and not as copied.
    replace(std::make_unique<progress>(std::string(title), std::string(unit), terminal_, out_, "проверено"));
    put(out_, "\n== Проверка: {} → {} ==\n", title, where);
    std::fflush(out_);
}

void termSink::Mending(int64_t objects, int64_t bytes) {
    // The title and unit of the stage being checked carry over to the new progress object, while
    // its clock and counts start afresh. Both are empty when no stage has begun.
    const std::string title = pr_ ? pr_->title() : std::string();
    const std::string unit = pr_ ? pr_->unit() : std::string();
    if (terminal_) put(out_, "\r\033[K");
    put(out_, "  Расходится с Яндексом или нет в копии: {} ({}) — копирую заново из Яндекса.\n", objects, human(bytes));
    std::fflush(out_);
    // The progress line now counts the copying, from its own start.
    replace(std::make_unique<progress>(title, unit, terminal_, out_, "скопировано заново"));
}

void termSink::Checked(const std::vector<checkResult>& results, const std::optional<Error>& err, bool dryRun,
                       Duration elapsed) {
    const std::string unit = pr_ ? pr_->unit() : std::string();
    report(results, err, [&](const std::string& name, const checkResult&, const mirror::CheckTally& res) {
        const std::string agree =
            res.Agree > 0 ? fmt::format(", совпадает с другой копией: {}", res.Agree) : std::string();
        put(out_, "  {}всего {} {}, {}; совпадает с Яндексом: {}{}; проверено за {}\n", name, res.SourceObjects, unit,
            human(res.SourceBytes), res.Equal, agree, left(elapsed));
        // Mended keys are named, up to 20 of them: with 23, twenty are listed and a last line
        // counts the other 3. Added objects below are only counted. A dry run words both as
        // findings, a real run as copies made.
        if (!res.Mended.empty()) {
            if (dryRun)
                put(out_, "  {}расходится с Яндексом: {}\n", name, res.Mended.size());
            else
                put(out_, "  {}расходилось с Яндексом и скопировано заново: {}\n", name, res.Mended.size());
            for (size_t i = 0; i < res.Mended.size() && i < 20; ++i) put(out_, "    {}\n", res.Mended[i]);
            if (res.Mended.size() > 20) put(out_, "    …и ещё {}\n", res.Mended.size() - 20);
        }
        if (!res.Added.empty()) {
            if (dryRun)
                put(out_, "  {}нет в копии: {}\n", name, res.Added.size());
            else
                put(out_, "  {}не было в копии и скопировано: {}\n", name, res.Added.size());
        }
        if (res.Unproven() > 0) {
            put(out_, "  {}не удалось проверить: {} ({})\n", name, res.Unproven(), unprovenText(res));
        }
        if (std::string kept = keptText(res.Kept, res.KeptBytes, res.KeptWhere); !kept.empty())
            put(out_, "  {}{}\n", name, kept);
        if (res.Unchecked > 0) put(out_, "  {}остановлено, не проверено: {}\n", name, res.Unchecked);
        putErrors(name, res.TooBig, res.Errors, "Что не удалось исправить, исправит следующая проверка.");
    });
}

}  // namespace sw::app

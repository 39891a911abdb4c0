/*
 * Runs the terminal sink the way a copy does, a stage first, then listing and progress lines, then
 * the report, and checks what it printed. The output goes to a memory stream, so escape sequences
 * and line breaks can be compared byte for byte. The sink's first argument picks the mode: true
 * redraws one line in place, false writes plain lines and holds back frequent ones. Waits for
 * Yandex reach the sink through the shared gauge yandexWaits(), not through a call on the sink, so
 * a test has to close its scopes before the next one starts. The last test drives the progress
 * line directly.
 */
#include "app/term_sink.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "core/wait_gauge.h"
#include "yadisk/rest.h"

namespace sw::app {
namespace {

using namespace std::chrono_literals;

// Everything a sink printed, through a memory stream.
class Captured {
public:
    // open_memstream keeps the addresses of buf_ and len_ and writes through them later, so both
    // must already be initialised here and the object must stay where it is. Members are
    // initialised in declaration order, which is why f_ is declared last.
    Captured() : f_(::open_memstream(&buf_, &len_)) {}
    // The stream is closed first because closing still updates the buffer. The buffer belongs to
    // the caller, so it is freed separately afterwards.
    ~Captured() {
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE* file() { return f_; }
    std::string text() {
        // buf_ and len_ are only up to date after a flush, and later writes may move the buffer,
        // so the text is returned as a copy.
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* f_;
};

// Sets just the four counts that the report's summary line needs. The tests add errors, kept
// versions and the rest to the result themselves.
mirror::Tally resultWith(int64_t objects, int64_t bytes, int64_t copied, int64_t copiedBytes) {
    mirror::Tally r;
    r.SourceObjects = objects;
    r.SourceBytes = bytes;
    r.Copied = copied;
    r.CopiedBytes = copiedBytes;
    return r;
}

TEST(TermSinkTest, IntoAFileNoEscapesAndThrottledLines) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Почта", "писем", "бакет b/mail/u/");
    s.Listing("читаю список писем…");  // not shown outside a terminal
    s.Progress(1, 3, 100, 3000);       // first report of a stage: printed
    s.Progress(2, 3, 200, 3000);       // within the minute: not printed
    s.Progress(3, 3, 3000, 3000);      // the last one: always printed
    // With one destination the report leaves out its name. The 91 seconds print as 2 minutes
    // rather than being cut to 1, and 3000 bytes, 2.93 times 1024, print as 3 КБ.
    s.Finish({destResult{.Name = "бакет", .Res = resultWith(3, 3000, 3, 3000)}}, std::nullopt, false, 91s);
    EXPECT_EQ(out.text(),
              "\n== Почта → бакет b/mail/u/ ==\n"
              "  Почта: скопировано 1 из 3 писем · 100 Б из 3 КБ (3%)\n"
              "  Почта: скопировано 3 из 3 писем · 3 КБ из 3 КБ (100%)\n"
              "  всего 3 писем, 3 КБ; скопировано сейчас: 3 (3 КБ), за 2 мин\n");
}

TEST(TermSinkTest, OnATerminalTheLineIsRedrawnInPlace) {
    Captured out;
    termSink s(true, out.file());
    s.Stage("Диск", "файлов", "папка /x/disk/u");
    s.Listing("читаю список файлов Диска: 1000…");
    // A total of zero must not be divided by: 0 of 0 counts as done and shows 100%.
    s.Progress(0, 0, 0, 0);  // nothing to copy: 100%
    // The flag true asks for the report of a run that copied nothing: it says what is still to be
    // copied and leaves out the time. The report first erases the progress line, so it starts at
    // the left edge.
    s.Finish({destResult{.Name = "папка", .Res = resultWith(0, 0, 0, 0)}}, std::nullopt, true, 1s);
    EXPECT_EQ(out.text(),
              "\n== Диск → папка /x/disk/u ==\n"
              "\r\033[Kчитаю список файлов Диска: 1000…"
              "\r\033[K  Диск: скопировано 0 из 0 файлов · 0 Б из 0 Б (100%)"
              "\r\033[K  всего 0 файлов, 0 Б; ещё не скопировано: 0 (0 Б)\n");
}

TEST(TermSinkTest, TheLineSaysWhileYandexAsksTheCopyToWait) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Диск", "файлов", "папка /x/disk/u");
    {
        // The remark depends on a scope being open at the moment the line is printed, so the scope
        // surrounds this one report. The next one is also the last of the stage, so throttling
        // does not hide it.
        WaitGauge::Scope waiting(&yadisk::yandexWaits());
        s.Progress(1, 2, 10, 20);
    }
    s.Progress(2, 2, 20, 20);  // the wait is over
    EXPECT_EQ(out.text(),
              "\n== Диск → папка /x/disk/u ==\n"
              "  Диск: скопировано 1 из 2 файлов · 10 Б из 20 Б (50%) · Яндекс просит подождать — ждём\n"
              "  Диск: скопировано 2 из 2 файлов · 20 Б из 20 Б (100%)\n");
}

TEST(TermSinkTest, OnATerminalAWaitForYandexShowsAtOnce) {
    Captured out;
    {
        // The sink lives in an inner block while the stream outlives it. The gauge outlives the
        // sink too, so the sink has to stop listening when it is destroyed, or the scope opened
        // after the block would call into a dead object.
        termSink s(true, out.file());
        s.Stage("Диск", "файлов", "папка /x");
        { WaitGauge::Scope before(&yadisk::yandexWaits()); }  // no line yet: nothing to redraw
        s.Progress(1, 4, 10, 40);
        {
            WaitGauge::Scope first(&yadisk::yandexWaits());   // drawn again at once, with the remark
            WaitGauge::Scope second(&yadisk::yandexWaits());  // already said
        }
    }
    { WaitGauge::Scope after(&yadisk::yandexWaits()); }  // the sink is gone: nobody is told
    const std::string line = "\r\033[K  Диск: скопировано 1 из 4 файлов · 10 Б из 40 Б (25%)";
    // The line appears twice: once from Progress and once when the first scope opens. The second
    // scope adds nothing, and neither does the end of the wait, which waits for the next report to
    // drop the remark.
    EXPECT_EQ(out.text(), "\n== Диск → папка /x ==\n" + line + line + " · Яндекс просит подождать — ждём");
}

TEST(TermSinkTest, ReportNamesEachDestinationAndCutsLongErrorLists) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Диск", "файлов", "где-то");
    mirror::Tally withErrors = resultWith(20, 2048, 8, 1024);
    // Twelve errors are two more than the report lists, so ten are printed and the rest become a
    // count of 2.
    for (int i = 1; i <= 12; ++i) withErrors.Errors.push_back(Error("ошибка " + std::to_string(i)));
    withErrors.TooBig.push_back("disk/u/big.iso");
    s.Finish({destResult{.Name = "бакет", .Res = withErrors},
              destResult{.Name = "папка", .Err = Error("папки /x нет (диск отключён?)")}},
             std::nullopt, false, 5s);
    // Objects too big for the bucket come before the errors and do not use up the ten places. A
    // destination that failed as a whole gets its error in place of a summary.
    std::string want =
        "\n== Диск → где-то ==\n"
        "  бакет: всего 20 файлов, 2 КБ; скопировано сейчас: 8 (1 КБ), за 5 с\n"
        "  ! бакет: больше 5 ТБ — в бакет не помещается, не скопирован: disk/u/big.iso\n";
    for (int i = 1; i <= 10; ++i) want += "  ! бакет: ошибка " + std::to_string(i) + "\n";
    want +=
        "  ! …и ещё 2 ошибок\n"
        "  Не скопированное будет докопировано при следующем запуске.\n"
        "  папка: не получилось: папки /x нет (диск отключён?)\n";
    EXPECT_EQ(out.text(), want);
}

TEST(TermSinkTest, ReportSaysWhatWasKeptAndWarnsWhenMuchChanged) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Диск", "файлов", "где-то");
    mirror::Tally bucket = resultWith(200, 4096, 60, 2048), folder = resultWith(200, 4096, 50, 1024);
    // Held is what the warning measures Changed against. For the bucket 60 of 200 is 30% and
    // warns; for the folder 50 of 200 is 25% and does not. The line about kept versions is printed
    // for both.
    bucket.Held = folder.Held = 200;
    bucket.Changed = bucket.Kept = 60;
    bucket.KeptBytes = 3072;
    bucket.KeptWhere = "их хранит версионирование бакета";
    folder.Changed = folder.Kept = 50;  // a quarter exactly: not much
    folder.KeptBytes = 1024;
    folder.KeptWhere = "в папке /x/Прежние версии/2027-01-04 10-30-05";
    s.Finish({destResult{.Name = "бакет", .Res = bucket}, destResult{.Name = "папка", .Res = folder}}, std::nullopt,
             false, 5s);
    EXPECT_EQ(out.text(),
              "\n== Диск → где-то ==\n"
              "  бакет: всего 200 файлов, 4 КБ; скопировано сейчас: 60 (2 КБ), за 5 с\n"
              "  бакет: сохранено прежних версий: 60 (3 КБ) — их хранит версионирование бакета\n"
              "  ! бакет: Изменилось сразу много файлов: 60 из 200, что уже были в копии. Если вы их не меняли, это "
              "может быть программа-шифровальщик или сбой на компьютере, который синхронизирует Диск. Прежние версии "
              "сохранены — их хранит версионирование бакета.\n"
              "  папка: всего 200 файлов, 4 КБ; скопировано сейчас: 50 (1 КБ), за 5 с\n"
              "  папка: сохранено прежних версий: 50 (1 КБ) — в папке /x/Прежние версии/2027-01-04 10-30-05\n");
}

TEST(TermSinkTest, StageThatNeverCopiedPrintsItsErrorAlone) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Копия", "", "");
    s.Note("Папка для копии недоступна: x Копия идёт только в бакет.");
    // With no destination results there are no totals to report, so only the error follows the
    // note. The empty place from Stage leaves two spaces before the closing signs.
    s.Finish({}, Error("не выбрано, куда копировать: укажите бакет или папку"), false, 0s);
    EXPECT_EQ(out.text(),
              "\n== Копия →  ==\n"
              "  Папка для копии недоступна: x Копия идёт только в бакет.\n"
              "  не получилось: не выбрано, куда копировать: укажите бакет или папку\n");
}

// The report with each of the sink's own line redraws read as a line break: any control
// character left in it came from outside.
std::string withoutRedraws(std::string text) {
    // The redraw sequence is four bytes: carriage return, escape, bracket and K. The line break
    // put in its place cannot form a new sequence, so the loop ends.
    for (size_t at; (at = text.find("\r\033[K")) != std::string::npos;) text.replace(at, 4, "\n");
    return text;
}

// A name or a server's text with each kind of character a terminal acts on, through every
// operation that prints outside text, into a file and onto a terminal: each shows as an escape,
// and the report's lines are only the sink's own.
TEST(TermSinkTest, OutsideTextNeverReachesTheOutputRaw) {
    struct Case {
        std::string raw, shown;
    } cases[] = {
        {"x\nГотово.\n.txt", "x\\x0aГотово.\\x0a.txt"},  // a forged line
        {"a\rb\tc", "a\\x0db\\x09c"},                    // back to the line's start
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},  // colours
        {"\x1b]0;pwned\x07", "\\x1b]0;pwned\\x07"},      // retitles the terminal
        {"\x1b[2J", "\\x1b[2J"},                         // clears the screen
        {"del\x7f", "del\\x7f"},                         // DEL
        {"\xc2\x9b"
         "2J",
         "\\u009b2J"},                                        // C1 CSI
        {"photo\xe2\x80\xaegpj.exe", "photo\\u202egpj.exe"},  // right-to-left override
        {"\xe2\x81\xa7x\xe2\x81\xa9", "\\u2067x\\u2069"},     // isolates
    };
    for (bool terminal : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.shown + (terminal ? " on a terminal" : " into a file"));
            Captured out;
            termSink s(terminal, out.file());
            s.Stage("Диск", "файлов", "папка " + c.raw);
            s.Note("заметка " + c.raw);
            s.Listing("читаю " + c.raw);
            s.Progress(1, 1, 1, 1);
            mirror::Tally res = resultWith(1, 1, 0, 0);
            res.TooBig.push_back("disk/u/" + c.raw);
            // The raw text occurs twice in one message, so escaping only the first occurrence
            // would fail the test.
            res.Errors.push_back(Error("disk/u/" + c.raw + ": бакет: запись: 403 " + c.raw));
            s.Finish({destResult{.Name = "бакет", .Res = res}, destResult{.Name = "папка", .Err = Error(c.raw)}},
                     std::nullopt, false, 1s);
            // A second report, without destinations, covers the other path by which an error is
            // printed.
            s.Finish({}, Error("список источника: " + c.raw), false, 1s);

            const std::string text = withoutRedraws(out.text());
            // The byte is unsigned on purpose: where char is signed, the bytes of Cyrillic letters
            // would be negative and fail the comparison with 0x20.
            for (unsigned char b : text) EXPECT_TRUE(b == '\n' || (b >= 0x20 && b != 0x7f)) << int(b);
            // These characters consist of bytes above 0x7f, which the loop before accepts, so they
            // are searched for as whole sequences.
            for (std::string_view banned : {"\xc2\x9b", "\xe2\x80\xae", "\xe2\x81\xa7", "\xe2\x81\xa9"})
                EXPECT_EQ(text.find(banned), std::string::npos);
            // Line breaks on both sides show that each text stayed on a single line of its own.
            for (std::string line :
                 {"== Диск → папка " + c.shown + " ==", "  заметка " + c.shown,
                  "  ! бакет: больше 5 ТБ — в бакет не помещается, не скопирован: disk/u/" + c.shown,
                  "  ! бакет: disk/u/" + c.shown + ": бакет: запись: 403 " + c.shown,
                  "  папка: не получилось: " + c.shown, "  не получилось: список источника: " + c.shown})
                EXPECT_NE(text.find("\n" + line + "\n"), std::string::npos) << line << "\n" << text;
            EXPECT_EQ(text.find("\nГотово."), std::string::npos);
            // Listing prints only on a terminal. Its line ends where the next redraw begins, which
            // is a line break by now.
            if (terminal) {
                EXPECT_NE(text.find("\nчитаю " + c.shown + "\n"), std::string::npos) << text;
            }
        }
    }
}

TEST(ProgressTest, RateAndTimeLeftOnlyAfterTwoSeconds) {
    Captured out;
    progress p("Диск", "файлов", false, out.file());
    // The update follows the constructor at once, so less than two seconds have passed and the
    // line must carry neither a rate nor a time left.
    p.update(1, 2, 1024, 2048);
    EXPECT_EQ(out.text().find("/с"), std::string::npos);
    EXPECT_EQ(out.text().find("осталось"), std::string::npos);
}

}  // namespace
}  // namespace sw::app

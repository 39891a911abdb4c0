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
    Captured() : f_(::open_memstream(&buf_, &len_)) {}
    ~Captured() {
        std::fclose(f_);
        std::free(buf_);
    }
    std::FILE* file() { return f_; }
    std::string text() {
        std::fflush(f_);
        return std::string(buf_, len_);
    }

private:
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* f_;
};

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
    s.Progress(0, 0, 0, 0);  // nothing to copy: 100%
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
    EXPECT_EQ(out.text(), "\n== Диск → папка /x ==\n" + line + line + " · Яндекс просит подождать — ждём");
}

TEST(TermSinkTest, ReportNamesEachDestinationAndCutsLongErrorLists) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Диск", "файлов", "где-то");
    mirror::Tally withErrors = resultWith(20, 2048, 8, 1024);
    for (int i = 1; i <= 12; ++i) withErrors.Errors.push_back(Error("ошибка " + std::to_string(i)));
    withErrors.TooBig.push_back("disk/u/big.iso");
    s.Finish({destResult{.Name = "бакет", .Res = withErrors},
              destResult{.Name = "папка", .Err = Error("папки /x нет (диск отключён?)")}},
             std::nullopt, false, 5s);
    std::string want =
        "\n== Диск → где-то ==\n"
        "  бакет: всего 20 файлов, 2 КБ; скопировано сейчас: 8 (1 КБ), за 5 с\n"
        "  ! бакет: больше 5 ГБ — в бакет не помещается, не скопирован: disk/u/big.iso\n";
    for (int i = 1; i <= 10; ++i) want += "  ! бакет: ошибка " + std::to_string(i) + "\n";
    want +=
        "  ! …и ещё 2 ошибок\n"
        "  Не скопированное будет докопировано при следующем запуске.\n"
        "  папка: не получилось: папки /x нет (диск отключён?)\n";
    EXPECT_EQ(out.text(), want);
}

TEST(TermSinkTest, StageThatNeverCopiedPrintsItsErrorAlone) {
    Captured out;
    termSink s(false, out.file());
    s.Stage("Копия", "", "");
    s.Note("Папка для копии недоступна: x Копия идёт только в бакет.");
    s.Finish({}, Error("не выбрано, куда копировать: укажите бакет или папку"), false, 0s);
    EXPECT_EQ(out.text(),
              "\n== Копия →  ==\n"
              "  Папка для копии недоступна: x Копия идёт только в бакет.\n"
              "  не получилось: не выбрано, куда копировать: укажите бакет или папку\n");
}

TEST(ProgressTest, RateAndTimeLeftOnlyAfterTwoSeconds) {
    Captured out;
    progress p("Диск", "файлов", false, out.file());
    p.update(1, 2, 1024, 2048);
    EXPECT_EQ(out.text().find("/с"), std::string::npos);
    EXPECT_EQ(out.text().find("осталось"), std::string::npos);
}

}  // namespace
}  // namespace sw::app

// The window tells the objects Yandex did not hand out from real failures by the error's kind:
// errors made the way each source makes them, carried through the engine's wrappings into the
// window's report.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/copy_run.h"
#include "app/startup.h"
#include "app/ui/job_records.h"
#include "app/ui/ui.h"
#include "app/ui/ui_sink.h"
#include "home.h"
#include "imapsrc/source.h"
#include "localfs/dir.h"
#include "locked.h"
#include "mirror/sync.h"

namespace sw::app {
namespace {

using namespace std::chrono_literals;
using testing::Home;

// The errors as the sources make them (yadisk/rest_open.cpp, yadisk/webdav.cpp,
// imapsrc/pipeline_connection.cpp), each with whether Yandex did not hand the object out.
struct Made {
    std::string name;
    Error err;
    bool silent;
};

std::vector<Made> madeErrors(const std::string& key) {
    const Error transport("соединение сброшено");
    return {
        {"node set aside",
         notHandedOut(
             fmt::format("{}: узел хранения Яндекса s1 не отдаёт данные — файл отложен до следующего запуска", key)),
         true},
        {"node silent",
         notHandedOut(
             fmt::format("{}: узел хранения Яндекса s1 молчит дольше 8s — файл отложен до следующего запуска", key)),
         true},
        {"node did not answer",
         Error::wrap(fmt::format("{}: узел хранения Яндекса s1 не ответил: {}", key, transport), transport,
                     errNotHandedOut()),
         true},
        {"node error after the second chance",
         notHandedOut(
             fmt::format("{}: узел хранения Яндекса s1 ответил ошибкой 502 — файл отложен до следующего запуска", key)),
         true},
        {"REST stall",
         notHandedOut(
             fmt::format("{}: хранилище Яндекса перестало отдавать данные — файл возьмём при следующем запуске", key)),
         true},
        {"WebDAV stall",
         notHandedOut(
             fmt::format("{}: Яндекс Диск перестал отдавать данные — файл возьмём при следующем запуске", key)),
         true},
        {"mail server refusing for now",
         wrapf(imapsrc::errUnavailable(), "{}: {} ({})", key, imapsrc::errUnavailable(),
               "NO [UNAVAILABLE] Try again later"),
         true},
        // Ordinary failures, some worded like the old word search's catches.
        {"refusal", Error(fmt::format("Яндекс Диск: чтение {}: код 403", key)), false},
        {"old words, no kind", Error(fmt::format("{}: узел хранения Яндекса s1 не отвечает", key)), false},
        {"old stall words, no kind", Error(fmt::format("{}: хранилище перестало отдавать данные", key)), false},
        {"old mail words, no kind", Error(fmt::format("{}: сервер временно не отдаёт письмо", key)), false},
        {"old words around an ordinary cause",
         wrapf(transport, "{}: узел хранения Яндекса s1 не ответил: {}", key, transport), false},
    };
}

TEST(YandexSilent, KnownByKindNotByWords) {
    for (const auto& m : madeErrors("disk/u/a.jpg")) {
        EXPECT_EQ(yandexSilent(m.err), m.silent) << m.name << ": " << m.err.message();
        // The kind survives the engine's context around it.
        const Error keyed = wrapf(m.err, "{}: {}", "disk/u/a.jpg", m.err);
        EXPECT_EQ(yandexSilent(keyed), m.silent) << m.name;
    }
    EXPECT_FALSE(yandexSilent(errStopped()));
    EXPECT_FALSE(yandexSilent(Error("остановлено")));
}

// Hands out every listed object; how each fails is set per key.
class FailingSource final : public mirror::Source {
public:
    struct Item {
        std::optional<Error> openErr;  // Open fails with it
        std::optional<Error> readErr;  // the body gives a few bytes, then fails with it
        bool shortBody = false;        // the body ends before its announced size
    };
    std::map<std::string, Item> items;

    Result<mirror::Listing> List(std::string_view) override {
        std::vector<mirror::Object> out;
        for (const auto& [k, it] : items) out.push_back({.Key = k, .Size = 10});
        return out;
    }
    Result<mirror::Opened> Open(std::string_view key) override {
        const Item& it = items.at(std::string(key));
        if (it.openErr) return fail(*it.openErr);
        mirror::Opened o;
        o.Size = 10;
        o.Body = std::make_unique<Body>(it);
        return o;
    }

private:
    class Body final : public ReadCloser {
    public:
        explicit Body(const Item& it) : it_(it) {}
        Result<size_t> read(std::span<char> buf) override {
            if (given_ >= (it_.shortBody ? 4u : 10u) || buf.empty()) {
                if (it_.readErr) return fail(*it_.readErr);
                return size_t(0);
            }
            if (it_.readErr && given_ >= 3) return fail(*it_.readErr);
            buf[0] = 'x';
            ++given_;
            return size_t(1);
        }
        Status close() override { return {}; }

    private:
        const Item& it_;
        size_t given_ = 0;
    };
};

// Takes whatever it is given, in memory.
class MemDest final : public mirror::Dest {
public:
    Status Delete(std::string_view) override { return {}; }
    Result<mirror::Listing> List(std::string_view) override { return std::vector<mirror::Object>{}; }
    Status PutStream(std::string_view, Reader& body, int64_t, std::string_view) override {
        char buf[64];
        for (;;) {
            auto n = body.read(buf);
            if (!n) return fail(n.error());
            if (*n == 0) return {};
        }
    }
};

TEST(YandexSilent, WindowCountsDeferredApartThroughTheEngine) {
    // Every made error, at Open and in the middle of the body, and a body that fails the proof
    // (the proof's mismatch is an ordinary error even where a source's kind is about).
    for (bool two : {false, true}) {
        SCOPED_TRACE(two ? "folder and memory" : "folder alone");
        Home home;
        FailingSource raw;
        int wantDeferred = 0;
        std::vector<std::string> wantErrors;
        int n = 0;
        for (const auto& m : madeErrors("k")) {
            const std::string opened = fmt::format("o{:02}", n), broken = fmt::format("r{:02}", n);
            ++n;
            raw.items[opened].openErr = m.err;
            raw.items[broken].readErr = m.err;
            if (m.silent) {
                wantDeferred += 2;
            } else {
                wantErrors.push_back(m.err.message());  // a failed Open comes as the source made it
            }
        }
        raw.items["short"].shortBody = true;

        prefixed named(raw, "disk/u/", "");
        stoppable src(named, [] { return false; });
        auto dir = localfs::New(home.dir.string());
        ASSERT_TRUE(dir) << dir.error().message();
        MemDest mem;
        std::vector<mirror::Dest*> dests{&*dir};
        if (two) dests.push_back(&mem);
        mirror::Options opts;
        opts.KeepForever = true;
        auto out = mirror::SyncAll(src, dests, {}, opts);
        ASSERT_FALSE(out.sourceError);
        ASSERT_TRUE(out.results[0]);
        const mirror::Tally& t = *out.results[0];
        ASSERT_EQ(t.Errors.size(), raw.items.size());

        int deferred = 0;
        for (const auto& e : t.Errors) {
            if (yandexSilent(e)) ++deferred;
            if (e.message().starts_with("disk/u/short: ")) {
                EXPECT_FALSE(yandexSilent(e)) << e.message();
            }
        }
        EXPECT_EQ(deferred, wantDeferred);

        // The window's report: deferred apart, every other error as it reads.
        ui u{"k", home.dir.string()};
        auto a = testing::addAccountTo(u);
        uiSink s(u, testing::newJobOf(u, *a));
        s.Stage("Диск", "файлов", "папка");
        s.Finish({{"папка", t}}, std::nullopt, false, 1s);
        sw::MutexLock lock(u.mu);
        const part& p = testing::currentJob(u, *a).Parts.back();
        EXPECT_EQ(p.Deferred, fmt::format("Яндекс сейчас не отдаёт {} файлов. Это сбой на стороне Яндекса: программа "
                                          "возьмёт их при следующем запуске.",
                                          wantDeferred));
        for (const auto& want : wantErrors) {
            EXPECT_NE(std::find(p.Errors.begin(), p.Errors.end(), want), p.Errors.end()) << want;
        }
        // Ordinary open failures, ordinary read failures and the short body.
        EXPECT_EQ(p.Errors.size(), 2 * wantErrors.size() + 1);
    }
}

TEST(YandexSilent, StoppedObjectsAreCountedAsStoppedNotDeferred) {
    Home home;
    FailingSource raw;
    raw.items["a"] = {};
    raw.items["b"] = {};
    prefixed named(raw, "mail/u/", "");
    stoppable src(named, [] { return true; });
    auto dir = localfs::New(home.dir.string());
    ASSERT_TRUE(dir) << dir.error().message();
    std::vector<mirror::Dest*> dests{&*dir};
    auto out = mirror::SyncAll(src, dests, {}, mirror::Options{.KeepForever = true});
    ASSERT_TRUE(out.results[0]);
    ASSERT_EQ(out.results[0]->Errors.size(), 2u);
    for (const auto& e : out.results[0]->Errors) {
        EXPECT_TRUE(e.is(errStopped())) << e.message();
        EXPECT_FALSE(yandexSilent(e));
    }
}

}  // namespace
}  // namespace sw::app

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "fakes.h"
#include "mirror/lane.h"
#include "mirror/sync.h"

namespace sw::mirror {
namespace {

using namespace fakes;

const Time T0 = Time::fromUnix(1'700'000'000);
const size_t big = 3 * copyChunkSize + 1000;  // several chunks, the last one short

// The source's listing of one key; copyOne takes its entry.
Listing listed(MemSource& s, const std::string& key) {
    const Item& it = s.items.at(key);
    return {Object{key, it.listedSize.value_or(static_cast<int64_t>(it.data.size())), "", it.mtime}};
}

std::vector<std::string> messages(const std::vector<std::optional<Error>>& errs) {
    std::vector<std::string> out;
    for (const auto& e : errs) out.push_back(e ? e->message() : "");
    return out;
}

class MirrorCopyOne : public testing::Test {
protected:
    void TearDown() override {
        EXPECT_EQ(src.closes.load(), src.opens.load() - openFailures) << "every opened stream is closed";
        EXPECT_EQ(src.doubleCloses.load(), 0);
    }
    MemSource src;
    int openFailures = 0;
};

TEST_F(MirrorCopyOne, OneDestinationGetsTheSourceStreamItself) {
    src.items["k"] = Item{.data = pattern(big), .mtime = T0};
    MemDest d;
    Dest* ds[] = {&d};
    auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
    EXPECT_EQ(messages(errs), std::vector<std::string>{""});
    EXPECT_EQ(d.stored.at("k").data, src.items["k"].data);
    EXPECT_EQ(d.stored.at("k").contentType, "message/rfc822");
    EXPECT_EQ(d.piped, std::vector<bool>{false}) << "no pipe for a single destination";
}

TEST_F(MirrorCopyOne, SeveralDestinationsAllGetTheWholeObjectFromOneRead) {
    src.items["k"] = Item{.data = pattern(big), .mtime = T0};
    MemDest fast("быстрая"), slow("медленная"), third("третья");
    slow.how = Put::Slow;
    Dest* ds[] = {&slow, &fast, &third};
    auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
    EXPECT_EQ(messages(errs), (std::vector<std::string>{"", "", ""}));
    for (MemDest* d : {&fast, &slow, &third}) EXPECT_EQ(d->stored.at("k").data, src.items["k"].data);
    // The first destination reads on the worker's own thread; only the others need a pipe.
    EXPECT_EQ(slow.piped, std::vector<bool>{false});
    EXPECT_EQ(fast.piped, std::vector<bool>{true});
    EXPECT_EQ(third.piped, std::vector<bool>{true});
    EXPECT_EQ(src.opensOf("k"), 1);
}

TEST_F(MirrorCopyOne, DestinationThatStopsEarlyHoldsUpNobody) {
    // The object is larger than a lane's buffer, so a write waiting on a quitter in a lane, or a
    // quitter first holding up the read, would hang the copy.
    for (bool quitterFirst : {true, false}) {
        for (Put quit : {Put::FailAtFirstByte, Put::ReturnWithoutReading}) {
            src.items["k"] = Item{.data = pattern(big), .mtime = T0};
            MemDest quitter("сдалась"), full("целая");
            quitter.how = quit;
            Dest* first[] = {&quitter, &full};
            Dest* second[] = {&full, &quitter};
            auto errs = copyOne(src, quitterFirst ? first : second, false, listed(src, "k")[0]);
            const auto& quitErr = errs[quitterFirst ? 0 : 1];
            EXPECT_EQ(quitErr.has_value(), quit == Put::FailAtFirstByte);
            if (quitErr) {
                EXPECT_EQ(quitErr->message(), "сдалась: отказ на первом байте");
            }
            EXPECT_FALSE(errs[quitterFirst ? 1 : 0].has_value());
            EXPECT_EQ(full.stored.at("k").data, src.items["k"].data);
        }
    }
}

TEST_F(MirrorCopyOne, SlowDestinationHoldsBackTheReadNotMemory) {
    // Read but not yet taken by the slow destination: at most its lane's buffer and the chunk
    // being handed over (the fast destination reads 64 KiB at a time).
    const int64_t bound = static_cast<int64_t>(laneBufferSize) + 65536;
    const size_t size = 8 * laneBufferSize;
    for (bool slowFirst : {false, true}) {
        src.items["k"] = Item{.data = pattern(size), .mtime = T0};
        src.bytesRead = 0;
        MemDest fast("быстрая"), slow("медленная");
        slow.how = Put::Slow;
        int64_t maxHeld = 0;
        slow.afterRead = [&](int64_t taken) {
            if (!slowFirst && taken <= 4096) {
                // Before its first piece goes, the slow destination lets the reader fill the
                // lane, so the bound is tested with a full buffer.
                auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
                while (src.bytesRead.load() < static_cast<int64_t>(laneBufferSize) &&
                       std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
            }
            maxHeld = std::max(maxHeld, src.bytesRead.load() - taken);
        };
        Dest* slowOne[] = {&slow, &fast};
        Dest* slowTwo[] = {&fast, &slow};
        auto errs = copyOne(src, slowFirst ? slowOne : slowTwo, false, listed(src, "k")[0]);
        EXPECT_EQ(messages(errs), (std::vector<std::string>{"", ""}));
        EXPECT_EQ(slow.stored.at("k").data, src.items["k"].data);
        EXPECT_EQ(fast.stored.at("k").data, src.items["k"].data);
        EXPECT_LE(maxHeld, bound) << (slowFirst ? "slow first" : "slow in a lane");
        if (!slowFirst) {
            EXPECT_GE(maxHeld, static_cast<int64_t>(laneBufferSize) - 4096) << "the lane buffered";
        }
    }
}

TEST_F(MirrorCopyOne, ReadingStopsWhenEveryDestinationHasGivenUp) {
    src.items["k"] = Item{.data = pattern(20 * copyChunkSize), .mtime = T0};
    MemDest a("первая"), b("вторая");
    a.how = Put::FailAtFirstByte;
    b.how = Put::FailAtFirstByte;
    Dest* ds[] = {&a, &b};
    auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
    EXPECT_EQ(messages(errs),
              (std::vector<std::string>{"первая: отказ на первом байте", "вторая: отказ на первом байте"}));
    // The first destination's one byte, then at most two chunks read on for the second: one the
    // lane takes, and one read before the lane's destination has given up.
    EXPECT_LE(src.bytesRead.load(), static_cast<int64_t>(2 * copyChunkSize + 1));
}

TEST_F(MirrorCopyOne, SourceBreakingHalfWay) {
    const Error stop = Error::fixed("копирование остановлено");
    src.items["k"] = Item{.data = pattern(big), .mtime = T0, .breakAt = big / 2, .breakErr = stop};

    {  // one destination: its own account of the failure
        MemDest d;
        Dest* ds[] = {&d};
        auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
        ASSERT_TRUE(errs[0]);
        EXPECT_EQ(errs[0]->message(), "папка: k: копирование остановлено");
        EXPECT_TRUE(d.stored.empty());
    }
    {  // several: the engine's message for all of them, the break still recognisable
        MemDest a("первая"), b("вторая");
        Dest* ds[] = {&a, &b};
        auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
        for (const auto& e : errs) {
            ASSERT_TRUE(e);
            EXPECT_EQ(e->message(), "k: чтение из источника оборвалось: копирование остановлено");
            EXPECT_TRUE(e->is(stop));
        }
        // the break reached every pipe reader as an error, not as an early end
        EXPECT_EQ(a.readErrors, std::vector<std::string>{"копирование остановлено"});
        EXPECT_EQ(b.readErrors, std::vector<std::string>{"копирование остановлено"});
        EXPECT_TRUE(a.stored.empty());
        EXPECT_TRUE(b.stored.empty());
    }
}

TEST_F(MirrorCopyOne, SizeChangedSinceListing) {
    src.items["k"] = Item{.data = pattern(10), .listedSize = 12};
    MemDest a("первая"), b("вторая");
    Dest* ds[] = {&a, &b};
    auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
    EXPECT_EQ(messages(errs), (std::vector<std::string>{"k: размер изменился за время синхронизации (12 → 10)",
                                                        "k: размер изменился за время синхронизации (12 → 10)"}));
    EXPECT_TRUE(a.puts.empty());
    EXPECT_TRUE(b.puts.empty());

    // Where only existence counts, the opened size governs and is what PutStream checks.
    errs = copyOne(src, ds, true, listed(src, "k")[0]);
    EXPECT_EQ(messages(errs), (std::vector<std::string>{"", ""}));
    EXPECT_EQ(a.stored.at("k").data, src.items["k"].data);
}

TEST_F(MirrorCopyOne, OpenFailureGoesUnchangedToEveryDestination) {
    src.items["k"] = Item{.openErr = Error("Яндекс Диск: k: нет ответа")};
    openFailures = 1;
    MemDest a, b;
    Dest* ds[] = {&a, &b};
    auto errs = copyOne(src, ds, false, listed(src, "k")[0]);
    EXPECT_EQ(messages(errs), (std::vector<std::string>{"Яндекс Диск: k: нет ответа", "Яндекс Диск: k: нет ответа"}));
    EXPECT_TRUE(a.puts.empty());
}

// A source that sends a little and then nothing for a while has what it sent reach a lane's
// destination meanwhile: the lane gathers bytes for a moment, not until a whole piece or the end.
TEST(MirrorLane, BytesThatTrickleInReachTheDestinationBeforeTheEnd) {
    for (const size_t readSize : {size_t(4096), size_t(1) << 20}) {
        SCOPED_TRACE(readSize);
        Lane lane;
        std::atomic<size_t> taken = 0;
        ASSERT_TRUE(lane.begin([&](LaneReader& r) -> Status {
            std::vector<char> buf(readSize);
            for (;;) {
                auto n = r.read(buf);
                if (!n) return fail(n.error());
                if (*n == 0) return {};
                taken += *n;
            }
        }));
        const std::string data = pattern(1000);
        for (const size_t upTo : {size_t(10), data.size()}) {
            ASSERT_TRUE(lane.write(std::span(data).subspan(taken.load(), upTo - taken.load())));
            // The source sends on only once the destination has it; a lane that held the bytes
            // until the end would keep them for good.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (taken.load() < upTo && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            EXPECT_EQ(taken.load(), upTo);
        }
        lane.end();
        EXPECT_TRUE(lane.wait());
    }
}

}  // namespace
}  // namespace sw::mirror

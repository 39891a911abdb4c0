#include "mirror/plan.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mirror/sync.h"

namespace sw::mirror {
namespace {

using namespace std::chrono_literals;
using Keys = std::vector<std::string>;

const Time T0 = Time::fromUnix(1'700'000'000);

// n objects named prefix000, prefix001, ... of 10 bytes at T0.
std::vector<Object> objs(const std::string& prefix, int n, int from = 0) {
    std::vector<Object> out;
    for (int i = from; i < from + n; i++) out.push_back(Object{fmt::format("{}{:03}", prefix, i), 10, "", T0});
    return out;
}

Keys keysOf(const std::vector<Object>& v) {
    Keys k;
    for (const auto& o : v) k.push_back(o.Key);
    return k;
}

Keys keysOf(const std::vector<const Listing::Entry*>& v) {
    Keys k;
    for (const Listing::Entry* o : v) k.emplace_back(o->key());
    return k;
}

struct PlanCase {
    std::string name{};
    std::vector<Object> src{}, dst{};
    State state{};
    Duration deleteAfter{0};
    bool keepForever = false, existenceOnly = false;
    // expected
    Keys copy{}, mark{}, unmark{}, del{};
    int64_t pending = 0;
    std::string brake{};

    friend void PrintTo(const PlanCase& c, std::ostream* os) { *os << c.name; }
};

std::vector<PlanCase> planCases() {
    std::vector<PlanCase> cs;
    cs.push_back({.name = "BothEmpty"});

    cs.push_back({.name = "EmptySourceBrakes", .dst = objs("d", 1), .brake = "источник пуст, а в зеркале 1 объектов"});

    {  // exactly a tenth gone: 20 is not greater than 20.0
        PlanCase c{.name = "TwentyOfTwoHundredMarked", .src = objs("d", 180, 20), .dst = objs("d", 200)};
        c.mark = keysOf(objs("d", 20));
        c.pending = 20;
        cs.push_back(c);
    }
    cs.push_back({.name = "TwentyOneOfTwoHundredBrakes",
                  .src = objs("d", 179, 21),
                  .dst = objs("d", 200),
                  .brake = "из источника разом пропало 21 объектов из 200"});
    cs.push_back({.name = "TwentyOfOneNinetyNineBrakes",
                  .src = objs("d", 179, 20),
                  .dst = objs("d", 199),
                  .brake = "из источника разом пропало 20 объектов из 199"});
    {  // fewer than 20 never brakes, even when everything is gone
        PlanCase c{.name = "NineteenOfNineteenMarked", .src = objs("n", 1), .dst = objs("d", 19)};
        c.copy = {"n000"};
        c.mark = keysOf(objs("d", 19));
        c.pending = 19;
        cs.push_back(c);
    }
    {  // keys marked before do not count as gone at once; they wait
        PlanCase c{.name = "OldMarksDoNotBrake", .src = objs("d", 170, 30), .dst = objs("d", 200)};
        for (auto& o : objs("d", 15)) c.state.MissingSince[o.Key] = T0 - 1h;
        c.deleteAfter = 24h;
        c.mark = keysOf(objs("d", 15, 15));
        c.pending = 30;
        cs.push_back(c);
    }
    {  // waiting span: equal is over, one second less is not
        PlanCase c{.name = "DeleteAfterBoundary", .src = objs("s", 1), .dst = objs("d", 2)};
        c.state.MissingSince["d000"] = T0 - 24h;
        c.state.MissingSince["d001"] = T0 - 24h + 1s;
        c.deleteAfter = 24h;
        c.copy = {"s000"};
        c.del = {"d000"};
        c.pending = 1;
        cs.push_back(c);
    }
    {
        PlanCase c{.name = "DeleteAfterZeroDeletesAllMarked", .src = objs("s", 1), .dst = objs("d", 2)};
        c.state.MissingSince["d000"] = T0;
        c.state.MissingSince["d001"] = T0 - 1h;
        c.copy = {"s000"};
        c.del = {"d000", "d001"};
        cs.push_back(c);
    }
    {  // a marked object came back unchanged; another mark lost its object in the mirror
        PlanCase c{.name = "UnmarkReturnedAndVanished", .src = objs("d", 3), .dst = objs("d", 3)};
        c.state.MissingSince["d001"] = T0 - 1h;
        c.state.MissingSince["gone"] = T0 - 1h;
        c.deleteAfter = 24h;
        c.unmark = {"d001", "gone"};
        cs.push_back(c);
    }
    {
        PlanCase c{.name = "CopyDecision"};
        c.src = {{"new", 5, "", T0},
                 {"same", 5, "e1", T0},
                 {"later1ns", 5, "", T0 + 1ns},
                 {"older", 5, "", T0 - 1s},
                 {"resized", 6, "", T0 - 1s}};
        c.dst = {{"same", 5, "e2", T0}, {"later1ns", 5, "", T0}, {"older", 5, "", T0}, {"resized", 5, "", T0}};
        c.copy = {"later1ns", "new", "resized"};
        cs.push_back(c);
    }
    {
        PlanCase c{.name = "ExistenceOnly", .existenceOnly = true};
        c.src = {{"new", 5, "", T0}, {"resized", 6, "", T0 + 1h}};
        c.dst = {{"resized", 5, "", T0}};
        c.copy = {"new"};
        cs.push_back(c);
    }
    {  // the brake text of an earlier run holds; unmarks still go through
        PlanCase c{.name = "FrozenHolds", .src = objs("d", 1), .dst = objs("d", 3)};
        c.state.Frozen = "из источника разом пропало 50 объектов из 60";
        c.state.MissingSince["d000"] = T0 - 1h;
        c.state.MissingSince["d002"] = T0 - 100h;
        c.deleteAfter = 24h;
        c.unmark = {"d000"};
        c.brake = c.state.Frozen;
        cs.push_back(c);
    }
    {
        PlanCase c{.name = "KeepForeverOnlyCopies", .src = objs("s", 1), .dst = objs("d", 30), .keepForever = true};
        c.state.Frozen = "источник пуст, а в зеркале 3 объектов";
        c.state.MissingSince["d000"] = T0 - 100h;
        c.state.MissingSince["gone"] = T0;
        c.copy = {"s000"};
        cs.push_back(c);
    }
    {  // keys order as bytes: "é" (0xC3 0xA9) after every ASCII key
        PlanCase c{.name = "ByteOrder"};
        c.src = {{"é", 1, "", T0}, {"a", 1, "", T0}, {"Z", 1, "", T0}, {"\x7f", 1, "", T0}};
        c.dst = {{"ö", 1, "", T0}, {"b", 1, "", T0}, {"B", 1, "", T0}};
        c.copy = {"Z", "a", "\x7f", "é"};
        c.mark = {"B", "b", "ö"};
        c.pending = 3;
        cs.push_back(c);
    }
    {  // a key the mirror lists twice is judged once
        PlanCase c{.name = "DuplicateDestinationKey", .src = objs("s", 1)};
        c.dst = {{"x", 1, "", T0}, {"x", 1, "", T0}, {"y", 1, "", T0}, {"y", 1, "", T0}};
        c.state.MissingSince["y"] = T0 - 1h;
        c.copy = {"s000"};
        c.mark = {"x"};
        c.del = {"y"};
        c.pending = 1;
        cs.push_back(c);
    }
    return cs;
}

class MirrorPlan : public testing::TestWithParam<PlanCase> {};

TEST_P(MirrorPlan, Decides) {
    const PlanCase& c = GetParam();
    Options o;
    o.Now = T0;
    o.DeleteAfter = c.deleteAfter;
    o.KeepForever = c.keepForever;
    o.ExistenceOnly = c.existenceOnly;
    State before = c.state;
    const Listing src(c.src);
    // The destination's listing whole, and in pages of one entry (each taken apart from the
    // others, as a destination that lists page by page hands them over).
    plan whole = makePlan(src, c.dst, c.state, o);
    Planner planner(src, c.state, o);
    for (const Object& d : c.dst) planner.add(Listing{d});
    plan paged = planner.finish();
    for (const plan* p : {&whole, &paged}) {
        SCOPED_TRACE(p == &whole ? "whole" : "paged");
        EXPECT_EQ(keysOf(p->copy), c.copy);
        EXPECT_EQ(p->mark, c.mark);
        EXPECT_EQ(p->unmark, c.unmark);
        EXPECT_EQ(p->del, c.del);
        EXPECT_EQ(p->pending, c.pending);
        EXPECT_EQ(p->brake, c.brake);
        EXPECT_EQ(p->srcCount, static_cast<int64_t>(c.src.size()));
        int64_t bytes = 0;
        for (const auto& s : c.src) bytes += s.Size;
        EXPECT_EQ(p->srcBytes, bytes);
    }
    EXPECT_EQ(c.state.MissingSince, before.MissingSince);  // planning never changes the state
}

// A destination's pages in any order find their source entries: forward in strides, and back
// behind the last key found.
TEST(MirrorPlanPages, FindEveryKeyInAnyOrder) {
    Options o;
    o.Now = T0;
    std::vector<Object> all;
    for (int i = 0; i < 1000; i++) all.push_back({fmt::format("k{:04}", i), 1, "", T0});
    const Listing src(all);
    const State fresh;
    for (int stride : {1, 7, 389, -1, -13}) {
        SCOPED_TRACE(stride);
        Planner planner(src, fresh, o);
        // Every key but one in five, in the stride's order; the last page also lists keys the
        // source has not got.
        for (int n = 0, i = stride > 0 ? 0 : 999; n < 1000; n++, i = ((i + stride) % 1000 + 1000) % 1000)
            if (i % 5 != 0) planner.add(Listing{all[size_t(i)]});
        planner.add(Listing{{"a-gone", 1, "", T0}, {"z-gone", 1, "", T0}});
        plan p = planner.finish();
        ASSERT_EQ(p.copy.size(), 200u);
        for (const Listing::Entry* e : p.copy) ASSERT_EQ((e->key()[4] - '0') % 5, 0) << e->key();
        EXPECT_EQ(p.mark, (Keys{"a-gone", "z-gone"}));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MirrorPlan, testing::ValuesIn(planCases()),
                         [](const testing::TestParamInfo<PlanCase>& i) { return i.param.name; });

TEST(MirrorPlanCopy, CarriesSourceEntriesWithDuplicatesCounted) {
    Options o;
    o.Now = T0;
    const Listing src = {{"k", 3, "a", T0}, {"k", 7, "b", T0 + 1s}};
    plan p = makePlan(src, {}, State{}, o);
    ASSERT_EQ(p.copy.size(), 2u);  // the listing is taken as it is: duplicates are the source's fault
    EXPECT_EQ(p.copy[0]->etag(), "a");
    EXPECT_EQ(p.copy[1]->size(), 7);
    EXPECT_EQ(p.srcCount, 2);
    EXPECT_EQ(p.srcBytes, 10);
}

}  // namespace
}  // namespace sw::mirror

// The proof of every body read from a source: the announced size and the listed MD5, with the
// last byte held back until the proof has passed, alone and inside a run into two destinations.
#include "mirror/checked.h"

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "fakes.h"
#include "mirror/sync.h"

namespace sw::mirror {
namespace {

using namespace fakes;

const std::string body = "Письмо с вложением, 0123456789";
const std::string bodyMD5 = hexLower(md5(body));

// Reads r to its end in pieces of `piece` bytes: what it handed out, and the error it ended with.
struct Drained {
    std::string got;
    std::optional<Error> err;
};
Drained drain(Reader& r, size_t piece) {
    Drained d;
    std::vector<char> buf(piece);
    for (;;) {
        auto n = r.read(buf);
        if (!n) {
            d.err = n.error();
            return d;
        }
        if (*n == 0) return d;
        d.got.append(buf.data(), *n);
    }
}

TEST(Checked, ProvesSizeAndMD5AndNeverHandsOutAWholeBadBody) {
    const std::string k = "disk/u/a.txt";
    std::string upperQuoted = "\"" + bodyMD5 + "\"";
    for (char& ch : upperQuoted) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    struct Case {
        const char* name;
        std::string data;
        int64_t size;
        std::string md5;
        std::string err;  // empty: the body passes
    } cases[] = {
        {"size and md5 agree", body, int64_t(body.size()), bodyMD5, ""},
        {"md5 as an ETag: quoted, upper case", body, int64_t(body.size()), upperQuoted, ""},
        {"no size announced, no md5", body, -1, "", ""},
        {"an ETag that is no md5 is not checked", body, int64_t(body.size()), "5f3a-1b2c", ""},
        {"empty body", "", 0, hexLower(md5("")), ""},
        {"short", body.substr(0, 10), int64_t(body.size()), "",
         k + ": источник отдал 10 байт вместо объявленных " + std::to_string(body.size()) + " — копия не сохранена"},
        {"empty instead of one byte", "", 1, "",
         k + ": источник отдал 0 байт вместо объявленных 1 — копия не сохранена"},
        {"long", body + "!", int64_t(body.size()), "",
         k + ": источник отдал больше объявленных " + std::to_string(body.size()) + " байт — копия не сохранена"},
        {"one byte changed", std::string(body).replace(0, 1, "X"), int64_t(body.size()), bodyMD5,
         k + ": содержимое не совпало с контрольной суммой источника (MD5 " +
             hexLower(md5(std::string(body).replace(0, 1, "X"))) + " вместо " + bodyMD5 + ") — копия не сохранена"},
    };
    for (const Case& c : cases) {
        for (size_t piece : {size_t(1), size_t(2), size_t(7), size_t(65536)}) {
            SCOPED_TRACE(std::string(c.name) + ", pieces of " + std::to_string(piece));
            StringReader src(c.data);
            Checked r(src, k, c.size, c.md5);
            Drained d = drain(r, piece);
            if (c.err.empty()) {
                EXPECT_FALSE(d.err) << d.err->message();
                EXPECT_EQ(d.got, c.data);
                EXPECT_FALSE(r.mismatch());
            } else {
                ASSERT_TRUE(d.err);
                EXPECT_EQ(d.err->message(), c.err);
                ASSERT_TRUE(r.mismatch());
                EXPECT_EQ(r.mismatch()->message(), c.err);
                EXPECT_LT(d.got.size(), std::max<size_t>(c.data.size(), 1)) << "a whole body was handed out";
                char more[8];
                auto again = r.read(more);
                EXPECT_FALSE(again) << "a failed proof stays failed";
            }
        }
    }
}

// The source's own read failure comes through as it is, not as a failed proof.
TEST(Checked, SourceFailureIsNotAMismatch) {
    MemSource s;
    s.items["k"] = Item{.data = body, .breakAt = 5};
    auto opened = s.Open("k");
    ASSERT_TRUE(opened);
    Checked r(*opened->Body, "k", int64_t(body.size()), bodyMD5);
    Drained d = drain(r, 3);
    ASSERT_TRUE(d.err);
    EXPECT_EQ(d.err->message(), "обрыв");
    EXPECT_FALSE(r.mismatch());
    (void)opened->Body->close();
}

// In a run, a body that fails its proof lands in no destination and is that object's error in
// each, in the proof's words; the bucket-like destination is given the MD5 to check itself. A
// later run with good bodies copies what was refused.
TEST(Checked, ARunKeepsNoBodyThatFailedItsProof) {
    const std::string damaged = std::string(body).replace(3, 1, "#");
    MemSource src;
    auto item = [](std::string data, std::string etag, bool vouched) {
        return Item{.data = std::move(data), .etag = std::move(etag), .etagIsMD5 = vouched};
    };
    src.items["good"] = item(body, bodyMD5, true);
    src.items["damaged"] = item(damaged, bodyMD5, true);
    src.items["short"] = item(body.substr(0, 12), "", true);
    src.items["short"].listedSize = int64_t(body.size());
    src.items["short"].openSize = int64_t(body.size());
    // A source that does not vouch for its ETags: nothing to prove against.
    src.items["unvouched"] = item(damaged, bodyMD5, false);

    TimedDest folder("папка");
    CheckedDest bucket("бакет");
    std::vector<Dest*> dests{&folder, &bucket};
    Options opts;
    opts.Now = Time::fromUnix(1'700'000'000);
    auto out = SyncAll(src, dests, {}, opts);

    const std::vector<std::string> errs = {
        "damaged: содержимое не совпало с контрольной суммой источника (MD5 " + hexLower(md5(damaged)) + " вместо " +
            bodyMD5 + ") — копия не сохранена",
        "short: источник отдал 12 байт вместо объявленных " + std::to_string(body.size()) + " — копия не сохранена",
    };
    for (MemDest* d : {static_cast<MemDest*>(&folder), static_cast<MemDest*>(&bucket)}) {
        size_t i = d == &folder ? 0 : 1;
        ASSERT_TRUE(out.results[i]);
        auto got = messages(out.results[i]->Errors);
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, errs);
        EXPECT_EQ(out.results[i]->Copied, 2);
        EXPECT_FALSE(d->stored.contains("damaged"));
        EXPECT_FALSE(d->stored.contains("short"));
        EXPECT_EQ(d->stored.at("good").data, body);
        EXPECT_EQ(d->stored.at("unvouched").data, damaged);
    }
    EXPECT_EQ(bucket.givenMD5.at("good"), bodyMD5);
    EXPECT_FALSE(bucket.givenMD5.contains("unvouched")) << "no MD5 the source does not vouch for";

    src.items["damaged"].data = body;
    src.items["short"].data = body;
    for (MemDest* d : {static_cast<MemDest*>(&folder), static_cast<MemDest*>(&bucket)}) {
        for (const auto& [k, v] : d->stored) d->listing.push_back(Object{k, int64_t(v.data.size()), "", {}});
    }
    auto again = SyncAll(src, dests, {}, opts);
    for (size_t i = 0; i < 2; i++) {
        ASSERT_TRUE(again.results[i]);
        EXPECT_EQ(messages(again.results[i]->Errors), std::vector<std::string>{});
        EXPECT_EQ(again.results[i]->Copied, 2);
    }
    EXPECT_EQ(folder.stored.at("damaged").data, body);
    EXPECT_EQ(bucket.stored.at("short").data, body);
}

}  // namespace
}  // namespace sw::mirror

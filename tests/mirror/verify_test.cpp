// The check of a copy over in-memory stores: what it proves from sizes and MD5 tags, what it
// hashes, what it copies again, and what it cannot prove.
#include "mirror/verify.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "core/crypto.h"

namespace sw::mirror {
namespace {

// The source and the stores list this one time for all their objects, so no difference the check
// finds can come from the times.
const Time T0 = Time::fromUnix(1'700'000'000);

std::string md5hex(std::string_view s) { return hexLower(md5(s)); }

// A source that lists its objects with their MD5 (as the Disk does), with a wrong one, or with
// none (as mail does), and with a listed size that may differ from the bytes it hands out.
class TagSource final : public Source {
public:
    // With md5 false the object is listed with an empty tag. listedSize changes only what List
    // says; Open still gives the real bytes and their real size.
    struct Item {
        std::string data;
        bool md5 = true;
        std::optional<int64_t> listedSize{};
    };
    std::map<std::string, Item> items;
    std::optional<Error> listErr;
    std::set<std::string> opened;

    Result<Listing> List(std::string_view) override {
        if (listErr) return fail(*listErr);
        std::vector<Object> out;
        for (const auto& [k, it] : items)
            out.push_back(
                {k, it.listedSize.value_or(static_cast<int64_t>(it.data.size())), it.md5 ? md5hex(it.data) : "", T0});
        return out;
    }
    // Several workers may open objects at once, so the record of opened keys is written under the
    // lock. A key that is not in items makes at() throw.
    Result<Opened> Open(std::string_view key) override {
        std::lock_guard lock(mu_);
        opened.insert(std::string(key));
        const Item& it = items.at(std::string(key));
        return Opened{std::make_unique<StringReader>(it.data), static_cast<int64_t>(it.data.size()), ""};
    }

private:
    std::mutex mu_;
};

// A destination that either hashes its files (a folder) or lists MD5 tags (a bucket), with a
// tag of its own choosing where asked.
class Store : public Dest, public Toucher {
public:
    std::map<std::string, std::string> files;
    std::map<std::string, std::string> tags;  // listed ETag instead of the MD5
    std::optional<Error> listErr;
    std::vector<std::string> puts, deletes;
    std::map<std::string, Time> touched;

    // Sizes and sums are taken from the bytes held at the moment of the call, so a test that
    // alters files changes the listing with them. An entry in tags hides the true sum until the
    // object is written again.
    Result<Listing> List(std::string_view prefix) override {
        if (listErr) return fail(*listErr);
        std::vector<Object> out;
        for (const auto& [k, v] : files) {
            if (!k.starts_with(prefix)) continue;
            auto t = tags.find(k);
            out.push_back({k, static_cast<int64_t>(v.size()), t != tags.end() ? t->second : md5hex(v), T0});
        }
        return out;
    }
    // The body is read to its end before the lock is taken, so a slow stream does not hold up the
    // others, and a body that fails part way leaves the store as it was. Dropping the tag makes
    // the next listing show the MD5 of the new content.
    Status PutStream(std::string_view key, Reader& body, int64_t, std::string_view) override {
        auto data = readAll(body);
        if (!data) return fail(data.error());
        std::lock_guard lock(mu_);
        puts.emplace_back(key);
        files[std::string(key)] = *data;
        tags.erase(std::string(key));
        return {};
    }
    // Only recorded; the file itself stays.
    Status Delete(std::string_view key) override {
        deletes.emplace_back(key);
        return {};
    }
    Status Touch(std::string_view key, Time t) override {
        touched[std::string(key)] = t;
        return {};
    }

protected:
    std::mutex mu_;
};

// A folder: lists no tags, hashes what it holds.
class HashStore final : public Store, public Digester {
public:
    // Counts the calls of MD5, which may come from several hash workers at once.
    std::atomic<int> hashed{0};
    // Copies each entry of the store's listing with an empty tag, so a check can learn a file's
    // sum only by calling MD5.
    Result<Listing> List(std::string_view prefix) override {
        auto l = Store::List(prefix);
        if (!l) return l;
        Listing untagged;
        for (const auto& o : *l) untagged.add(o.key(), o.size(), {}, o.modified());
        return untagged;
    }
    Result<std::string> MD5(std::string_view key) override {
        hashed++;
        std::lock_guard lock(mu_);
        return md5hex(files.at(std::string(key)));
    }
};

// Sets both worker counts to 3 over whatever the caller gave. opts is a copy, so the caller's own
// options stay as they were.
CheckOutcome check(Source& src, std::vector<Dest*> ds, CheckOptions opts = {}) {
    opts.Workers = 3;
    opts.HashWorkers = 3;
    return CheckAll(src, ds, opts);
}

TEST(MirrorCheck, DiskCopiesProvenByMD5AndMendedWhereTheyDiffer) {
    TagSource src;
    for (const char* k : {"a", "b", "c", "d", "e"}) src.items[k] = {std::string("содержимое ") + k};
    HashStore folder;
    Store bucket;
    for (auto& [k, it] : src.items) folder.files[k] = bucket.files[k] = it.data;
    folder.files["b"][3] ^= 1;                    // a flipped byte, same size
    bucket.files["c"] = "другое содержимое ccc";  // replaced, different size
    bucket.files["d"][0] = 'X';                   // replaced, same size
    folder.files.erase("e");                      // never copied there
    // Held by both stores but unknown to the source: it must be neither deleted nor counted in a
    // tally.
    folder.files["stray"] = bucket.files["stray"] = "не из источника";

    auto out = check(src, {&bucket, &folder});
    ASSERT_FALSE(out.sourceError);
    const CheckTally& b = *out.results[0];
    const CheckTally& f = *out.results[1];
    // a, b and e: the damage to b and the lack of e are the folder's alone. Of the other two, c is
    // found by its size and d by its tag.
    EXPECT_EQ(b.Equal, 5 - 2);
    EXPECT_EQ(b.Mended, (std::vector<std::string>{"c", "d"}));
    EXPECT_TRUE(b.Added.empty());
    EXPECT_EQ(f.Equal, 3);
    EXPECT_EQ(f.Mended, std::vector<std::string>{"b"});
    EXPECT_EQ(f.Added, std::vector<std::string>{"e"});
    EXPECT_TRUE(b.Clean() && f.Clean());
    // These are a, b, c and d, since e is not held there and stray has no counterpart in the
    // source. The count is still 4 after b has been copied again, so a mended copy is not hashed a
    // second time.
    EXPECT_EQ(folder.hashed.load(), 4) << "the folder hashes every file it holds whose size agrees";
    // One read per object that needed mending, for both destinations at once.
    EXPECT_EQ(src.opened, (std::set<std::string>{"b", "c", "d", "e"}));
    for (auto& [k, it] : src.items) {
        EXPECT_EQ(folder.files[k], it.data) << k;
        EXPECT_EQ(bucket.files[k], it.data) << k;
    }
    EXPECT_EQ(folder.touched.at("b"), T0) << "a copy made again takes the source's time";
    EXPECT_TRUE(folder.deletes.empty() && bucket.deletes.empty());
    EXPECT_EQ(folder.files.count("stray") + bucket.files.count("stray"), 2u) << "nothing is deleted";

    // Now everything is equal and nothing is read from the source.
    src.opened.clear();
    // The folder proves its files by hashing them again and the bucket by its listed tags, so
    // neither needs the source's bytes.
    auto again = check(src, {&bucket, &folder});
    for (const auto& r : again.results) {
        EXPECT_EQ(r->Equal, 5);
        EXPECT_TRUE(r->Mended.empty() && r->Added.empty() && r->Unproven() == 0);
    }
    EXPECT_TRUE(src.opened.empty());
}

// Each object has its own reason: a tag with a part count, a tag that is no MD5, and a source
// without an MD5 where no second copy exists to compare with. The fourth has no MD5 either, but
// being one byte short settles it.
TEST(MirrorCheck, WhatCannotBeProvenIsCountedByReason) {
    TagSource src;
    src.items["multi"] = {"составной"};
    src.items["sse"] = {"зашифрованный"};
    src.items["nomd5"] = {"без MD5", false};
    src.items["nomd5-short"] = {"без MD5, зато с размером", false};
    Store bucket;
    for (auto& [k, it] : src.items) bucket.files[k] = it.data;
    bucket.tags["multi"] = md5hex("x") + "-3";
    bucket.tags["sse"] = "not-an-md5";
    bucket.files["nomd5-short"].pop_back();  // a wrong size needs no digest to be found

    auto out = check(src, {&bucket});
    const CheckTally& t = *out.results[0];
    EXPECT_EQ(t.Multipart, 1);
    EXPECT_EQ(t.NoDigest, 1);
    EXPECT_EQ(t.NoSourceMD5, 1);
    EXPECT_EQ(t.Equal, 0);
    EXPECT_EQ(t.Mended, std::vector<std::string>{"nomd5-short"});
    EXPECT_TRUE(t.Clean()) << "what cannot be proven is no failure of the check";
}

// The bucket's sum comes from its listed tag and the folder's from hashing, and the two are set
// against each other. The copies of split differ in one bit and have the same size, so the size
// does not give the damaged one away.
TEST(MirrorCheck, WithoutTheSourcesMD5TwoCopiesAreComparedWithEachOther) {
    TagSource src;
    src.items["same"] = {"одинаковые копии", false};
    src.items["split"] = {"разные копии", false};
    HashStore folder;
    Store bucket;
    for (auto& [k, it] : src.items) folder.files[k] = bucket.files[k] = it.data;
    folder.files["split"][0] ^= 1;

    auto out = check(src, {&bucket, &folder});
    for (const auto& r : out.results) {
        EXPECT_EQ(r->Agree, 1);
        // Which one is right cannot be told: both are copied again from the source.
        EXPECT_EQ(r->Mended, std::vector<std::string>{"split"});
    }
    EXPECT_EQ(folder.files["split"], src.items["split"].data);
}

TEST(MirrorCheck, MailSizesProveTheCopyAndTruncatedMessagesAreMended) {
    TagSource src;
    for (int i = 0; i < 6; i++) src.items["m" + std::to_string(i)] = {"письмо номер " + std::to_string(i), false};
    HashStore folder;
    Store bucket;
    for (auto& [k, it] : src.items) folder.files[k] = bucket.files[k] = it.data;
    folder.files["m2"].resize(5);  // truncated
    folder.files["m4"][0] ^= 1;    // same size, but the two copies disagree
    CheckOptions opts;
    // A size equal to the listed one is now enough, unless the two copies have different sums. Of
    // the 12 sizes only that of the folder's m2 is off, too few to blame the server, so BadSizes
    // is not called.
    opts.SizesProve = true;
    opts.ExistenceOnly = true;
    int badSizeCalls = 0;
    opts.BadSizes = [&](int64_t, int64_t) { badSizeCalls++; };

    auto out = check(src, {&bucket, &folder}, opts);
    EXPECT_FALSE(out.badSizes);
    EXPECT_EQ(badSizeCalls, 0);
    // m2 counts as equal here because its size in the bucket agrees; only the folder's copy was
    // cut. m4 is mended in both, as the sums do not tell which copy is the damaged one.
    EXPECT_EQ(out.results[0]->Equal, 5);
    EXPECT_EQ(out.results[0]->Mended, std::vector<std::string>{"m4"});
    EXPECT_EQ(out.results[1]->Equal, 4);
    EXPECT_EQ(out.results[1]->Mended, (std::vector<std::string>{"m2", "m4"}));
    for (auto& [k, it] : src.items) EXPECT_EQ(folder.files[k], it.data) << k;
}

TEST(MirrorCheck, ServerWhoseListedSizesAreWrongIsToldOnceAndCopiesAreComparedInstead) {
    // Every listed size is 2 bytes short of the body the server hands out.
    TagSource src;
    for (int i = 0; i < 5; i++) {
        std::string body = "письмо " + std::to_string(i) + "\r\n";
        // m0, for instance, has 16 bytes and is listed with 14.
        src.items["m" + std::to_string(i)] = {body, false, static_cast<int64_t>(body.size()) - 2};
    }
    HashStore folder;
    Store bucket;
    for (auto& [k, it] : src.items) folder.files[k] = bucket.files[k] = it.data;
    folder.files["m1"][0] ^= 1;  // the two copies disagree
    bucket.files.erase("m3");    // only one copy: nothing to compare it with
    CheckOptions opts;
    opts.SizesProve = true;
    opts.ExistenceOnly = true;
    std::vector<std::pair<int64_t, int64_t>> told;
    opts.BadSizes = [&](int64_t differ, int64_t compared) { told.emplace_back(differ, compared); };

    auto out = check(src, {&bucket, &folder}, opts);
    EXPECT_TRUE(out.badSizes);
    // One call for the whole check and not one for each destination. The folder has 5 copies and
    // the bucket 4, and all 9 differ from the listing in the same direction.
    EXPECT_EQ(told, (std::vector<std::pair<int64_t, int64_t>>{{9, 9}}));
    const CheckTally& b = *out.results[0];
    const CheckTally& f = *out.results[1];
    // m0, m2 and m4: their sizes disagree with the listing, but the two copies have the same sum.
    EXPECT_EQ(b.Agree, 3);
    EXPECT_EQ(b.Mended, std::vector<std::string>{"m1"});
    EXPECT_EQ(b.Added, std::vector<std::string>{"m3"});
    EXPECT_EQ(f.Agree, 3);
    EXPECT_EQ(f.BadSizes, 1) << "m3 has no second copy to prove it";
    EXPECT_EQ(f.Mended, std::vector<std::string>{"m1"});
    EXPECT_EQ(folder.files["m1"], src.items["m1"].data);
    EXPECT_EQ(bucket.files["m3"], src.items["m3"].data);
}

// In none of these cases may the check conclude that the server lists wrong sizes: too few of the
// copies differ, they differ in opposite directions, or there are too few copies to judge by.
TEST(MirrorCheck, FewDifferingMessagesAreDamageNotAWrongServer) {
    // One truncated copy of three, or copies off in both directions, are mended one by one.
    struct Case {
        std::string name;
        std::vector<int> change;  // bytes added to (or, negative, cut from) each stored copy
        size_t mended;
    };
    const Case cases[] = {
        {"one of three", {-3, 0, 0}, 1},
        {"all, in both directions", {-1, 2, -1, 2}, 4},
        {"two of two (too few to judge the server)", {-1, -1}, 2},
    };
    for (const Case& c : cases) {
        TagSource src;
        Store bucket;
        for (size_t i = 0; i < c.change.size(); i++) {
            std::string k = "m" + std::to_string(i), body = "письмо " + std::to_string(i);
            src.items[k] = {body, false};
            std::string stored = body;
            // A body here has 14 bytes: a change of -3 leaves 11, and a change of 2 makes 16 by
            // adding two exclamation marks. After a cut the append adds nothing.
            if (c.change[i] < 0) stored.resize(stored.size() - static_cast<size_t>(-c.change[i]));
            stored.append(static_cast<size_t>(std::max(c.change[i], 0)), '!');
            bucket.files[k] = stored;
        }
        CheckOptions opts;
        opts.SizesProve = true;
        auto out = check(src, {&bucket}, opts);
        EXPECT_FALSE(out.badSizes) << c.name;
        EXPECT_EQ(out.results[0]->Mended.size(), c.mended) << c.name;
    }
}

TEST(MirrorCheck, DryRunFindsButCopiesNothing) {
    TagSource src;
    src.items["bad"] = {"испорченный"};
    src.items["gone"] = {"пропавший"};
    src.items["new"] = {"новый"};
    Store bucket;
    // One byte longer than at the source, so the sizes give it away without a read. The tally then
    // names what would be mended and added, though nothing is written.
    bucket.files["bad"] = "испорченный!";
    CheckOptions opts;
    opts.DryRun = true;
    bool mending = false;
    opts.Mending = [&](int64_t, int64_t) { mending = true; };
    auto out = check(src, {&bucket}, opts);
    EXPECT_EQ(out.results[0]->Mended, std::vector<std::string>{"bad"});
    EXPECT_EQ(out.results[0]->Added, (std::vector<std::string>{"gone", "new"}));
    EXPECT_TRUE(bucket.puts.empty());
    EXPECT_TRUE(src.opened.empty());
    EXPECT_FALSE(mending);
}

TEST(MirrorCheck, ListingFailuresAndAStopLeaveTheRestChecked) {
    TagSource src;
    src.items["a"] = {"а"};
    src.items["b"] = {"б"};
    HashStore folder;
    Store bucket;
    for (auto& [k, it] : src.items) folder.files[k] = bucket.files[k] = it.data;
    bucket.listErr = Error("бакет: список: 500");
    auto out = check(src, {&bucket, &folder});
    // A destination that cannot be listed has an error and no result, while the folder beside it
    // is still checked and hashes its 2 files.
    EXPECT_FALSE(out.results[0]);
    EXPECT_EQ(out.errors[0]->message(), "список зеркала: бакет: список: 500");
    EXPECT_EQ(out.results[1]->Equal, 2);

    src.listErr = Error("нет связи");
    out = check(src, {&folder});
    EXPECT_EQ(out.sourceError->message(), "список источника: нет связи");

    src.listErr.reset();
    CheckOptions opts;
    // True from the start, so both objects end up unchecked, which keeps the tally from being
    // clean. The hash counter runs on through all the checks here, and its 2 are those of the
    // first.
    opts.Stop = [] { return true; };
    out = check(src, {&folder}, opts);
    EXPECT_EQ(out.results[0]->Unchecked, 2);
    EXPECT_FALSE(out.results[0]->Clean());
    EXPECT_EQ(folder.hashed.load(), 2) << "nothing is hashed once stopped";
}

// An MD5 tag is 32 hex digits in either case, so 31 digits or a g are refused. A multipart tag
// adds a dash and a number; a dash with nothing after it is not enough.
TEST(MirrorCheck, TagForms) {
    EXPECT_TRUE(isMD5("0123456789abcdef0123456789ABCDEF"));
    EXPECT_FALSE(isMD5("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(isMD5("0123456789abcdef0123456789abcdeg"));
    EXPECT_TRUE(isMultipartTag("0123456789abcdef0123456789abcdef-12"));
    EXPECT_FALSE(isMultipartTag("0123456789abcdef0123456789abcdef-"));
    EXPECT_FALSE(isMultipartTag("0123456789abcdef0123456789abcdef"));
}

}  // namespace
}  // namespace sw::mirror

// Reading WebDAV replies without any network: escaping, dates, multistatus and what one
// directory listing yields.
#include <gtest/gtest.h>

#include "yadisk/webdav.h"

namespace sw::yadisk::webdav {
namespace {

// The input is a plain path, so a percent sign is always data: "/100%25.txt" becomes
// "/100%2525.txt". Slashes pass through even when doubled, a plus stays as it is, and letters
// outside ASCII are escaped byte by byte, so the four letters of "Фото" give eight escapes.
TEST(WebdavEncodePath, EscapesEachPieceAndKeepsSlashes) {
    struct Case {
        std::string in, want;
    } cases[] = {
        {"/", "/"},
        {"", ""},
        {"//x//", "//x//"},
        {"/a b/c%d/", "/a%20b/c%25d/"},
        {"/Фото/", "/%D0%A4%D0%BE%D1%82%D0%BE/"},
        {"/a+b/#x?y", "/a+b/%23x%3Fy"},
        {"/100%25.txt", "/100%2525.txt"},
    };
    for (auto& c : cases) EXPECT_EQ(encodePath(c.in), c.want) << c.in;
}

TEST(WebdavHTTPDate, ParsesTheThreeFormsAndNothingElse) {
    // One moment written in all three forms, so each must give the same number.
    const Time nov6 = Time::fromUnix(784111777);
    // Two-digit years turn at 70: "70" is 1970 and "68" is 2068. The weekday is not held against
    // the date, since 31 December 2068 is a Monday and passes as Sunday. The date itself is
    // checked: 29 February needs a leap year, and hour 24 or minute 60 is refused.
    struct Case {
        std::string in;
        Time want;
    } cases[] = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", nov6},
        {"Sunday, 06-Nov-94 08:49:37 GMT", nov6},
        {"Sun Nov  6 08:49:37 1994", nov6},
        {"Wed Nov 16 08:49:37 1994", Time::fromUnix(784111777 + 10 * 86400)},
        {"Thursday, 01-Jan-70 00:00:00 GMT", Time::fromUnix(0)},
        {"Sunday, 31-Dec-68 23:59:59 GMT", Time::fromUnix(3124223999)},
        {"Mon, 29 Feb 2016 12:00:00 GMT", Time::fromUnix(1456747200)},
        // Anything else is "no time", never an error.
        {"", Time()},
        {"yesterday", Time()},
        {"2026-12-15T05:00:00Z", Time()},
        {"Sun, 06 Nov 1994 08:49:37 +0000", Time()},
        {"Sun, 06 Nov 1994 08:49:37 GMT junk", Time()},
        {"Sun, 6 Nov 1994 08:49:37 GMT", Time()},
        {"Tue, 29 Feb 2022 12:00:00 GMT", Time()},
        {"Sun, 06 Nov 1994 24:00:00 GMT", Time()},
        {"Sun, 06 Nov 1994 08:60:00 GMT", Time()},
        {"Sun, 06 Foo 1994 08:49:37 GMT", Time()},
        {"Fri, 31 Dec 9999 23:59:59 GMT", Time()},
        {"Mon, 01 Jan 0001 00:00:00 GMT", Time()},
    };
    for (auto& c : cases) EXPECT_EQ(parseHTTPDate(c.in), c.want) << c.in;
}

// Tags are matched without their prefix or namespace. Values lose the white space around them, a
// property block without a status counts as found, and one marked 404 is ignored even where it
// says collection.
TEST(WebdavMultistatus, MatchesLocalNamesAndReadsOnlySuccessfulProperties) {
    struct Case {
        std::string name, xml;
        // In order: href, size, date, tag and whether it is a folder. Date and tag stay as sent,
        // quotes included, because interpret is what turns them into a time and a bare tag. What
        // the reply leaves out is 0, empty or false.
        Entry want;
    } cases[] = {
        {"default namespace",
         R"(<?xml version="1.0"?><multistatus xmlns="DAV:"><response><href>/a</href><propstat><prop>)"
         R"(<getcontentlength>12</getcontentlength><getlastmodified>Sun, 06 Nov 1994 08:49:37 GMT</getlastmodified>)"
         R"(<getetag>"e"</getetag><resourcetype/></prop><status>HTTP/1.1 200 OK</status></propstat></response></multistatus>)",
         {"/a", 12, "Sun, 06 Nov 1994 08:49:37 GMT", "\"e\"", false}},
        {"other prefix, no status, spaces around values",
         "<lp1:multistatus xmlns:lp1=\"DAV:\"><lp1:response><lp1:href>\n /b/ \n</lp1:href><lp1:propstat><lp1:prop>"
         "<lp1:getcontentlength> 7 </lp1:getcontentlength><lp1:resourcetype><lp1:collection/></lp1:resourcetype>"
         "</lp1:prop></lp1:propstat></lp1:response></lp1:multistatus>",
         {"/b/", 7, "", "", true}},
        {"a namespace that is not DAV: is still matched by local name",
         R"(<x:multistatus xmlns:x="urn:other"><x:response><x:href>/c</x:href></x:response></x:multistatus>)",
         {"/c", 0, "", "", false}},
        {"the not-found block before the found one does not count",
         R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/d</D:href>)"
         R"(<D:propstat><D:prop><D:getcontentlength/><D:getetag/><D:resourcetype><D:collection/></D:resourcetype></D:prop>)"
         R"(<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>)"
         R"(<D:propstat><D:prop><D:getcontentlength>42</D:getcontentlength><D:getetag>W/"w"</D:getetag></D:prop>)"
         R"(<D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response></D:multistatus>)",
         {"/d", 42, "", "W/\"w\"", false}},
        {"empty length is 0",
         R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/e</D:href><D:propstat><D:prop><D:getcontentlength/>)"
         R"(</D:prop></D:propstat></D:response></D:multistatus>)",
         {"/e", 0, "", "", false}},
    };
    for (auto& c : cases) {
        auto got = parseMultistatus(c.xml);
        ASSERT_TRUE(got) << c.name << ": " << got.error().message();
        // Fatal, because the next line takes the first entry.
        ASSERT_EQ(got->size(), 1u) << c.name;
        const Entry& e = (*got)[0];
        EXPECT_EQ(e.href, c.want.href) << c.name;
        EXPECT_EQ(e.size, c.want.size) << c.name;
        EXPECT_EQ(e.lastModified, c.want.lastModified) << c.name;
        EXPECT_EQ(e.etag, c.want.etag) << c.name;
        EXPECT_EQ(e.collection, c.want.collection) << c.name;
    }
}

// One bad length spoils the whole reply: "12kb" and "-5" are errors, while an empty length above
// is simply 0. Well-formed XML with another root element is refused as well.
TEST(WebdavMultistatus, RefusesWhatDoesNotDecode) {
    for (std::string xml : {
             std::string("not xml at all"),
             std::string(R"(<D:multistatus xmlns:D="DAV:"><D:response>)"),
             std::string(R"(<D:error xmlns:D="DAV:"/>)"),
             std::string(
                 R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href><D:propstat><D:prop>)"
                 R"(<D:getcontentlength>12kb</D:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>)"),
             std::string(
                 R"(<D:multistatus xmlns:D="DAV:"><D:response><D:href>/a</D:href><D:propstat><D:prop>)"
                 R"(<D:getcontentlength>-5</D:getcontentlength></D:prop></D:propstat></D:response></D:multistatus>)"),
         }) {
        auto got = parseMultistatus(xml);
        EXPECT_FALSE(got) << xml;
        // The check above does not stop the test, and error() may be asked only when there is no
        // value.
        if (!got) {
            EXPECT_FALSE(got.error().message().empty());
        }
    }
}

// An entry in the form parseMultistatus gives, with the tag still in quotes and the date still
// text. The size is always 5.
Entry file(std::string href, std::string etag = "\"t\"", std::string date = "Sun, 06 Nov 1994 08:49:37 GMT") {
    return Entry{std::move(href), 5, std::move(date), std::move(etag), false};
}
// The last field alone marks a folder; it decides whether interpret puts the entry among dirs or
// files.
Entry dir(std::string href) { return Entry{std::move(href), 0, "", "", true}; }

// The asked folder is given to interpret unescaped and with slashes at both ends. An href is
// matched to it after losing its scheme and host, being unescaped and having its closing slash
// disregarded. A form that slipped through would come back as a subfolder of itself and be listed
// again.
TEST(WebdavListing, SkipsTheDirectoryItselfInEveryForm) {
    const std::string foto = "%D0%A4%D0%BE%D1%82%D0%BE";
    for (std::string self : {"/" + foto + "/", "/" + foto, "https://webdav.yandex.ru/" + foto + "/",
                             "https://webdav.yandex.ru/" + foto, std::string("/Фото/")}) {
        auto l = interpret("/Фото/", {dir(self), file("/" + foto + "/a")});
        EXPECT_TRUE(l.dirs.empty()) << self;
        ASSERT_EQ(l.files.size(), 1u) << self;
        // Keys have no leading slash, though the folder's path has one.
        EXPECT_EQ(l.files[0].Key, "Фото/a");
    }
    // For the root an address with no path at all must count as "/". The host plays no part, so a
    // loopback address with a port is taken just the same.
    for (std::string self : {"/", "https://webdav.yandex.ru/", "https://webdav.yandex.ru", "http://127.0.0.1:8080/"}) {
        auto l = interpret("/", {dir(self), file("/a")});
        EXPECT_TRUE(l.dirs.empty()) << self;
        ASSERT_EQ(l.files.size(), 1u) << self;
    }
}

// Escaped and plain hrefs, with and without a host, are mixed in one reply, and all must end up
// under the same folder. Files keep the order in which they were sent, which the checks by index
// depend on.
TEST(WebdavListing, TurnsEntriesIntoKeysTagsTimesAndSubdirectories) {
    auto l = interpret("/Фото/", {
                                     file("/%D0%A4%D0%BE%D1%82%D0%BE/a%20b%2Bc%23.jpg", "\"abc\""),
                                     file("https://webdav.yandex.ru/%D0%A4%D0%BE%D1%82%D0%BE/weak.jpg", "W/\"xyz\""),
                                     file("/Фото/bare", "noquotes"),
                                     file("/Фото/broken%zzescape%", "\"\"\"many\"\""),
                                     file("/Фото/a+b", "\"t\"", "not a date"),
                                     dir("/%D0%A4%D0%BE%D1%82%D0%BE/2026"),
                                     dir("http://h:1/%D0%A4%D0%BE%D1%82%D0%BE/x%20y/"),
                                     file("/Фото/100%2525.txt"),
                                 });
    ASSERT_EQ(l.files.size(), 6u);
    EXPECT_EQ(l.files[0].Key, "Фото/a b+c#.jpg");
    EXPECT_EQ(l.files[0].ETag, "abc");
    EXPECT_EQ(l.files[0].Size, 5);
    EXPECT_EQ(l.files[0].LastModified, Time::fromUnix(784111777));
    EXPECT_EQ(l.files[1].Key, "Фото/weak.jpg");
    // Quotes go from both ends only, however many there are: this tag starts with W and keeps its
    // inner quote, while the one wrapped in several comes out as many.
    EXPECT_EQ(l.files[1].ETag, "W/\"xyz");
    EXPECT_EQ(l.files[2].ETag, "noquotes");
    EXPECT_EQ(l.files[3].Key, "Фото/broken%zzescape%");  // kept in its escaped form
    EXPECT_EQ(l.files[3].ETag, "many");
    EXPECT_EQ(l.files[4].Key, "Фото/a+b");  // a plus is not a space in a path
    // An unreadable date leaves the time at zero and the file in the list.
    EXPECT_TRUE(l.files[4].LastModified.isZero());
    EXPECT_EQ(l.files[5].Key, "Фото/100%25.txt");  // unescaped once only
    // Folders come back unescaped, with a leading slash and a closing one added where the server
    // left it out. That is the form interpret takes as its first argument.
    EXPECT_EQ(l.dirs, (std::vector<std::string>{"/Фото/2026/", "/Фото/x y/"}));
}

}  // namespace
}  // namespace sw::yadisk::webdav

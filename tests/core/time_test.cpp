/*
 * Checks the conversions between time values and text: durations to short text, RFC 3339 both
 * ways, and the IMAP and HTTP date forms one way. The parsers give three kinds of answer, which
 * the tests keep apart: a time, no value for text that is malformed, and the zero Time for a valid
 * date outside the range a Time can hold. Parsed server dates are compared through formatRFC3339,
 * so the tests of that function underpin those of the date forms.
 */
#include "core/time.h"

#include <gtest/gtest.h>

namespace sw {
namespace {

using namespace std::chrono_literals;

// Below a second the largest fitting unit is used; from a second up, hours, minutes and seconds,
// with the smaller units kept even when zero, as in "2h0m0s". Duration::min() is the edge case:
// its magnitude, 2^63 ns, doesn't fit in a signed 64-bit count, so simply negating it would
// overflow.
TEST(Time, FormatsDurationsAsShortText) {
    struct Case {
        Duration d;
        const char* want;
    } cases[] = {
        {0s, "0s"},
        {8s, "8s"},
        {90s, "1m30s"},
        {2h, "2h0m0s"},
        {1500ms, "1.5s"},
        {250ms, "250ms"},
        {1us, "1µs"},
        {999ns, "999ns"},
        {-3s, "-3s"},
        {61min, "1h1m0s"},
        {3723s + 500ms, "1h2m3.5s"},
        {Duration::min(), "-2562047h47m16.854775808s"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want);
}

TEST(Time, FormatsRFC3339) {
    EXPECT_EQ(formatRFC3339(Time{}), "0001-01-01T00:00:00Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(0)), "1970-01-01T00:00:00Z");
    // Trailing zeros of the fraction are dropped, so 500000000 ns prints as ".5", while 1 ns needs
    // all nine digits.
    EXPECT_EQ(formatRFC3339(Time::fromUnix(1700000000, 500000000)), "2023-11-14T22:13:20.5Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(1700000000, 1)), "2023-11-14T22:13:20.000000001Z");
    EXPECT_EQ(formatRFC3339(Time::fromUnix(-1)), "1969-12-31T23:59:59Z");
}

TEST(Time, ParsesRFC3339) {
    EXPECT_EQ(parseRFC3339("0001-01-01T00:00:00Z"), Time{});
    EXPECT_EQ(parseRFC3339("2023-11-14T22:13:20.5Z"), Time::fromUnix(1700000000, 500000000));
    // The offset is subtracted to reach UTC: 01:13:20 less three hours is 22:13:20 on the day
    // before.
    EXPECT_EQ(parseRFC3339("2023-11-15T01:13:20+03:00"), Time::fromUnix(1700000000));
    // The fields are checked before the range: month 13 in year 9999 is refused as malformed,
    // although a valid date in that year gives the zero Time.
    for (const char* bad : {"", "2023-11-14", "2023-11-14T22:13:20", "2023-13-01T00:00:00Z", "2023-11-14T22:13:20.Z",
                            "2023-11-14T22:13:20Zjunk", "9999-13-01T00:00:00Z"})
        EXPECT_FALSE(parseRFC3339(bad).has_value()) << bad;
    // Dates a server may write but no time here can hold: none, never wrapped round.
    for (const char* far : {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59+00:00", "0001-01-01T00:00:00+00:00",
                            "1601-01-01T00:00:00Z", "2262-04-12T00:00:00Z", "1677-09-21T00:00:00Z"})
        EXPECT_EQ(parseRFC3339(far), Time{}) << far;
    // The last and first whole seconds that fit are kept as they are.
    EXPECT_EQ(formatRFC3339(parseRFC3339("2262-04-11T23:47:15Z").value()), "2262-04-11T23:47:15Z");
    EXPECT_EQ(formatRFC3339(parseRFC3339("1677-09-21T00:12:45Z").value()), "1677-09-21T00:12:45Z");
}

// The date forms servers write, read through the same calendar: where each allows a leap
// second, which way an offset goes and which texts are no date at all.
TEST(Time, ParsesServerDateForms) {
    enum Form { imap, http };
    struct Case {
        Form form;
        const char* text;
        const char* want;  // RFC 3339 in UTC; empty when the text is refused
    } cases[] = {
        {imap, "17-Jul-1996 02:44:25 -0700", "1996-07-17T09:44:25Z"},
        {imap, " 7-Jul-1996 02:44:25 +0130", "1996-07-07T01:14:25Z"},
        {imap, "31-Dec-1999 23:59:60 +0000", "2000-01-01T00:00:00Z"},
        {imap, "1-Jan-2000 00:00:00 -9959", "2000-01-05T03:59:00Z"},
        {imap, "  7-Jul-1996 02:44:25 +0000", ""},
        {imap, "017-Jul-1996 02:44:25 +0000", ""},
        {imap, "17-jul-1996 02:44:25 +0000", ""},
        {imap, "17-Jul-1996 24:00:00 +0000", ""},
        {imap, "17-Jul-1996 02:44:61 +0000", ""},
        {imap, "17-Jul-1996 02:44:25 +0060", ""},
        {imap, "17-Jul-1996 02:44:25 0000", ""},
        {imap, "17-Jul-1996 02:44:25 +0000 ", ""},
        {imap, "17-Jul-1996 2:44:25 +0000", ""},
        {http, "Sun, 06 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"},
        {http, "Sunday, 06-Nov-94 08:49:37 UTC", "1994-11-06T08:49:37Z"},
        {http, "Friday, 31-Dec-68 23:59:59 GMT", "2068-12-31T23:59:59Z"},
        {http, "Wednesday, 01-Jan-69 00:00:00 GMT", "1969-01-01T00:00:00Z"},
        {http, "Sun Nov  6 08:49:37 1994", "1994-11-06T08:49:37Z"},
        {http, "Sun Nov 6 08:49:37 1994", "1994-11-06T08:49:37Z"},
        {http, "Sat, 31 Dec 2016 23:59:60 GMT", ""},
        {http, "Sun, 06 Nov 1994 08:49:37 UTC", ""},
        {http, "Sun Nov   6 08:49:37 1994", ""},
        {http, "Sunday, 06-Nov-1994 08:49:37 GMT", ""},
        {http, "sun, 06 Nov 1994 08:49:37 GMT", ""},
        // Valid dates no time here can hold read as none.
        {imap, "31-Dec-9999 23:59:59 +0000", "0001-01-01T00:00:00Z"},
        {http, "Fri, 31 Dec 9999 23:59:59 GMT", "0001-01-01T00:00:00Z"},
        {http, "Mon, 01 Jan 1601 00:00:00 GMT", "0001-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        auto t = c.form == imap ? parseIMAPDateTime(c.text) : parseHTTPDate(c.text);
        // A refusal becomes "" while an unrepresentable date prints as year 1, so a parser that
        // mixes up the two fails here.
        EXPECT_EQ(t ? formatRFC3339(*t) : "", c.want) << c.text;
    }
}

TEST(Time, ZeroTimeIsEarliestAndDefault) {
    Time zero;
    EXPECT_TRUE(zero.isZero());
    // The zero Time sorts below times before 1970 as well, so it can't be taken for the Unix
    // epoch.
    EXPECT_LT(zero, Time::fromUnix(-100000));
    EXPECT_EQ(zero, Time{});
    EXPECT_GT(Time::fromUnix(0, 1), Time::fromUnix(0));
}

}  // namespace
}  // namespace sw

/*
 * Turns times and spans into text and reads dates back from several text forms. Each date parser
 * reads its fields strictly and passes them to fromCivil, which checks that the day and clock time
 * exist; timeFromSeconds then checks the range before anything is counted in nanoseconds. The
 * parsers built on cursor read straight through and test ok once at the end. Malformed text
 * therefore comes back empty, while a real date out of range becomes the zero time.
 */
#include "core/time.h"

#include <fmt/format.h>

#include <array>
#include <cstdio>

namespace sw {

namespace {

constexpr std::string_view zeroText = "0001-01-01T00:00:00Z";

// Fraction digits of ns (0..999999999) with trailing zeros removed; empty when ns is 0.
std::string fractionDigits(int64_t ns) {
    if (ns == 0) return {};
    // Padding to nine digits keeps the leading zeros that give the fraction its value: 50000000
    // becomes "050000000" and then "05".
    std::string s = fmt::format("{:09d}", ns);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    // The length is tested before any character is read, and out is written only on success.
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

constexpr std::array<std::string_view, 12> monthNames{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
constexpr std::array<std::string_view, 7> shortDays{"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> longDays{"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                   "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 2> signs{"+", "-"};

// A calendar date and clock time as a text wrote them, east of UTC by the offset given. Empty
// when no such day or clock time exists (maxSecond is 60 where a leap second may be written).
// A valid date outside the years a Time holds is the zero time ("none"): a server can write
// 9999 or the year 1 as a stand-in, but no file or message has such a time, and one entry that
// names it must not fail a whole listing.
std::optional<Time> fromCivil(int y, int mo, int d, int h, int mi, int sec, int maxSecond,
                              std::chrono::minutes east = {}, int64_t nanos = 0) {
    using namespace std::chrono;
    year_month_day ymd{year(y), month(unsigned(mo)), day(unsigned(d))};
    if (!ymd.ok() || h > 23 || mi > 59 || sec > maxSecond) return std::nullopt;
    // The sum stays in whole seconds, where the year 9999 still fits. East of UTC the clock is
    // ahead, so the offset is subtracted. A second of 60 simply carries over: 23:59:60 is 00:00:00
    // of the next day.
    return timeFromSeconds(sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - east, nanos).value_or(Time{});
}

// A strict left-to-right reader over one date text; the first mismatch spoils the rest.
struct cursor {
    std::string_view s;
    bool ok = true;

    void lit(std::string_view want) {
        if (ok && s.starts_with(want))
            s.remove_prefix(want.size());
        else
            ok = false;
    }
    // Exactly n digits, or (n == 0) one or two.
    int num(size_t n) {
        size_t len = 0;
        // At most max digits are taken, so num(2) on "123" reads 12 and leaves "3" for the next
        // step to refuse.
        size_t max = n ? n : 2;
        while (len < max && len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
        if (!ok || len == 0 || (n && len != n)) {
            // The 0 returned is only a placeholder that lets the caller's reading run on; ok stays
            // false, and s no longer moves.
            ok = false;
            return 0;
        }
        int v = 0;
        for (size_t i = 0; i < len; ++i) v = v * 10 + (s[i] - '0');
        s.remove_prefix(len);
        return v;
    }
    // The index of the first of names the text goes on with.
    template <size_t N>
    int word(const std::array<std::string_view, N>& names) {
        // No name in these lists is the start of another, so their order decides only the index
        // returned.
        for (size_t i = 0; ok && i < N; ++i)
            if (s.starts_with(names[i])) {
                s.remove_prefix(names[i].size());
                return int(i);
            }
        ok = false;
        return 0;
    }
    // "08:49:37"
    void clock(int& h, int& m, int& sec) {
        // All three are assigned even after a mismatch, which is why callers may pass them
        // uninitialised.
        h = num(2);
        lit(":");
        m = num(2);
        lit(":");
        sec = num(2);
    }
};

// "Sun, 06 Nov 1994 08:49:37 GMT"
std::optional<Time> rfc1123(std::string_view s) {
    cursor c{s};
    int h, m, sec;
    c.word(shortDays);
    c.lit(", ");
    int day = c.num(2);
    c.lit(" ");
    int month = c.word(monthNames) + 1;
    c.lit(" ");
    int year = c.num(4);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" GMT");
    if (!c.ok || !c.s.empty()) return std::nullopt;
    // The HTTP forms allow no leap second, so a second of 60 is refused here.
    return fromCivil(year, month, day, h, m, sec, 59);
}

// "Sunday, 06-Nov-94 08:49:37 GMT"
std::optional<Time> rfc850(std::string_view s) {
    cursor c{s};
    int h, m, sec;
    c.word(longDays);
    c.lit(", ");
    int day = c.num(2);
    c.lit("-");
    int month = c.word(monthNames) + 1;
    c.lit("-");
    int yy = c.num(2);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" ");
    if (!c.ok || (c.s != "GMT" && c.s != "UTC")) return std::nullopt;
    // Two-digit years run from 1969 to 2068: 94 is 1994, 69 is 1969 and 68 is 2068.
    return fromCivil(yy >= 69 ? 1900 + yy : 2000 + yy, month, day, h, m, sec, 59);
}

// "Sun Nov  6 08:49:37 1994"
std::optional<Time> asctime(std::string_view s) {
    cursor c{s};
    int h, m, sec;
    c.word(shortDays);
    c.lit(" ");
    int month = c.word(monthNames) + 1;
    c.lit(" ");
    // A one-digit day is padded with a second blank; taking it here lets "Nov  6" and "Nov 16"
    // both go on at the day.
    if (c.ok && c.s.starts_with(' ')) c.s.remove_prefix(1);
    int day = c.num(0);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" ");
    int year = c.num(4);
    if (!c.ok || !c.s.empty()) return std::nullopt;
    return fromCivil(year, month, day, h, m, sec, 59);
}

}  // namespace

int64_t Time::unixSeconds() const { return std::chrono::floor<std::chrono::seconds>(sys()).time_since_epoch().count(); }

int64_t Time::unixNanosPart() const {
    // Rounding down, not towards zero, keeps the part from 0 to 999999999 before 1970 too: one
    // nanosecond before 1970 is second -1 and part 999999999.
    auto secs = std::chrono::floor<std::chrono::seconds>(sys());
    return (sys() - secs).count();
}

std::string formatRFC3339(Time t) {
    // Must come first: sys() gives 1970 for the zero time, which would print as a real date.
    if (t.isZero()) return std::string(zeroText);
    using namespace std::chrono;
    auto secs = floor<seconds>(t.sys());
    auto day = floor<days>(secs);
    year_month_day ymd{day};
    hh_mm_ss hms{secs - day};
    std::string frac = fractionDigits(t.unixNanosPart());
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}{}{}Z", int(ymd.year()), unsigned(ymd.month()),
                       unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(), hms.seconds().count(),
                       frac.empty() ? "" : ".", frac);
}

std::optional<Time> parseRFC3339(std::string_view s) {
    if (s == zeroText) return Time{};
    int Y, M, D, h, m, sec;
    // Nineteen characters of date and clock plus at least one of zone make 20. That test stands
    // before the first s[4], so the fixed positions after it exist.
    if (!digits(s, 0, 4, Y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, M) || s[7] != '-' ||
        !digits(s, 8, 2, D) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
        !digits(s, 14, 2, m) || s[16] != ':' || !digits(s, 17, 2, sec))
        return std::nullopt;
    size_t pos = 19;
    int64_t nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        pos++;
        size_t start = pos;
        int64_t scale = 100000000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // The first digit counts tenths: ".25" adds 200000000 and 50000000. After nine digits
            // scale is 0, so further digits are read but add nothing.
            nanos += (s[pos] - '0') * scale;
            scale /= 10;
            pos++;
        }
        if (pos == start) return std::nullopt;
    }
    int offsetMin = 0;
    if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
        pos++;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return std::nullopt;
        // Minutes east of UTC: "+02:00" gives 120 and "-07:00" gives -420.
        offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    // Text left over after the zone makes the whole input malformed.
    if (pos != s.size()) return std::nullopt;
    return fromCivil(Y, M, D, h, m, sec, 60, std::chrono::minutes(offsetMin), nanos);
}

std::optional<Time> parseIMAPDateTime(std::string_view s) {
    cursor c{s};
    if (c.s.starts_with(' ')) c.s.remove_prefix(1);
    int h, m, sec;
    int day = c.num(0);
    c.lit("-");
    int month = c.word(monthNames) + 1;
    c.lit("-");
    int year = c.num(4);
    c.lit(" ");
    c.clock(h, m, sec);
    c.lit(" ");
    bool west = c.word(signs) == 1;
    int zh = c.num(2);
    int zm = c.num(2);
    if (!c.ok || !c.s.empty() || zm > 59) return std::nullopt;
    // "-0700" gives zh 7 and zm 0, so 420 minutes, negated for west: 02:44:25 becomes 09:44:25 in
    // UTC.
    std::chrono::minutes east(zh * 60 + zm);
    return fromCivil(year, month, day, h, m, sec, 60, west ? -east : east);
}

std::optional<Time> parseHTTPDate(std::string_view s) {
    // Each form must match the whole text. "Sunday, ..." fails in rfc1123, which takes "Sun" and
    // then finds "day" where the comma belongs. A zero time still counts as a result and ends the
    // search.
    for (auto form : {rfc1123, rfc850, asctime})
        if (auto t = form(s)) return t;
    return std::nullopt;
}

std::optional<Time> timeFromSeconds(std::chrono::sys_seconds s, int64_t nanos) {
    using namespace std::chrono;
    // One second of room at either end for the fraction.
    constexpr int64_t lo = duration_cast<seconds>(Duration::min()).count() + 1;
    constexpr int64_t hi = duration_cast<seconds>(Duration::max()).count() - 1;
    const int64_t n = s.time_since_epoch().count();
    // Tested before the conversion below, which multiplies by 1000000000 and would overflow
    // outside these bounds. hi is 9223372035, one less than the whole seconds a Duration holds.
    if (n < lo || n > hi) return std::nullopt;
    return Time(SysTime(s) + Duration(nanos));
}

std::string formatDuration(Duration d) {
    int64_t ns = d.count();
    if (ns == 0) return "0s";
    bool neg = ns < 0;
    // Magnitude as unsigned so that the smallest value does not overflow.
    uint64_t u = neg ? uint64_t(0) - uint64_t(ns) : uint64_t(ns);
    std::string out;
    auto withFraction = [](uint64_t v, uint64_t unit, int width) {
        std::string whole = fmt::format("{}", v / unit);
        uint64_t rest = v % unit;
        if (rest == 0) return whole;
        // unit must be 10 to the power of width. 1050000 ns in ms leaves a rest of 50000, padded
        // to "050000" and trimmed to "05", which gives "1.05". As rest is not 0, the trimming
        // stops before frac is empty.
        std::string frac = fmt::format("{:0{}d}", rest, width);
        while (frac.back() == '0') frac.pop_back();
        return whole + "." + frac;
    };
    if (u < 1000) {
        out = fmt::format("{}ns", u);
    } else if (u < 1000000) {
        out = withFraction(u, 1000, 3) + "µs";
    } else if (u < 1000000000) {
        out = withFraction(u, 1000000, 6) + "ms";
    } else {
        // From one second on, only the seconds carry a fraction: 90.5 s is one minute and a rest
        // of 30500000000 ns, "1m30.5s".
        uint64_t secsNs = u % 60000000000ULL;
        uint64_t totalMin = u / 60000000000ULL;
        std::string secPart = withFraction(secsNs, 1000000000ULL, 9) + "s";
        if (totalMin == 0) {
            out = secPart;
        } else if (totalMin < 60) {
            out = fmt::format("{}m{}", totalMin, secPart);
        } else {
            // Hours are the largest unit and zero fields are kept, so 25 hours read "25h0m0s".
            out = fmt::format("{}h{}m{}", totalMin / 60, totalMin % 60, secPart);
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace sw

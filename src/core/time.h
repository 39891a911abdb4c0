// Points in time and spans, with the text forms the program prints and the date forms it reads
// from servers.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sw {

using Duration = std::chrono::nanoseconds;
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// A point in time with nanosecond precision, or the zero time ("not available"), which is
// what a default-constructed Time holds. The zero time orders before every other time.
class Time {
public:
    constexpr Time() = default;
    constexpr explicit Time(SysTime t) : ns_(t.time_since_epoch().count()) {}

    static Time now() { return Time(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())); }
    static Time fromUnix(int64_t seconds, int64_t nanos = 0) {
        return Time(SysTime(std::chrono::seconds(seconds) + Duration(nanos)));
    }

    constexpr bool isZero() const { return ns_ == zero; }
    constexpr SysTime sys() const { return isZero() ? SysTime{} : SysTime(Duration(ns_)); }
    // Seconds and nanoseconds since 1970; meaningless for the zero time.
    int64_t unixSeconds() const;
    int64_t unixNanosPart() const;

    friend constexpr bool operator==(const Time& a, const Time& b) { return a.ns_ == b.ns_; }
    // The zero time's count is the least of all, so counts order times as they should.
    friend constexpr std::strong_ordering operator<=>(const Time& a, const Time& b) { return a.ns_ <=> b.ns_; }

    Time operator+(Duration d) const { return isZero() ? *this : Time(sys() + d); }
    Time operator-(Duration d) const { return isZero() ? *this : Time(sys() - d); }
    // Span between two non-zero times.
    Duration operator-(const Time& o) const { return sys() - o.sys(); }

private:
    // Nanoseconds since 1970, or this for the zero time: a count no real time has (it lies
    // 292 years before 1970), which keeps a Time at 8 bytes in every listed object.
    static constexpr int64_t zero = INT64_MIN;
    int64_t ns_ = zero;
};

// RFC 3339 in UTC, with a fraction of a second only when it is not zero (trailing zeros
// trimmed); the zero time is "0001-01-01T00:00:00Z".
std::string formatRFC3339(Time t);

// Parses RFC 3339 with any offset and an optional fraction; "0001-01-01T00:00:00Z" gives the
// zero time, and so does any date outside the years a Time holds (about 1678 to 2262). Empty on
// malformed input.
std::optional<Time> parseRFC3339(std::string_view s);

// The IMAP date-time form (INTERNALDATE), "17-Jul-1996 02:44:25 -0700"; the day may be one
// digit, with or without a leading blank. The zero time outside the years a Time holds; empty
// on malformed input.
std::optional<Time> parseIMAPDateTime(std::string_view s);

// An HTTP date in any of its three forms: "Sun, 06 Nov 1994 08:49:37 GMT",
// "Sunday, 06-Nov-94 08:49:37 GMT" (or UTC) and "Sun Nov  6 08:49:37 1994". The zero time
// outside the years a Time holds; empty on malformed input.
std::optional<Time> parseHTTPDate(std::string_view s);

// A time given in whole seconds since 1970 and a fraction, as calendar dates from servers
// give it; empty when it lies outside the years a Time holds (about 1678 to 2261), which a
// server's date can name but no file or message has.
std::optional<Time> timeFromSeconds(std::chrono::sys_seconds s, int64_t nanos = 0);

// A span as short text: "0s", "8s", "1m30s", "2h0m0s", "1.5s", "250ms", "-3s".
std::string formatDuration(Duration d);

}  // namespace sw

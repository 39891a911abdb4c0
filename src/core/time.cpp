#include "core/time.h"

#include <fmt/format.h>

#include <cstdio>

namespace sw {

namespace {

constexpr std::string_view zeroText = "0001-01-01T00:00:00Z";

// Fraction digits of ns (0..999999999) with trailing zeros removed; empty when ns is 0.
std::string fractionDigits(int64_t ns) {
    if (ns == 0) return {};
    std::string s = fmt::format("{:09d}", ns);
    while (!s.empty() && s.back() == '0') s.pop_back();
    return s;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

}  // namespace

int64_t Time::unixSeconds() const { return std::chrono::floor<std::chrono::seconds>(t_).time_since_epoch().count(); }

int64_t Time::unixNanosPart() const {
    auto secs = std::chrono::floor<std::chrono::seconds>(t_);
    return (t_ - secs).count();
}

std::string formatRFC3339(Time t) {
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
        offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return std::nullopt;
    }
    if (pos != s.size()) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{year(Y), month(unsigned(M)), day(unsigned(D))};
    if (!ymd.ok() || h > 23 || m > 59 || sec > 60) return std::nullopt;
    sys_seconds secs = sys_days(ymd) + hours(h) + minutes(m) + seconds(sec) - minutes(offsetMin);
    return timeFromSeconds(secs, nanos);
}

std::optional<Time> timeFromSeconds(std::chrono::sys_seconds s, int64_t nanos) {
    using namespace std::chrono;
    // One second of room at either end for the fraction.
    constexpr int64_t lo = duration_cast<seconds>(Duration::min()).count() + 1;
    constexpr int64_t hi = duration_cast<seconds>(Duration::max()).count() - 1;
    const int64_t n = s.time_since_epoch().count();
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
        uint64_t secsNs = u % 60000000000ULL;
        uint64_t totalMin = u / 60000000000ULL;
        std::string secPart = withFraction(secsNs, 1000000000ULL, 9) + "s";
        if (totalMin == 0) {
            out = secPart;
        } else if (totalMin < 60) {
            out = fmt::format("{}m{}", totalMin, secPart);
        } else {
            out = fmt::format("{}h{}m{}", totalMin / 60, totalMin % 60, secPart);
        }
    }
    return neg ? "-" + out : out;
}

}  // namespace sw

// Durations as whole microsecond counts, and the number and date arithmetic of the task's log and metric
// texts. No interpreter here: these are the algorithms, the bindings convert values in and out.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>

namespace morvane_protocol::utils::auto_annotation_task {

// A duration in microseconds. Wide enough for every value of the interpreter's interval type
// (±999999999 days), and for sums and differences of two of them.
using Micros = __int128;

inline constexpr std::int64_t kMicrosPerSecond = 1'000'000;
inline constexpr std::int64_t kSecondsPerDay = 86'400;
inline constexpr Micros kMicrosPerDay = static_cast<Micros>(kSecondsPerDay) * kMicrosPerSecond;

// Days (may be negative), seconds in [0, 86400) and microseconds in [0, 1000000).
struct DayParts {
    std::int64_t days;
    std::int64_t seconds;
    std::int64_t micros;
};

// Floor division and the matching non-negative remainder.
inline Micros floor_div(Micros n, Micros d) {
    Micros q = n / d;
    if ((n % d != 0) && ((n < 0) != (d < 0)))
        --q;
    return q;
}

inline DayParts split(Micros us) {
    Micros days = floor_div(us, kMicrosPerDay);
    Micros rest = us - days * kMicrosPerDay;
    return DayParts{static_cast<std::int64_t>(days), static_cast<std::int64_t>(rest / kMicrosPerSecond),
                    static_cast<std::int64_t>(rest % kMicrosPerSecond)};
}

inline Micros join(std::int64_t days, std::int64_t seconds, std::int64_t micros) {
    return static_cast<Micros>(days) * kMicrosPerDay + static_cast<Micros>(seconds) * kMicrosPerSecond + micros;
}

// The duration's length in seconds as a double: the microsecond count divided by one million.
inline double total_seconds(Micros us) {
    return static_cast<double>(us) / static_cast<double>(kMicrosPerSecond);
}

// Real seconds as whole microseconds: seconds * 1e6 to the nearest integer, halves to even.
inline std::int64_t micros_from_seconds(double seconds) {
    return static_cast<std::int64_t>(std::nearbyint(seconds * 1e6));
}

// "H:MM:SS[.ffffff]", preceded by "D day(s), " when the day count is not zero; negative durations
// read as a negative day count and a positive remainder ("-1 day, 23:59:59").
inline std::string duration_text(Micros us) {
    DayParts p = split(us);
    char buf[96];
    int n = 0;
    if (p.days != 0)
        n = std::snprintf(buf, sizeof buf, "%lld day%s, ", static_cast<long long>(p.days),
                          (p.days == 1 || p.days == -1) ? "" : "s");
    long long h = p.seconds / 3600, m = p.seconds / 60 % 60, s = p.seconds % 60;
    if (p.micros != 0)
        std::snprintf(buf + n, sizeof buf - n, "%lld:%02lld:%02lld.%06lld", h, m, s,
                      static_cast<long long>(p.micros));
    else
        std::snprintf(buf + n, sizeof buf - n, "%lld:%02lld:%02lld", h, m, s);
    return buf;
}

// n / d for d > 0, rounded to the nearest integer, an exact half to the even one.
inline Micros divide_round_half_even(Micros n, Micros d) {
    Micros q = floor_div(n, d);
    Micros twice_r = 2 * (n - q * d);
    if (twice_r > d || (twice_r == d && (q % 2 != 0)))
        ++q;
    return q;
}

// Fixed notation with `decimals` places, to the nearest last place (printf's "%.*f").
inline std::string fixed(double value, int decimals) {
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    return buf;
}

// The relative-and-absolute closeness test of two reals.
inline bool is_close(double a, double b, double rel_tol, double abs_tol) {
    if (a == b)
        return true;
    if (std::isinf(a) || std::isinf(b))
        return false;
    double diff = std::fabs(b - a);
    return diff <= std::fabs(rel_tol * b) || diff <= std::fabs(rel_tol * a) || diff <= abs_tol;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
inline std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// The proleptic Gregorian date `z` days after 1970-01-01.
inline CivilDate civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    return CivilDate{y + (m <= 2), m, d};
}

} // namespace morvane_protocol::utils::auto_annotation_task

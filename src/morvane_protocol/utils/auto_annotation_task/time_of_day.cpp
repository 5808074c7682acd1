// Time-of-day window arithmetic.
#include "time_of_day.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>

namespace morvane_protocol::utils::auto_annotation_task::time_of_day {

double to_seconds(const TimeOfDay &tod) {
    // The fields are summed as integers first, so only the nanoseconds add a fraction: 1:02:03
    // with 500000000 ns gives 3723.5.
    std::int64_t whole = tod.hours * 3600 + tod.minutes * 60 + tod.seconds;
    return static_cast<double>(whole) + static_cast<double>(tod.nanos) / 1000000000.0;
}

TimeOfDay now_utc() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::tm parts{};
    gmtime_r(&ts.tv_sec, &parts);
    TimeOfDay out;
    out.hours = parts.tm_hour;
    out.minutes = parts.tm_min;
    out.seconds = parts.tm_sec;
    // The nanoseconds are cut to whole microseconds: 123456789 becomes 123456000.
    out.nanos = (ts.tv_nsec / 1000) * 1000;
    return out;
}

bool is_active_at(const Range *range, const TimeOfDay &at) {
    if (!range)
        return true;
    const double start_s = to_seconds(range->start);
    const double end_s = to_seconds(range->end);
    // 00:00-00:00 is the whole day, whichever ends are inclusive.
    if (start_s == 0.0 && end_s == 0.0)
        return true;
    const double at_s = to_seconds(at);
    auto after_start = [&](double t) {
        return range->start_inclusive ? t >= start_s : t > start_s;
    };
    auto before_end = [&](double t) {
        return range->end_inclusive ? t <= end_s : t < end_s;
    };
    // When start is after end, the window wraps past midnight and either side is enough. For
    // 22:00-02:00, 23:00 passes the start test and 01:00 passes the end test, but 12:00 passes
    // neither.
    if (start_s <= end_s)
        return after_start(at_s) && before_end(at_s);
    return after_start(at_s) || before_end(at_s);
}

bool starts_where_it_ends(const Range &range) {
    const double start_s = to_seconds(range.start);
    // The zero check excludes 00:00-00:00, which is the whole day.
    return start_s == to_seconds(range.end) && start_s != 0.0;
}

double seconds_until_active(const Range *range, const TimeOfDay &now) {
    if (is_active_at(range, now))
        return 0.0;
    // `range` is non-null here, because a null range is always active and returned 0 above.
    // Example: start 08:00 (28800 s) and now 20:00 (72000 s) give 86400 - 72000 + 28800 = 43200.
    const double start_s = to_seconds(range->start);
    const double current_s = to_seconds(now);
    if (current_s <= start_s)
        return start_s - current_s;
    return (86400.0 - current_s) + start_s;
}

TimeOfDay from_seconds(double s) {
    // Checked before any conversion to an integer, which would be undefined out of range.
    const double hours = std::floor(s / 3600.0);
    // Negated comparisons also reject NaN, for which every comparison is false; an infinity gives
    // infinite hours and fails the second test.
    if (!(s >= 0.0) || !(hours <= kMaxHours)) {
        char text[64];
        std::snprintf(text, sizeof text, "%g", s);
        throw std::invalid_argument(std::string("seconds must be a finite number of at least 0 whose hours fit a "
                                                "time of day (at most ") +
                                    std::to_string(static_cast<std::int64_t>(kMaxHours)) + "), got " + text);
    }
    TimeOfDay out;
    out.hours = static_cast<std::int64_t>(hours);
    // Each part is cut, not rounded: 3723.5 gives 1 h, floor(123.5 / 60) = 2 min, fmod(3723.5, 60)
    // = 3.5 cut to 3 s, and 0.5 * 1e9 ns.
    out.minutes = static_cast<std::int64_t>(std::floor(std::fmod(s, 3600.0) / 60.0));
    out.seconds = static_cast<std::int64_t>(std::fmod(s, 60.0));
    out.nanos = static_cast<std::int64_t>(std::fmod(s, 1.0) * 1000000000.0);
    return out;
}

} // namespace morvane_protocol::utils::auto_annotation_task::time_of_day

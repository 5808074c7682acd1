// Daily windows of UTC time: seconds since midnight, the window test (windows may wrap midnight) and
// the wait until a window opens. Pure C++; no interpreter involved.
#pragma once

#include <cstdint>

namespace morvane_protocol::utils::auto_annotation_task::time_of_day {

// A time of day as its four fields; values are used as they are, out-of-range ones included.
struct TimeOfDay {
    std::int64_t hours = 0;
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t nanos = 0;
};

struct Range {
    TimeOfDay start;
    TimeOfDay end;
    bool start_inclusive = false;
    bool end_inclusive = false;
};

// hours * 3600 + minutes * 60 + seconds (in integers) + nanos / 1e9.
double to_seconds(const TimeOfDay &tod);

// The current UTC wall-clock time of day, with microsecond resolution (nanos = microseconds * 1000).
TimeOfDay now_utc();

// Whether `at` lies inside `range`; a null range is always active, and so is 00:00-00:00.
bool is_active_at(const Range *range, const TimeOfDay &at);

// Whether `range` starts where it ends (00:00-00:00, the whole day, aside), which leaves it no time open: at
// most that one instant, when both ends are inclusive.
bool starts_where_it_ends(const Range &range);

// Seconds from `now` until `range` opens: 0 when it is active at `now`, otherwise until its start
// today or, when that has passed, tomorrow.
double seconds_until_active(const Range *range, const TimeOfDay &now);

// The most hours that the 32-bit field of a time of day message holds.
inline constexpr double kMaxHours = 2147483647.0;

// The inverse of to_seconds for a non-negative number of seconds; every part is cut, none rounded,
// and the hours are not reduced modulo 24. Throws std::invalid_argument for a number that is not
// finite, is negative or has more than kMaxHours hours.
TimeOfDay from_seconds(double seconds);

} // namespace morvane_protocol::utils::auto_annotation_task::time_of_day

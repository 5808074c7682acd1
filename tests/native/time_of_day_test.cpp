// Daily windows of UTC time (utils/auto_annotation_task/time_of_day).
#include "morvane_protocol/utils/auto_annotation_task/time_of_day.hpp"

#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace tod = morvane_protocol::utils::auto_annotation_task::time_of_day;
using tod::Range;
using tod::TimeOfDay;

namespace {

// Seconds and nanoseconds default to zero, so at(9, 0) reads as 09:00:00.000000000.
TimeOfDay at(std::int64_t h, std::int64_t m, std::int64_t s = 0, std::int64_t nanos = 0) {
    return TimeOfDay{h, m, s, nanos};
}

} // namespace

// Each row gives the two edge flags, then whether the 09:00–17:30 window is active at its start,
// at its end, at noon, one nanosecond before the start and one microsecond after the end; only the
// first two results change with the flags.
TEST_CASE("a window's edges are in it or not as its flags say") {
    struct Case {
        bool start_inclusive, end_inclusive;
        bool at_start, at_end, inside, before, after;
    };
    const Case cases[] = {
        {true, true, true, true, true, false, false},
        {true, false, true, false, true, false, false},
        {false, true, false, true, true, false, false},
        {false, false, false, false, true, false, false},
    };
    for (const Case &c : cases) {
        const Range range{at(9, 0), at(17, 30), c.start_inclusive, c.end_inclusive};
        CAPTURE(c.start_inclusive);
        CAPTURE(c.end_inclusive);
        CHECK(tod::is_active_at(&range, at(9, 0)) == c.at_start);
        CHECK(tod::is_active_at(&range, at(17, 30)) == c.at_end);
        CHECK(tod::is_active_at(&range, at(12, 0)) == c.inside);
        CHECK(tod::is_active_at(&range, at(8, 59, 59, 999999999)) == c.before);
        CHECK(tod::is_active_at(&range, at(17, 30, 0, 1000)) == c.after);
    }
}

TEST_CASE("a window that wraps midnight, no window, and 00:00-00:00") {
    const Range night{at(22, 0), at(6, 0), true, false};
    CHECK(tod::is_active_at(&night, at(23, 59)));
    CHECK(tod::is_active_at(&night, at(0, 0)));
    CHECK(tod::is_active_at(&night, at(22, 0)));
    CHECK_FALSE(tod::is_active_at(&night, at(6, 0)));
    CHECK_FALSE(tod::is_active_at(&night, at(12, 0)));
    // A null range counts as always active.
    CHECK(tod::is_active_at(nullptr, at(3, 0)));
    // An equal start and end, even with both edges excluded, is active at the excluded instant and
    // has no wait, so it stands for the whole day.
    const Range always{at(0, 0), at(0, 0), false, false};
    CHECK(tod::is_active_at(&always, at(0, 0)));
    CHECK(tod::seconds_until_active(&always, at(5, 0)) == 0.0);
}

TEST_CASE("the wait until a window opens: today, or tomorrow once its start has passed") {
    const Range day{at(9, 0), at(17, 0), true, true};
    CHECK(tod::seconds_until_active(&day, at(8, 0)) == 3600.0);
    CHECK(tod::seconds_until_active(&day, at(9, 0)) == 0.0);
    // 18:00 is past the start, so the wait runs to tomorrow's 09:00: 6 h to midnight plus 9 h
    // gives 15 h.
    CHECK(tod::seconds_until_active(&day, at(18, 0)) == 15 * 3600.0);
    // Half a second past 17:00 the start has passed: 7 h to midnight minus 0.5 s, plus 9 h.
    CHECK(tod::seconds_until_active(&day, at(17, 0, 0, 500000000)) == doctest::Approx(16 * 3600.0 - 0.5));
}

TEST_CASE("from_seconds cuts every part and refuses what no time of day holds") {
    // 259200 + 3661.25 s keeps all 73 hours, with no reduction to a day, and 0.25 s becomes
    // 250000000 ns; converting back gives the same seconds.
    const TimeOfDay t = tod::from_seconds(3 * 86400 + 3661.25);
    CHECK(t.hours == 73);
    CHECK(t.minutes == 1);
    CHECK(t.seconds == 1);
    CHECK(t.nanos == 250000000);
    CHECK(tod::to_seconds(t) == 3 * 86400 + 3661.25);
    // The largest accepted value still converts, with 2147483647 hours.
    const TimeOfDay top = tod::from_seconds(tod::kMaxHours * 3600.0 + 3599.0);
    CHECK(top.hours == 2147483647);
    for (double bad : {-0.001, -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::quiet_NaN(), (tod::kMaxHours + 1) * 3600.0}) {
        CAPTURE(bad);
        CHECK_THROWS_AS(tod::from_seconds(bad), std::invalid_argument);
    }
}

TEST_CASE("now_utc is a time of day") {
    const TimeOfDay now = tod::now_utc();
    CHECK(now.hours >= 0);
    CHECK(now.hours < 24);
    CHECK(now.minutes < 60);
    // The bound of 61 leaves room for a leap second; nanos must be whole microseconds.
    CHECK(now.seconds < 61);
    CHECK(now.nanos % 1000 == 0);
}

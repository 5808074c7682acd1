// Conversions between the interpreter's datetime values and the task's native durations and instants.
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include "glue/checks.hpp"
#include "glue/errors.hpp"

#include <datetime.h>

#include <chrono>
#include <cmath>

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task {

namespace {

// The datetime C API, imported on first use (always with the GIL held).
void ensure_api() {
    // PyDateTimeAPI is the process-wide capsule pointer that PyDateTime_IMPORT sets, and every
    // datetime macro below reads through it, so each entry point calls this first. A failed import
    // leaves it null with the interpreter's error set, and that error is rethrown.
    if (!PyDateTimeAPI) {
        PyDateTime_IMPORT;
        if (!PyDateTimeAPI)
            throw nb::python_error();
    }
}

// The day limit of datetime.timedelta, whose days run from -999999999 to 999999999.
constexpr std::int64_t kMaxDeltaDays = 999'999'999;

} // namespace

bool is_timedelta(nb::handle value) {
    ensure_api();
    return PyDelta_Check(value.ptr());
}

// A timedelta stores days (carrying the sign), seconds within the day and microseconds, and join
// combines the three; for example, -1 second is stored as days -1, seconds 86399 and microseconds
// 0.
Micros timedelta_micros(nb::handle value, const char *what) {
    if (!is_timedelta(value)) {
        std::string message = std::string(what) + " must be a datetime.timedelta, not " +
                              nb::cast<std::string>(nb::type_name(value.type()));
        glue::raise(PyExc_TypeError, message);
    }
    PyObject *o = value.ptr();
    return join(PyDateTime_DELTA_GET_DAYS(o), PyDateTime_DELTA_GET_SECONDS(o),
                PyDateTime_DELTA_GET_MICROSECONDS(o));
}

nb::object make_timedelta(Micros us) {
    ensure_api();
    // The day range is checked before the casts to int, so an out-of-range count raises
    // OverflowError instead of being truncated.
    DayParts p = split(us);
    if (p.days > kMaxDeltaDays || p.days < -kMaxDeltaDays)
        glue::raise(PyExc_OverflowError, "duration out of the timedelta range");
    return glue::steal_or_raise(
        PyDelta_FromDSU(static_cast<int>(p.days), static_cast<int>(p.seconds), static_cast<int>(p.micros)));
}

// Only an exact timedelta is read from its fields; a subclass goes through total_seconds(), so an
// override of that method is honoured.
double duration_seconds(nb::handle value) {
    ensure_api();
    if (PyDelta_CheckExact(value.ptr()))
        return total_seconds(timedelta_micros(value, "duration"));
    return nb::cast<double>(value.attr("total_seconds")());
}

nb::object timedelta_from_seconds(double seconds) {
    // Beyond the type's range (and for inf and nan) the interpreter's own constructor raises its error.
    if (!std::isfinite(seconds) || std::fabs(seconds) >= static_cast<double>(kMaxDeltaDays * kSecondsPerDay))
        return glue::import("datetime").attr("timedelta")(nb::arg("seconds") = seconds);
    // As the interpreter's timedelta constructor: the whole seconds exactly, then the fraction scaled to
    // microseconds, whose whole part is exact and whose rest is rounded half to even.
    double whole_seconds;
    // modf keeps the sign of `seconds` in both parts, so for negative input the whole part and the
    // fraction are both negative, and so is every later adjustment.
    const double fraction = std::modf(seconds, &whole_seconds);
    Micros us = static_cast<Micros>(whole_seconds) * kMicrosPerSecond;
    if (fraction != 0.0) {
        double whole_us;
        // The scaled fraction lies strictly between -1000000 and 1000000; its whole part is exact,
        // and only `leftover`, the part below one microsecond, needs rounding.
        const double leftover = std::modf(fraction * static_cast<double>(kMicrosPerSecond), &whole_us);
        us += static_cast<Micros>(whole_us);
        if (leftover != 0.0) {
            double rounded = std::round(leftover);
            // A tie of exactly half a microsecond is rounded to make `us` even. With us 3 and
            // leftover 0.5: odd 1, rounded 2*round(0.75)-1 = 1, so us becomes 4. With us 2:
            // rounded 2*round(0.25) = 0, so us stays 2. With us -3 and leftover -0.5: rounded
            // 2*round(0.25)-1 = -1, so us becomes -4.
            if (std::fabs(rounded - leftover) == 0.5) {
                const int odd = (us % 2 != 0) ? 1 : 0;
                rounded = 2.0 * std::round((leftover + odd) * 0.5) - odd;
            }
            us += static_cast<Micros>(rounded);
        }
    }
    return make_timedelta(us);
}

// A timedelta gets the native duration text; anything else gets its own str().
std::string duration_text_of(nb::handle value) {
    if (is_timedelta(value))
        return duration_text(timedelta_micros(value, "duration"));
    return nb::cast<std::string>(nb::str(value));
}

bool is_datetime(nb::handle value) {
    ensure_api();
    return PyDateTime_Check(value.ptr());
}

nb::object utc_now() {
    ensure_api();
    using namespace std::chrono;
    // Microseconds since the epoch on the system clock, split into a day count and a time within
    // the day. The day count becomes the civil date, and the seconds within the day become hours,
    // minutes and seconds; for example, 45296 gives 12:34:56.
    const std::int64_t us = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    DayParts p = split(us);
    CivilDate date = civil_from_days(p.days);
    return glue::steal_or_raise(PyDateTime_FromDateAndTime(
        static_cast<int>(date.year), static_cast<int>(date.month), static_cast<int>(date.day),
        static_cast<int>(p.seconds / 3600), static_cast<int>(p.seconds / 60 % 60),
        static_cast<int>(p.seconds % 60), static_cast<int>(p.micros)));
}

Instant datetime_instant(nb::handle value) {
    if (!is_datetime(value))
        glue::raise(PyExc_TypeError, "a datetime.datetime is required");
    PyObject *o = value.ptr();
    // The fields are first read as if they were UTC, whether or not the value has a time zone.
    std::int64_t days = days_from_civil(PyDateTime_GET_YEAR(o), static_cast<unsigned>(PyDateTime_GET_MONTH(o)),
                                        static_cast<unsigned>(PyDateTime_GET_DAY(o)));
    Micros us = join(days,
                     PyDateTime_DATE_GET_HOUR(o) * 3600 + PyDateTime_DATE_GET_MINUTE(o) * 60 +
                         PyDateTime_DATE_GET_SECOND(o),
                     PyDateTime_DATE_GET_MICROSECOND(o));
    // An aware value names its instant through its offset from UTC.
    nb::object offset = value.attr("utcoffset")();
    // utcoffset() is None for a value without a time zone; otherwise the offset, itself a
    // timedelta, is subtracted to reach UTC.
    if (!offset.is_none())
        us -= timedelta_micros(offset, "utcoffset()");
    // The seconds come from floor_div, so the remainder, and thus the nanoseconds, is kept from
    // being negative: us -1 gives seconds -1 and nanos 999999000.
    Micros seconds = floor_div(us, kMicrosPerSecond);
    return Instant{static_cast<std::int64_t>(seconds),
                   static_cast<std::int32_t>((us - seconds * kMicrosPerSecond) * 1000)};
}

} // namespace morvane_protocol::utils::auto_annotation_task

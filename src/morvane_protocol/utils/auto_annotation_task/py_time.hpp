// The interpreter's datetime values (timedelta, datetime) as the task's native duration and instant
// values, and back.
#pragma once

#include "glue/glue.hpp"
#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"

#include <cstdint>
#include <string>

namespace morvane_protocol::utils::auto_annotation_task {

// True for a datetime.timedelta (or a subclass).
bool is_timedelta(nanobind::handle value);

// The microsecond count of a timedelta; TypeError naming `what` for anything else.
Micros timedelta_micros(nanobind::handle value, const char *what);

// A new timedelta of `us` microseconds; OverflowError outside the type's range.
nanobind::object make_timedelta(Micros us);

// A duration's length in seconds: that of a timedelta read natively, anything else by its
// total_seconds() (so that a duration-like object works as it does in the interpreter).
double duration_seconds(nanobind::handle value);

// timedelta(seconds=seconds), made natively with the interpreter's own rounding of a real number of
// seconds to microseconds (the fraction's last part to the nearest, halves to even).
nanobind::object timedelta_from_seconds(double seconds);

// The text form of a frame time or delay: that of the duration for a timedelta, else str(value).
std::string duration_text_of(nanobind::handle value);

// True for a datetime.datetime (or a subclass).
bool is_datetime(nanobind::handle value);

// The current UTC time as a datetime without a time zone, microsecond resolution.
nanobind::object utc_now();

// Seconds since 1970-01-01T00:00:00Z and the nanoseconds of a datetime: one without a time zone is read
// as UTC, one with a time zone is converted by its offset.
struct Instant {
    std::int64_t seconds;
    std::int32_t nanos;
};
Instant datetime_instant(nanobind::handle value);

} // namespace morvane_protocol::utils::auto_annotation_task

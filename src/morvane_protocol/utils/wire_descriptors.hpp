// Field numbers and declared types from the message library's descriptors, for the code that reads or
// writes wire bytes itself (utils/wire.hpp): the platform's interface fixes the messages and the names of
// their fields, not their numbers nor their types (a real may be a `double` or a `float`). Callers look
// their fields up where their module loads; a field that is missing, or whose declared type the wire code
// cannot read, is refused there with a TypeError naming the message and the field, before any message
// is read.
#pragma once

#include "morvane_protocol/utils/wire.hpp"

#include <nanobind/nanobind.h>

#include <cstdint>

namespace morvane_protocol::utils::wire_descriptors {

// What the wire code reads a field as.
enum class Kind {
    kMessage, // a message, written length-delimited (not a group)
    kString,  // a string
    kText,    // a string or bytes
    kReal,    // a single double or float
};

// The descriptor of the field `name` of `message` (a message class, or a message descriptor), checked
// against `kind`. Raises TypeError naming the message and the field when the message has no such field
// or declares it with a type that is not of that kind.
nanobind::object field(nanobind::handle message, const char *name, Kind kind);

// The number of a field descriptor.
std::uint32_t number(nanobind::handle field);

// The number of the field `name` of `message`, checked against `kind` as field() does.
std::uint32_t number_of(nanobind::handle message, const char *name, Kind kind);

// The real field `name` of `message`: its number and its width.
wire::RealField real(nanobind::handle message, const char *name);

// The fields of `message` (a message class, or a message descriptor) with the wire types under which the
// message library reads each (packed encoding included for repeated scalars).
wire::KnownFields known_fields(nanobind::handle message);

} // namespace morvane_protocol::utils::wire_descriptors

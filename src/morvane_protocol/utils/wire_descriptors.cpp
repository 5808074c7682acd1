// Field numbers and declared types from the message library's descriptors.
#include "morvane_protocol/utils/wire_descriptors.hpp"

#include "glue/errors.hpp"
#include "glue/module_registry.hpp"
#include "glue/truthy.hpp"

#include <nanobind/stl/string.h>

#include <string>

namespace nb = nanobind;

namespace morvane_protocol::utils::wire_descriptors {

namespace {

// The declared types, by the names of FieldDescriptor's constants, and as a .proto file writes them.
struct TypeName {
    const char *constant;
    const char *name;
};
// Used only for error text: type_name compares the declared type with each constant's value, read
// from FieldDescriptor by name, so no type number is written here.
constexpr TypeName kTypeNames[] = {
    {"TYPE_DOUBLE", "double"},     {"TYPE_FLOAT", "float"},     {"TYPE_INT64", "int64"},
    {"TYPE_UINT64", "uint64"},     {"TYPE_INT32", "int32"},     {"TYPE_FIXED64", "fixed64"},
    {"TYPE_FIXED32", "fixed32"},   {"TYPE_BOOL", "bool"},       {"TYPE_STRING", "string"},
    {"TYPE_GROUP", "group"},       {"TYPE_MESSAGE", "message"}, {"TYPE_BYTES", "bytes"},
    {"TYPE_UINT32", "uint32"},     {"TYPE_ENUM", "enum"},       {"TYPE_SFIXED32", "sfixed32"},
    {"TYPE_SFIXED64", "sfixed64"}, {"TYPE_SINT32", "sint32"},   {"TYPE_SINT64", "sint64"},
};

// Looked up through glue::import on each call rather than kept in a static.
nb::object field_descriptor_class() {
    return glue::import("google.protobuf.descriptor").attr("FieldDescriptor");
}

// The constant's value comes from the library by attribute name, so the comparison holds whatever
// numbers the library assigns.
bool is_type(nb::handle fd_class, int type, const char *constant) {
    return type == nb::cast<int>(fd_class.attr(constant));
}

const char *type_name(nb::handle fd_class, int type) {
    for (const TypeName &t : kTypeNames)
        if (is_type(fd_class, type, t.constant))
            return t.name;
    // A type missing from kTypeNames still gives a readable phrase after "is declared".
    return "of an unknown type";
}

bool is_repeated(nb::handle fd_class, nb::handle field) {
    // Uses is_repeated when the descriptor has it, and otherwise compares label with
    // LABEL_REPEATED, so descriptors without that attribute are still handled.
    if (nb::hasattr(field, "is_repeated"))
        return glue::truthy(field.attr("is_repeated"));
    return nb::cast<int>(field.attr("label")) == nb::cast<int>(fd_class.attr("LABEL_REPEATED"));
}

nb::object descriptor_of(nb::handle message) {
    // A descriptor already has fields_by_name; a message class is reached through its DESCRIPTOR
    // attribute. Either way the callers go on with a descriptor.
    return nb::hasattr(message, "fields_by_name") ? nb::borrow(message) : message.attr("DESCRIPTOR");
}

const char *kind_text(Kind kind) {
    switch (kind) {
    case Kind::kMessage:
        return "a message";
    case Kind::kString:
        return "a string";
    case Kind::kText:
        return "a string or bytes";
    case Kind::kReal:
        return "a single double or float";
    }
    // Reached only if kind holds a value outside the listed enumerators.
    return "";
}

} // namespace

// Resolves the descriptor, looks the field up by name, then checks its declared type against kind.
// Both kinds of failure raise TypeError naming the message and the field.
nb::object field(nb::handle message, const char *name, Kind kind) {
    nb::object descriptor = descriptor_of(message);
    std::string message_name = nb::cast<std::string>(descriptor.attr("full_name"));
    // get returns None for a missing name instead of raising, and the check below turns that into
    // the TypeError.
    nb::object found = descriptor.attr("fields_by_name").attr("get")(name);
    if (found.is_none())
        glue::raise(PyExc_TypeError, "message " + message_name + " has no field " + name);
    nb::object fd_class = field_descriptor_class();
    int type = nb::cast<int>(found.attr("type"));
    bool fits = false;
    switch (kind) {
    case Kind::kMessage:
        fits = is_type(fd_class, type, "TYPE_MESSAGE");
        break;
    case Kind::kString:
        fits = is_type(fd_class, type, "TYPE_STRING");
        break;
    case Kind::kText:
        fits = is_type(fd_class, type, "TYPE_STRING") || is_type(fd_class, type, "TYPE_BYTES");
        break;
    case Kind::kReal:
        // A repeated double or float is refused, since a RealField describes one value and not a
        // list.
        fits = (is_type(fd_class, type, "TYPE_DOUBLE") || is_type(fd_class, type, "TYPE_FLOAT")) &&
               !is_repeated(fd_class, found);
        break;
    }
    if (!fits) {
        std::string declared = type_name(fd_class, type);
        // The prefix makes the text read, for example, "is declared repeated double; the package
        // reads it as a single double or float".
        if (is_repeated(fd_class, found))
            declared = "repeated " + declared;
        glue::raise(PyExc_TypeError, "field " + std::string(name) + " of message " + message_name +
                                         " is declared " + declared + "; the package reads it as " +
                                         kind_text(kind));
    }
    return found;
}

std::uint32_t number(nb::handle field) {
    return nb::cast<std::uint32_t>(field.attr("number"));
}

std::uint32_t number_of(nb::handle message, const char *name, Kind kind) {
    return number(field(message, name, kind));
}

// Passes through field with kReal first, so the type is already a single double or float; only
// float selects the 32-bit width.
wire::RealField real(nb::handle message, const char *name) {
    nb::object fd = field(message, name, Kind::kReal);
    wire::RealField out;
    out.number = number(fd);
    out.wire = is_type(field_descriptor_class(), nb::cast<int>(fd.attr("type")), "TYPE_FLOAT") ? wire::kFixed32
                                                                                               : wire::kFixed64;
    return out;
}

wire::KnownFields known_fields(nb::handle message) {
    nb::object descriptor = descriptor_of(message);
    nb::object fd = field_descriptor_class();
    wire::KnownFields known;
    for (nb::handle field : descriptor.attr("fields")) {
        std::uint32_t n = number(field);
        int type = nb::cast<int>(field.attr("type"));
        int wire_type;
        // Maps each declared type to the wire type its values are written under: 64-bit and 32-bit
        // fixed types, length-delimited strings, bytes and messages, and groups. Every other
        // scalar, such as ints, bools and enums, maps to varint.
        if (is_type(fd, type, "TYPE_DOUBLE") || is_type(fd, type, "TYPE_FIXED64") ||
            is_type(fd, type, "TYPE_SFIXED64"))
            wire_type = wire::kFixed64;
        else if (is_type(fd, type, "TYPE_FLOAT") || is_type(fd, type, "TYPE_FIXED32") ||
                 is_type(fd, type, "TYPE_SFIXED32"))
            wire_type = wire::kFixed32;
        else if (is_type(fd, type, "TYPE_STRING") || is_type(fd, type, "TYPE_BYTES") ||
                 is_type(fd, type, "TYPE_MESSAGE"))
            wire_type = wire::kLen;
        else if (is_type(fd, type, "TYPE_GROUP"))
            wire_type = wire::kStartGroup;
        else
            wire_type = wire::kVarint;
        // Example: a repeated int32 gets bit 0 (varint) plus bit 2 (packed), 0b101 = 5. A repeated
        // string keeps bit 2 alone, because length-delimited and group fields are never packed.
        auto bits = static_cast<std::uint8_t>(1u << wire_type);
        if (is_repeated(fd, field) && wire_type != wire::kLen && wire_type != wire::kStartGroup)
            bits |= 1u << wire::kLen; // packed
        known.add(n, bits);
    }
    return known;
}

} // namespace morvane_protocol::utils::wire_descriptors

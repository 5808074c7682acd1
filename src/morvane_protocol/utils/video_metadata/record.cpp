// VideoMetadata, the record of a probed video: its fields, the setters that validate every value, and the
// lenient conversions they read values with.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "morvane_protocol/utils/video_metadata/video_metadata.hpp"

#include <cmath>

namespace nb = nanobind;

namespace morvane_protocol::utils::video_metadata {

bool compare(nb::handle a, nb::handle b, int op) {
    int result = glue::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), op));
    return result == 1;
}

namespace {

// The result of a conversion that may fail: its value, or None for an ordinary error (cleared).
nb::object or_none(PyObject *obj) {
    if (obj)
        return nb::steal(obj);
    if (!PyErr_ExceptionMatches(PyExc_Exception))
        throw nb::python_error();
    PyErr_Clear();
    return nb::none();
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Lenient conversions
// ---------------------------------------------------------------------------------------------

nb::object to_int(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyLong_Check(v))
        return or_none(PyNumber_Long(v));
    if (PyFloat_Check(v)) {
        if (!std::isfinite(PyFloat_AS_DOUBLE(v)))
            return nb::none();
        return or_none(PyNumber_Long(v));
    }
    if (PyUnicode_Check(v))
        return or_none(PyLong_FromUnicodeObject(v, 10));
    return nb::none();
}

nb::object to_float(nb::handle value) {
    PyObject *v = value.ptr();
    if (PyBool_Check(v) || PyLong_Check(v) || PyFloat_Check(v))
        return or_none(PyNumber_Float(v));
    if (PyUnicode_Check(v))
        return or_none(PyFloat_FromString(v));
    return nb::none();
}

// ---------------------------------------------------------------------------------------------
// VideoMetadata
// ---------------------------------------------------------------------------------------------

namespace {

void warn(nb::handle self, const char *format, nb::handle value) {
    self.attr("_logger").attr("warning")(nb::str(format).attr("format")(value));
}

} // namespace

void metadata_init(nb::handle self, nb::handle logger) {
    self.attr("format_name") = "";
    self.attr("highest_resolution_stream_index") = 0;
    self.attr("width") = 0;
    self.attr("height") = 0;
    self.attr("duration_seconds") = 0.0;
    self.attr("_logger") = logger;
    self.attr("_expected_start_seconds") = nb::none();
    self.attr("_expected_end_seconds") = nb::none();
    self.attr("_expected_frames") = nb::none();
    // How many streams of any kind the input holds, when the probe told.
    self.attr("_stream_count") = nb::none();
    // The input's size in bytes, when the probe told it (a file, or a body of an announced length).
    self.attr("_size_bytes") = nb::none();
    // The format the input was probed as, when it was named (see get_video_metadata); ffmpeg reads it so too.
    self.attr("_input_format") = nb::none();
}

void set_format_name(nb::handle self, nb::handle value) {
    self.attr("format_name") = value;
}

namespace {

// Stores _to_int(value) in `field` when it is at least `minimum`, otherwise warns.
void set_int_field(nb::handle self, const char *field, nb::handle value, long minimum, const char *warning) {
    nb::object converted = to_int(value);
    if (!converted.is_none() && compare(converted, nb::int_(minimum), Py_GE))
        self.attr(field) = converted;
    else
        warn(self, warning, value);
}

} // namespace

void set_highest_resolution_stream_index(nb::handle self, nb::handle value) {
    set_int_field(self, "highest_resolution_stream_index", value, 0, "Invalid stream index value: {}");
}

void set_width(nb::handle self, nb::handle value) {
    set_int_field(self, "width", value, 1, "Invalid width value: {}");
}

void set_height(nb::handle self, nb::handle value) {
    set_int_field(self, "height", value, 1, "Invalid height value: {}");
}

bool is_text(nb::handle value, const char *text) {
    return PyUnicode_Check(value.ptr()) && PyUnicode_CompareWithASCIIString(value.ptr(), text) == 0;
}

void set_duration_seconds(nb::handle self, nb::handle value) {
    if (is_text(value, "N/A")) {
        self.attr("duration_seconds") = -1.0;
        return;
    }
    nb::object converted = to_float(value);
    // A not-a-number fails the comparison and is rejected.
    if (!converted.is_none() && compare(converted, nb::float_(0.0), Py_GE))
        self.attr("duration_seconds") = converted;
    else
        warn(self, "Invalid duration value: {}", value);
}

nb::str metadata_str(nb::handle self) {
    nb::list parts;
    nb::dict fields = nb::borrow<nb::dict>(self.attr("__dict__"));
    for (auto [key, value] : fields) {
        if (PyUnicode_Check(key.ptr()) && PyUnicode_GetLength(key.ptr()) > 0 &&
            PyUnicode_ReadChar(key.ptr(), 0) == '_')
            continue;
        parts.append(nb::str("{}: {}").format(key, value));
    }
    return nb::borrow<nb::str>(nb::str("[{}]").format(nb::str("; ").attr("join")(parts)));
}

} // namespace morvane_protocol::utils::video_metadata

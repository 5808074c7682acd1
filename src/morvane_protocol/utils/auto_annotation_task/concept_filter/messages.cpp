// Reading the API messages that the filter sees (thresholds, times of day, boxes) and rewriting a
// message in place from the bytes that the native pass made.
#include "concept_filter.hpp"

#include "glue/checks.hpp"
#include "glue/interned.hpp"

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::concept_filter {
namespace tod = utils::auto_annotation_task::time_of_day;
namespace pf = utils::auto_annotation_task::prediction_filter;

namespace {

// Names read on the hot path.
const glue::InternedName kRegionInfo("region_info");
const glue::InternedName kBoundingBox("bounding_box");
const glue::InternedName kLeftCol("left_col");
const glue::InternedName kTopRow("top_row");
const glue::InternedName kRightCol("right_col");
const glue::InternedName kBottomRow("bottom_row");
const glue::InternedName kSerializeToString("SerializeToString");
const glue::InternedName kParseFromString("ParseFromString");
const glue::InternedName kMergeFromString("MergeFromString");
const glue::InternedName kClear("Clear");

// ---------------------------------------------------------------------------------------------
// Small C-API helpers for the hot path
// ---------------------------------------------------------------------------------------------

double get_double(nb::handle obj, const glue::InternedName &name) {
    nb::object v = glue::get_attr(obj, name);
    double d = glue::check_number(PyFloat_AsDouble(v.ptr()));
    return d;
}

// msg.<method>(arg) or msg.<method>() for a null arg; the result is dropped.
void call_method(PyObject *msg, const glue::InternedName &method, PyObject *arg = nullptr) {
    PyObject *r = glue::check(arg ? PyObject_CallMethodOneArg(msg, method.ptr(), arg)
                                  : PyObject_CallMethodNoArgs(msg, method.ptr()));
    Py_DECREF(r);
}

// The message methods of the hot path, taken from the message's class and called with the message as
// their first argument: the same call as msg.<method>(...), without a bound method made per call.
// Holds the methods of the last class seen (the filter sees one class, `Data`).
struct MessageMethods {
    glue::ProcessRef type; // held, so that the class's address is not reused
    glue::ProcessRef serialize, parse, clear;

    const MessageMethods &of(PyObject *msg) {
        PyObject *t = reinterpret_cast<PyObject *>(Py_TYPE(msg));
        if (type && type.get().ptr() == t)
            return *this;
        nb::handle cls(t);
        nb::object s = glue::get_attr(cls, kSerializeToString);
        nb::object p = glue::get_attr(cls, kParseFromString);
        nb::object c = glue::get_attr(cls, kClear);
        type.set(cls);
        serialize.set(s);
        parse.set(p);
        clear.set(c);
        return *this;
    }
};
MessageMethods g_methods; // guarded by the GIL; never released

PyObject *call1(PyObject *fn, PyObject *self) {
    return glue::check(PyObject_Vectorcall(fn, &self, 1, nullptr));
}

void call2(PyObject *fn, PyObject *self, PyObject *arg) {
    PyObject *args[2] = {self, arg};
    PyObject *r = glue::check(PyObject_Vectorcall(fn, args, 2, nullptr));
    Py_DECREF(r);
}

nb::object to_bytes(const std::string &s) {
    return glue::steal_or_raise(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

} // namespace

bool get_bool(nb::handle obj, const char *name) {
    return glue::truthy(obj.attr(name));
}

std::int64_t get_int(nb::handle obj, const char *name) {
    return nb::cast<std::int64_t>(obj.attr(name));
}

nb::object serialized(PyObject *msg) {
    nb::object r = nb::steal(call1(g_methods.of(msg).serialize.get().ptr(), msg));
    if (!PyBytes_Check(r.ptr()))
        glue::raise(PyExc_TypeError, "SerializeToString() did not return bytes");
    return r;
}

void replace_content(PyObject *msg, const std::string &bytes) {
    const MessageMethods &m = g_methods.of(msg);
    if (bytes.empty()) {
        Py_DECREF(call1(m.clear.get().ptr(), msg));
        return;
    }
    nb::object b =
        glue::steal_or_raise(PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size())));
    call2(m.parse.get().ptr(), msg, b.ptr());
}

void merge_content(PyObject *msg, const std::string &bytes) {
    call_method(msg, kMergeFromString, to_bytes(bytes).ptr());
}

std::string &output_buffer() {
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// Thresholds and times of day
// ---------------------------------------------------------------------------------------------

pf::Threshold threshold_of(nb::handle msg) {
    pf::Threshold t;
    t.lower = nb::cast<double>(msg.attr("lower"));
    t.upper = nb::cast<double>(msg.attr("upper"));
    t.lower_inclusive = get_bool(msg, "is_lower_inclusive");
    t.upper_inclusive = get_bool(msg, "is_upper_inclusive");
    return t;
}

tod::TimeOfDay tod_of(nb::handle msg) {
    tod::TimeOfDay t;
    t.hours = get_int(msg, "hours");
    t.minutes = get_int(msg, "minutes");
    t.seconds = get_int(msg, "seconds");
    t.nanos = get_int(msg, "nanos");
    return t;
}

tod::Range range_of(nb::handle msg) {
    tod::Range r;
    r.start = tod_of(msg.attr("start"));
    r.end = tod_of(msg.attr("end"));
    r.start_inclusive = get_bool(msg, "is_start_inclusive");
    r.end_inclusive = get_bool(msg, "is_end_inclusive");
    return r;
}

nb::object make_tod(const tod::TimeOfDay &t) {
    return g_time_of_day.get()(nb::arg("hours") = t.hours, nb::arg("minutes") = t.minutes,
                               nb::arg("seconds") = t.seconds, nb::arg("nanos") = t.nanos);
}

tod::TimeOfDay current_tod() {
    return tod_of(g_module.attr("_now_tod")());
}

// ---------------------------------------------------------------------------------------------
// Boxes
// ---------------------------------------------------------------------------------------------

pf::Box box_of(PyObject *region) {
    nb::object info = glue::get_attr(region, kRegionInfo);
    nb::object box = glue::get_attr(info, kBoundingBox);
    pf::Box out;
    out.left_col = get_double(box, kLeftCol);
    out.top_row = get_double(box, kTopRow);
    out.right_col = get_double(box, kRightCol);
    out.bottom_row = get_double(box, kBottomRow);
    return out;
}

} // namespace morvane_protocol::utils::auto_annotation_task::concept_filter

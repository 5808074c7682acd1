// The results of the interpreter's C API, checked: a call that failed has set the interpreter's error, and
// the check raises it as nanobind::python_error (the exception, its text and traceback unchanged).
//
//     nanobind::object reply = glue::steal_or_raise(PyObject_Call(fn, args, kwargs));  // a new reference, or
//     raise int found = glue::check(PySequence_Contains(seq, item));                     // a status, or raise
//     double seconds = glue::check_number(PyFloat_AsDouble(value));                // a conversion, or raise
#pragma once

#include <nanobind/nanobind.h>

#include <type_traits>

namespace morvane_protocol::glue {

// Owns the new reference that a C-API call returned (as T: nanobind::object, nanobind::list, ...); NULL raises.
template <typename T = nanobind::object> T steal_or_raise(PyObject *result) {
    if (!result)
        throw nanobind::python_error();
    return nanobind::steal<T>(result);
}

// A status that a C-API call returned (negative on failure: -1 from PyObject_RichCompareBool,
// PySequence_Contains, PyDict_SetItem, ...), returned as it is; a negative one raises.
template <typename Status, std::enable_if_t<std::is_integral_v<Status> && std::is_signed_v<Status>, int> = 0>
Status check(Status status) {
    if (status < 0)
        throw nanobind::python_error();
    return status;
}

// A pointer that a C-API call returned, for code that keeps raw pointers; NULL raises.
template <typename T> T *check(T *result) {
    if (!result)
        throw nanobind::python_error();
    return result;
}

// A number that a C-API conversion returned (PyFloat_AsDouble, PyLong_AsLongLong, ...): -1 with an error
// set means the conversion failed, which raises.
template <typename Number> Number check_number(Number value) {
    if (value == Number(-1) && PyErr_Occurred())
        throw nanobind::python_error();
    return value;
}

} // namespace morvane_protocol::glue

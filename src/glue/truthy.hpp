// The truth of a Python value.
#pragma once

#include <nanobind/nanobind.h>

namespace nb = nanobind;

namespace glue {

// The truth of a Python value (bool(value)); an exception from __bool__ propagates.
inline bool truthy(nb::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

} // namespace glue

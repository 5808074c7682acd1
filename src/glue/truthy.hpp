// The truth of a Python value.
#pragma once

#include <nanobind/nanobind.h>

namespace morvane_protocol::glue {

// The truth of a Python value (bool(value)); an exception from __bool__ propagates.
inline bool truthy(nanobind::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0)
        throw nanobind::python_error();
    return result == 1;
}

} // namespace morvane_protocol::glue

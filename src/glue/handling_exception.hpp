// The exception being handled (what `sys.exception()` returns), set from C++ for a scope.
#pragma once

#include <nanobind/nanobind.h>

namespace morvane_protocol::glue {

// Makes a caught Python exception the one being handled (what `sys.exception()` returns) for a scope,
// as inside an `except` block, so that `logger.exception(...)` and `exc_info=True` find its traceback.
class HandlingException {
public:
    explicit HandlingException(nanobind::python_error &e) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(e.value().ptr());
    }
    // The same for an exception object that was never raised.
    explicit HandlingException(nanobind::handle exc) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(exc.ptr());
    }
    ~HandlingException() {
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }
    HandlingException(const HandlingException &) = delete;
    HandlingException &operator=(const HandlingException &) = delete;

private:
    PyObject *previous_;
};

} // namespace morvane_protocol::glue

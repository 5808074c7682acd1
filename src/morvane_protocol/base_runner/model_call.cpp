// The end of a forked child that leaves a model call (model_call, polling.hpp).
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

#include <climits>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

// The exit status that the interpreter gives a process that SystemExit ends: its code when that is None (0) or
// an integer; any other code is written to standard error, and the status is 1.
int system_exit_status(nb::handle exc) {
    nb::object code = nb::getattr(exc, "code", nb::none());
    if (code.is_none())
        return 0;
    if (PyLong_Check(code.ptr())) {
        int overflow = 0;
        long long value = glue::check_number(PyLong_AsLongLongAndOverflow(code.ptr(), &overflow));
        if (!overflow && value >= INT_MIN && value <= INT_MAX)
            return static_cast<int>(value);
        return 1;
    }
    glue::import("builtins").attr("print")(code, nb::arg("file") = glue::import("sys").attr("stderr"));
    return 1;
}

} // namespace

void end_forked_child(nb::python_error *left_by) {
    int status = 0;
    if (left_by) {
        try {
            if (left_by->matches(PyExc_SystemExit)) {
                status = system_exit_status(left_by->value());
            } else {
                status = 1;
                glue::import("traceback").attr("print_exception")(left_by->value());
            }
        } catch (nb::python_error &) {
            // Writing the report failed (standard error closed): the status stands.
        }
    }
    flush_and_exit(status);
}

} // namespace morvane_protocol::base_runner::polling

/*
 * Saves logging.raiseExceptions and sets it to False on construction; the destructor puts the
 * saved value back unless unwound_without_gil says the interpreter can no longer be touched.
 */
#include "glue/logging.hpp"
#include "glue/teardown.hpp"

namespace nb = nanobind;

namespace morvane_protocol::glue {

LoggingErrorsOff::LoggingErrorsOff() : logging_(import("logging")) {
    saved_ = logging_.attr("raiseExceptions");
    logging_.attr("raiseExceptions") = false;
}

LoggingErrorsOff::~LoggingErrorsOff() {
    if (unwound_without_gil(logging_, saved_))
        return;
    try {
        logging_.attr("raiseExceptions") = saved_;
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("restoring logging.raiseExceptions");
    }
}

} // namespace morvane_protocol::glue

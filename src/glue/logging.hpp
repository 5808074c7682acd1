// Logging from C++: a record that carries a caught exception, and switching off the logging module's
// reporting of handler errors for a scope.
#pragma once

#include "glue/glue.hpp"

#include <utility>

namespace glue {

// logger.<level>(message, *args, exc_info=<exception>): the record carries that exception's traceback.
template <typename... Args>
void log_with_exception(nb::handle logger, const char *level, nb::python_error &e, const char *message,
                        Args &&...args) {
    logger.attr(level)(message, std::forward<Args>(args)..., nb::arg("exc_info") = e.value());
}

// Sets logging.raiseExceptions to False for a scope and restores the earlier value afterwards: logging
// inside exit hooks can fail once the interpreter has closed its output streams, and those failures would
// print tracebacks.
class LoggingErrorsOff {
public:
    LoggingErrorsOff();
    // An error restoring the value is reported as unraisable, never thrown.
    ~LoggingErrorsOff();
    LoggingErrorsOff(const LoggingErrorsOff &) = delete;
    LoggingErrorsOff &operator=(const LoggingErrorsOff &) = delete;

private:
    nb::object logging_;
    nb::object saved_;
};

} // namespace glue

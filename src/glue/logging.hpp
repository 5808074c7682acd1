// Logging from C++: a record that carries a caught exception, and switching off the logging module's
// reporting of handler errors for a scope.
#pragma once

#include "glue/glue.hpp"

#include <string_view>
#include <utility>

namespace morvane_protocol::glue {

// A line of the platform logger that carries a caught exception's traceback: `e` (an nanobind::python_error or
// an exception object) is made the exception being handled for the call, and the line is
// logger.exception(message, *args), or, at another level, logger.<level>(message, *args, exc_info=True)
// (what the logger's interface offers for a traceback).
template <typename Exception, typename... Args>
void log_with_exception(nanobind::handle logger, const char *level, Exception &e, const char *message,
                        Args &&...args) {
    HandlingException handling(e);
    if (std::string_view(level) == "exception")
        logger.attr(level)(message, std::forward<Args>(args)...);
    else
        logger.attr(level)(message, std::forward<Args>(args)..., nanobind::arg("exc_info") = true);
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
    nanobind::object logging_;
    nanobind::object saved_;
};

} // namespace morvane_protocol::glue

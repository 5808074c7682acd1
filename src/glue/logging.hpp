// Logging from C++: a record that carries a caught exception.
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

} // namespace glue

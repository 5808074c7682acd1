/*
 * Reads one variable from os.environ, fetching os through glue::import on every call.
 */
#include "glue/environment.hpp"
#include "glue/module_registry.hpp"

namespace nb = nanobind;

namespace morvane_protocol::glue {

nb::object env_value(const char *name) {
    // environ.get is given no default, so an unset name yields None.
    return glue::import("os").attr("environ").attr("get")(name);
}

} // namespace morvane_protocol::glue

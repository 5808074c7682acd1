#include "glue/environment.hpp"
#include "glue/module_registry.hpp"

namespace glue {

nb::object env_value(const char *name) {
    return glue::import("os").attr("environ").attr("get")(name);
}

} // namespace glue

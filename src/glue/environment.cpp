#include "glue/environment.hpp"
#include "glue/module_registry.hpp"

namespace glue {

std::optional<std::string> env_text(const char *name) {
    nb::object environ = glue::import("os").attr("environ");
    nb::object value = environ.attr("get")(name);
    if (value.is_none())
        return std::nullopt;
    return nb::cast<std::string>(value);
}

} // namespace glue

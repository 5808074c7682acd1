#include "glue/environment.hpp"
#include "glue/module_registry.hpp"

namespace glue {

nb::object env_value(const char *name) {
    return glue::import("os").attr("environ").attr("get")(name);
}

std::optional<std::string> env_text(const char *name) {
    nb::object value = env_value(name);
    if (value.is_none())
        return std::nullopt;
    return nb::cast<std::string>(value);
}

} // namespace glue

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

bool env_flag(const char *name, const char *default_text) {
    std::string text = env_text(name).value_or(default_text);
    nb::object lowered = nb::str(text.c_str()).attr("lower")();
    auto v = nb::cast<std::string>(lowered);
    return v == "true" || v == "1" || v == "yes";
}

nb::object env_int(const char *name, nb::handle fallback) {
    nb::object environ = glue::import("os").attr("environ");
    nb::object value = environ.attr("get")(name);
    if (value.is_none())
        return nb::borrow(fallback);
    return glue::import("builtins").attr("int")(value);
}

} // namespace glue

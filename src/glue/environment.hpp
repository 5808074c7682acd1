// Settings read from the environment.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

#include <optional>
#include <string>

namespace nb = nanobind;

namespace glue {

// A boolean flag: the value (or `default_text` when unset), lower-cased, is "true", "1" or "yes".
bool env_flag(const char *name, const char *default_text);

// The variable converted with the interpreter's own int(text), or `fallback` when it is unset.
// A malformed value raises the interpreter's ValueError.
nb::object env_int(const char *name, nb::handle fallback);

// The variable's text, or std::nullopt when unset.
std::optional<std::string> env_text(const char *name);

} // namespace glue

// The environment as the interpreter sees it (os.environ, so that what tests set there counts). The
// package's settings are read through morvane_protocol/utils/read_setting.hpp, which builds on this.
#pragma once

#include <nanobind/nanobind.h>

namespace morvane_protocol::glue {

// The variable's value as os.environ holds it (a str; undecodable bytes are lone surrogates), or None
// when unset.
nanobind::object env_value(const char *name);

} // namespace morvane_protocol::glue

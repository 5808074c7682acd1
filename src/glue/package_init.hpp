// The module init of the extension, which is the package itself.
#pragma once

#include "glue/glue.hpp"

namespace morvane_protocol::glue {

// What PyInit_<package> returns: the package's module definition, whose exec step initialises
// nanobind, makes the module a package found by the package's own finder, and runs `body`. A failed
// load raises the original exception (a malformed environment value its ValueError, a failed timing
// check its AssertionError) and leaves no module of the package in sys.modules, so that a later
// import starts afresh.
PyObject *package_init(const char *name, ModuleBody body);

} // namespace morvane_protocol::glue

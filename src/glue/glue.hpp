// The interpreter glue shared by every module of the package, one header per concern; this header
// includes the general ones:
//  - glue/module_registry.hpp: the package's dotted modules, imports from C++;
//  - glue/py_class.hpp: classes whose bases are Python classes;
//  - glue/gil.hpp: releasing the GIL, the main thread, running signal handlers;
//  - glue/waits.hpp: the one timed wait and the waits built on it;
//  - glue/environment.hpp: settings read from the environment;
//  - glue/handling_exception.hpp and glue/truthy.hpp: the exception being handled, a value's truth.
// Beside them: glue/modules.hpp (references kept for the process), glue/errors.hpp (raising, the one
// C++-to-Python translator, carry_on), glue/locks.hpp (holding interpreter locks),
// glue/deferred_signals.hpp (signal handlers held back around another library's code that
// must not be interrupted), glue/native_types.hpp (bound C++ types), glue/threads.hpp (threads with C++
// targets, their exit-safe join, components stopped at exit), glue/exit.hpp (waits and the interpreter's
// exit), glue/process.hpp (what a forked child must not run) and
// glue/package_init.hpp (the extension's init).
#pragma once

#include "glue/environment.hpp"
#include "glue/exit.hpp"
#include "glue/gil.hpp"
#include "glue/handling_exception.hpp"
#include "glue/module_registry.hpp"
#include "glue/py_class.hpp"
#include "glue/truthy.hpp"
#include "glue/waits.hpp"

#include <nanobind/nanobind.h>
#include <nanobind/stl/string.h>

namespace nb = nanobind;

// The interpreter glue shared by every module of the package, one header per concern (with its source, where
// it has one). This header includes the general ones, marked *.
//
// Where things are (glue/):
//   checks.hpp              the results of the interpreter's C API checked: a failed call raises its error
//   clock.hpp               the one monotonic clock, without any interpreter header (pure C++ reads it too)
//   daemon_call.hpp         a call on a daemon thread waited for with a time limit; native daemon threads
//   deferred_signals.hpp    signal handlers held back around another library's code that must not be interrupted
//   environment.hpp *       settings read from the environment as the interpreter sees it
//   errors.hpp              raising, the one C++-to-Python translator, carry_on
//   exit.hpp *              native waits and the interpreter's exit: parking, the exit hook that wakes waits
//   exit_steps.hpp          the package's exit steps, in one fixed order
//   gil.hpp *               releasing the GIL, the main thread, running signal handlers
//   handling_exception.hpp *  the exception being handled, set from C++ for a scope
//   interned.hpp            attribute names interned once, for code that reads them per frame or per item
//   iteration.hpp           the one next(iterator) of C++ loops over interpreter iterators
//   locks.hpp               holding interpreter locks and native re-entrant locks; short C++ mutexes
//   logging.hpp             records that carry a caught exception; handler errors off for a scope
//   module_registry.hpp *   the package's dotted modules, imports from C++
//   modules.hpp             references kept until the process ends (module handles, globals)
//   native_types.hpp        bound C++ types across repeated loads, their garbage-collector slots
//   object_queue.hpp        a queue of interpreter objects whose waits release the GIL
//   package_init.hpp        the extension's init
//   process.hpp             what a forked child must not run: the process that made an object
//   py_class.hpp *          classes whose bases are Python classes
//   signatures.hpp          the __signature__ of the package's functions
//   teardown.hpp            what a destructor checks before it touches the interpreter
//   threads.hpp             threads with C++ targets, their exit-safe join, components stopped at exit
//   truthy.hpp *            the truth of a Python value
//   waits.hpp *             the one timed wait and the waits built on it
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

// What belongs to the process that made it.
//
// A model may fork (multiprocessing forks by default on Linux): the child inherits the interpreter's
// exit hooks and signal handlers, but none of the threads that they would stop or wait for, and locks
// that another thread held at the fork stay taken for good. Nothing of the package may run in such a
// child: the exit steps and the components are listed with the id of the process that listed them and
// run only there (glue/exit_steps.hpp, glue/threads.hpp), the native waits are forgotten in the child
// (glue/exit.hpp), and signal handlers are installed through set_signal_handler, which gives a forked
// child back the dispositions that the package replaced.
#pragma once

#include "glue/glue.hpp"

#include <sys/types.h>

namespace morvane_protocol::glue {

// The id of the calling process. Needs no GIL.
pid_t process_id();

// signal.signal(signum, handler), for a handler that belongs to this process. In a forked child, a
// handler installed here that is still installed is replaced, before the child runs anything else, by
// the disposition in place before the package's first handler for `signum` (the default action when
// that was not a handler of the interpreter). Main thread only (as signal.signal); needs the GIL.
void set_signal_handler(int signum, nanobind::handle handler);

} // namespace morvane_protocol::glue

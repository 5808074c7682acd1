// The package's exit steps: what runs when the interpreter exits, in one fixed order.
//
// The package installs one hook of its own at import (glue/exit.cpp), registered with the interpreter to
// run before it joins its non-daemon threads and its thread pools' workers (the pools' own joining hook
// is registered first, so it runs after ours). That hook runs the steps below in this order, whatever
// the order in which modules were imported or objects were made:
//
//  1. Stop the runners. Each started runner that has not stopped yet is stopped, and the control
//     connection and a start() on another thread are given a moment to leave native code: the polling
//     threads and the task threads are non-daemon and would otherwise keep the joins waiting for ever.
//     First, because stopping a runner also stops its tasks and their components cleanly.
//  2. Stop the components (glue/threads.hpp): the watchdogs, refreshers and uploaders still running are
//     asked to end and their threads are awaited a bounded time. After the runners, whose stop ends
//     most of them; before the waits are woken, because a component's last work (an upload) may still
//     wait in the interpreter.
//  3. Shut the health servers down: a daemon thread serving probes would otherwise re-take the GIL
//     after finalization began. After the runners, so that probes answer until the runner has stopped.
//  4. Release the stream readers: readers whose consumers are gone would hold the reader pool's join
//     (which runs right after this hook) for ever.
//  5. Wake the native waits (glue/exit.hpp, begin_exit): every listed wait learns that the exit has
//     begun and its thread leaves native code while the interpreter still runs normally. Last, because
//     the steps before it may still need those waits.
//
// Then the interpreter joins its threads, and afterwards runs its ordinary exit hooks:
//
//  6. Stop each runner again (at_exit_after_joins): one interpreter exit hook per runner, which calls
//     its `stop` once every thread has ended; `atexit.unregister(runner.stop)` removes it.
//
// Every step holds what it stops weakly: an object dropped by its owner is freed as usual, and its
// step is skipped. Within one step, entries run in the reverse order of their listing, like the
// interpreter's own hooks.
#pragma once

#include "glue/glue.hpp"

namespace morvane_protocol::glue {

// The steps that run before the interpreter joins its threads, in their order.
enum class ExitStep {
    StopRunners,
    StopComponents, // built in: stop_components_at_exit (glue/threads.hpp)
    ShutHealthServers,
    ReleaseStreamReaders,
    WakeNativeWaits, // built in: begin_exit (glue/exit.hpp)
};

// Lists `run(owner)` to run at `step` while `owner` lives; `owner` is held weakly. An error that `run`
// raises is reported as unraisable, with `what` as its context, and the later entries still run.
// Needs the GIL.
void at_exit(ExitStep step, nanobind::handle owner, void (*run)(nanobind::handle owner), const char *what);

// Lists `run()` to run at `step`; listing the same function again has no effect. Needs the GIL.
void at_exit(ExitStep step, void (*run)(), const char *what);

// Registers `callable` (a bound method such as `runner.stop`) as an interpreter exit hook, which runs
// after the threads have been joined, holding its object weakly. The hook compares equal to
// `callable`, so that `atexit.unregister(callable)` removes it. A callable that is not a bound method,
// or whose object cannot be referred to weakly, is registered as it is. Needs the GIL.
void at_exit_after_joins(nanobind::handle callable);

// The hook's body: runs the steps above in their order. Called by the package's one exit hook; needs
// the GIL.
void run_exit_steps();

} // namespace morvane_protocol::glue

// Interpreter threads with C++ targets, their exit-safe join, and the live components that the exit
// hook stops before the interpreter joins its threads.
//
// A component is an object with a thread of its own (a watchdog, a refresher, an uploader): its thread
// runs native code and may wait in the interpreter (threading.Event.wait). The interpreter does not
// join daemon threads, and one that re-takes the GIL after finalization began is unwound through its
// C++ frames; so a component lists itself with list_component when its thread starts, and one of the
// package's exit steps (glue/exit_steps.hpp) asks every listed component to stop and waits a bounded
// time for its thread, before a later step marks the exit and wakes the native waits.
//
//     constexpr glue::Component kWatchdog{&stop_for_exit, [] { return 2.0; }};
//     nanobind::object thread = glue::make_thread(self.attr("_run"), nullptr, /*daemon=*/true);
//     glue::list_component(self, thread, kWatchdog);
//     thread.attr("start")();
//     ...
//     glue::join(thread);  // in stop(wait=True)
#pragma once

#include "glue/glue.hpp"

#include <optional>

namespace morvane_protocol::glue {

// threading.Thread(target=target, name=name, args=args, daemon=daemon), not started. A null `name`
// keeps the interpreter's default name, no `daemon` the creating thread's flag; an invalid `args`
// handle passes no arguments.
nanobind::object make_thread(nanobind::handle target, const char *name = nullptr,
                             std::optional<bool> daemon = std::nullopt,
                             nanobind::handle args = nanobind::handle());

// Waits until `thread` has ended or `timeout` seconds have passed (none: no limit; a negative value
// counts as 0); returns whether it ended. The GIL is released while waiting. On the main thread the
// wait runs in short slices with the signal handlers running between them (their exception
// propagates). Any other thread gives up (returns false) once the interpreter's exit has begun, so
// that no thread is left waiting in native code when finalization begins. Joining the calling
// thread raises RuntimeError, as Thread.join does; a thread that never started counts as ended.
bool join(nanobind::handle thread, std::optional<double> timeout = std::nullopt);

// What the exit hook does with one kind of component.
struct Component {
    // Asks the owner's thread to end; must not block. Called with the GIL held.
    void (*stop)(nanobind::handle owner);
    // How long, in seconds from the start of the hook, the hook waits for the owner's thread.
    double (*exit_budget)();
};

// Lists `owner`, whose thread is `thread`, until that thread has ended: both are held weakly (the
// interpreter keeps a running thread's object). Call it before the thread starts. Needs the GIL.
void list_component(nanobind::handle owner, nanobind::handle thread, const Component &kind);

// Whether the exit hook has begun stopping the components: a component started now would outlive it.
bool components_stopping();

// The exit step that stops the components: stops every listed component whose thread runs, then waits
// for their threads, each until its budget is spent. An error of one component is reported as unraisable and
// does not keep the others from being stopped. Needs the GIL.
void stop_components_at_exit();

} // namespace morvane_protocol::glue

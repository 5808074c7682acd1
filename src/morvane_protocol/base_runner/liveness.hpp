// The runner's liveness, which the health probe's /healthz/liveness answers from
// (HealthProbeRequestHandler.is_alive); this is its one writer, and the rule lives here. A runner is alive once
// a polling iteration has begun, and not while it stops or after, nor from the moment one of its polling loops has
// ended while it was not stopping, nor while none of its outputs moves.
#pragma once

#include <nanobind/nanobind.h>

namespace morvane_protocol::base_runner::liveness {

// A new runner: not alive until a polling iteration begins.
void runner_constructed();
// A polling iteration begins: alive, unless the runner stops, a loop has ended, or `outputs_held_up`.
void iteration_began(nanobind::handle runner, bool outputs_held_up);
// A polling loop ended while the runner was not stopping: not alive from now on.
void loop_ended(nanobind::handle runner);
// The runner stops (stop(), force_stop(), SIGTERM).
void stopping();
// None of the runner's outputs has moved for the stall time.
void outputs_held_up();
// The runner's outputs move again: alive again, unless the runner stops or a loop has ended.
void outputs_moving(nanobind::handle runner);

} // namespace morvane_protocol::base_runner::liveness

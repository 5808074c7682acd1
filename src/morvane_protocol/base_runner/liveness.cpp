// The one writer of the runner's liveness (HealthProbeRequestHandler.is_alive) and its rule.
#include "morvane_protocol/base_runner/liveness.hpp"

#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::liveness {

namespace {

void write(bool alive) {
    nb::setattr(polling::imported("HealthProbeRequestHandler", "morvane_protocol.utils.health"), "is_alive",
                nb::bool_(alive));
}

// Whether nothing keeps the runner from being alive but its outputs. The test and the write that follows happen
// under the GIL with no Python code between them, so an ending loop's or a stop's clear is never overwritten.
bool may_live(nb::handle runner) {
    if (truthy(runner.attr("is_stop")))
        return false;
    StateRef state = state_of(runner);
    return !state || !state->loop_ended.load();
}

} // namespace

void runner_constructed() {
    write(false);
}

void iteration_began(nb::handle runner, bool outputs_held_up) {
    if (!outputs_held_up && may_live(runner))
        write(true);
}

void loop_ended(nb::handle runner) {
    if (StateRef state = state_of(runner))
        state->loop_ended.store(true);
    write(false);
}

void stopping() {
    write(false);
}

void outputs_held_up() {
    write(false);
}

void outputs_moving(nb::handle runner) {
    if (may_live(runner))
        write(true);
}

} // namespace morvane_protocol::base_runner::liveness

// start(), stop() and force_stop(), and the stop at the interpreter's exit.
#include "glue/checks.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/base_runner/liveness.hpp"
#include "morvane_protocol/base_runner/runner.hpp"

#include <signal.h>

#include <atomic>
#include <optional>
#include <vector>

namespace nb = nanobind;
using namespace nb::literals;

namespace morvane_protocol::base_runner {

namespace {

// How long the exit hook waits for a stopped runner's control connection to leave native code.
constexpr double kControlExitWait = 5.0;

// The process in which a signal has stopped a runner (SIGTERM ran its stop, or an interrupt ended its polling
// loop); 0 while none has. A forked child inherits the value but is another process.
std::atomic<pid_t> g_signal_stopped_in{0};
// How many times a signal has stopped a runner: a start() that returns knows whether one did while it ran.
std::atomic<unsigned> g_signal_stops{0};

// Whether `handler` is a SIGTERM handler of the package: a runner's stop, or the process clean-up's handler.
bool runner_sigterm_handler(nb::handle handler) {
    if (is_clean_up_handler(handler))
        return true;
    nb::object owner = nb::getattr(handler, "__self__", nb::none());
    return !owner.is_none() &&
           glue::check(PyObject_IsInstance(owner.ptr(), g_module.attr("BaseRunner").ptr())) == 1;
}

// After a signal has stopped a runner, the process's exit keeps the status of that stop: a further SIGTERM or
// SIGINT from start()'s return on, and while the interpreter exits, is ignored. Otherwise an interrupt would break
// off the joins of the runner's threads ("Exception ignored on threading shutdown"), and once the interpreter has
// given the signals their default action back, late in its finalization, either signal would end the process
// with its own status. The exit hook alone comes too late: a signal that arrives after the script's last line
// and before the hook runs is handled by the first code of the interpreter's exit. Handlers that the model
// installed itself are kept.
void ignore_further_stop_signals() {
    if (g_signal_stopped_in.load() != glue::process_id() || !glue::is_main_thread())
        return;
    nb::object signal_mod = glue::import("signal");
    nb::object ignore = signal_mod.attr("SIG_IGN");
    if (runner_sigterm_handler(signal_mod.attr("getsignal")(SIGTERM)))
        glue::set_signal_handler(SIGTERM, ignore);
    if (signal_mod.attr("getsignal")(SIGINT).is(signal_mod.attr("default_int_handler")))
        glue::set_signal_handler(SIGINT, ignore);
}

} // namespace

void note_stopped_by_signal() {
    g_signal_stopped_in.store(glue::process_id());
    g_signal_stops.fetch_add(1);
}

void start(nb::handle self) {
    StateRef state = state_of(self);
    // A runner is started once: after its stop, the stop flag stays set and nothing would be served. (A stop
    // before the first start, a SIGTERM during the set-up, lets start() return at once instead.)
    if (state && state->was_started() && truthy(self.attr("is_stop")))
        glue::raise(PyExc_RuntimeError, "runner already stopped: a stopped runner does not start again");
    // One start() at a time: a second one, while the first runs, would open a second control stream and
    // a second set of polling loops.
    if (state && !state->begin_start())
        glue::raise(PyExc_RuntimeError, "runner already started");
    struct Returned {
        const StateRef &state;
        ~Returned() {
            if (state)
                state->change_starts(-1);
        }
    } returned{state};

    const unsigned signal_stops_before = g_signal_stops.load();
    self.attr("_run_init_process")();
    nb::object logger = self.attr("logger");
    if (truthy(g_module.attr("MORVANE_CONTROL_CHANNEL_ENABLE"))) {
        glue::make_thread(g_module.attr("_start_control_connection"), "control-connection", true,
                          nb::make_tuple(self))
            .attr("start")();
        logger.attr("info")("Control connection thread started");
    } else {
        logger.attr("info")("Control connection thread disabled by MORVANE_CONTROL_CHANNEL_ENABLE");
    }
    self.attr("_long_poll_loop")();
    // A signal stopped the runner while it served: the process is on its way out.
    if (g_signal_stops.load() != signal_stops_before)
        ignore_further_stop_signals();
}

namespace {

// What a stop does once the flags are set and the stop is logged, in this order: stops the tasks,
// cancels the open streams, shuts the polling pool down, then the abort pool. With
// `only_free_locks`, a step whose lock is taken is skipped instead of waited for.
void stop_steps(nb::handle self, bool forced, bool only_free_locks = false) {
    auto take = [&](const char *name) {
        return only_free_locks ? std::make_unique<HeldLock>(self.attr(name), std::try_to_lock)
                               : std::make_unique<HeldLock>(self.attr(name));
    };
    if (auto lock = take("auto_annotation_tasks_lock"); lock->held()) {
        nb::object tasks = builtin("list")(self.attr("auto_annotation_tasks").attr("values")());
        if (forced || nb::len(tasks) < 2) {
            for (nb::handle task : tasks)
                task.attr("stop")("wait"_a = !forced);
        } else {
            // A waiting stop may take up to the task's stop bound (a model call that does not return):
            // the tasks stop side by side, so that the runner's stop takes one bound, not one per task.
            // A task whose thread cannot start (the interpreter is exiting) is stopped here.
            std::vector<nb::object> stops;
            std::vector<nb::handle> here;
            for (nb::handle task : tasks) {
                nb::object thread =
                    glue::make_thread(task.attr("stop"), "task-stop", std::nullopt, nb::make_tuple(true));
                try {
                    thread.attr("start")();
                    stops.push_back(thread);
                } catch (nb::python_error &e) {
                    if (!e.matches(PyExc_RuntimeError))
                        throw;
                    here.push_back(task);
                }
            }
            for (nb::handle task : here)
                task.attr("stop")("wait"_a = true);
            for (nb::object &thread : stops)
                glue::join(thread);
        }
    }
    if (auto lock = take("_active_streams_lock"); lock->held()) {
        nb::object streams = builtin("list")(self.attr("_active_streams"));
        for (nb::handle stream : streams)
            stream.attr("cancel")();
    }
    if (nb::hasattr(self, "pool")) {
        nb::object pool = self.attr("pool");
        if (truthy(pool)) {
            if (forced)
                pool.attr("shutdown")("wait"_a = false, "cancel_futures"_a = true);
            else if (polling::in_iteration())
                // Called by a model on a polling thread, which cannot wait for itself: the loops end at
                // their stop check once their iterations are over.
                pool.attr("shutdown")("wait"_a = false);
            else if (!only_free_locks)
                pool.attr("shutdown")("wait"_a = true);
        }
    }
    if (!forced)
        g_module.attr("shutdown_abort_executor")();
}

} // namespace

void stop_runner(nb::handle self, bool forced, nb::handle signum) {
    StateRef state = state_of(self);
    // A forked child has none of the runner's threads, calls or tasks (and may hold locks that a thread
    // of the parent held at the fork): its exit hook, or a model's call, stops nothing.
    if (state && state->forked_child())
        return;
    if (!signum.is_none())
        note_stopped_by_signal();
    const bool other_thread = !glue::is_main_thread();
    if (state && other_thread && state->has_exit_begun()) {
        // Another thread (a daemon thread of the model's) while the interpreter exits: the exit's own stop does
        // the steps. This thread only sets the flags, which calls nothing that could give up the GIL, so that
        // it is never inside the stop's steps (in the interpreter, under the frames of this stop) when the
        // interpreter finalizes and ends it by unwinding it, which those frames cannot take.
        self.attr("is_stop") = true;
        state->request_stop();
        liveness::stopping();
        return;
    }
    // The exit waits, a bounded time, for the stops that other threads have begun.
    std::optional<CountedActivity> counted;
    if (other_thread)
        counted.emplace(state, &RunnerState::change_stops);
    self.attr("is_stop") = true;
    // The control connection's pauses end at once.
    if (state)
        state->request_stop();
    liveness::stopping();
    {
        glue::LoggingErrorsOff guard;
        g_module.attr("logger").attr("info")(forced ? "Force stopping runner..." : "Stopping runner...");
    }
    if (!signum.is_none() && glue::is_main_thread()) {
        // Running as a signal handler: the interrupted code on this thread may hold the task lock, the
        // streams lock or a lock of the pools, and would never get to release it while the handler
        // waited for it. The remaining steps run, in their order, on a thread of their own, which
        // takes each lock once it is free.
        nb::object steps = nb::cpp_function([runner = nb::borrow(self), forced]() { stop_steps(runner, forced); },
                                            nb::name("stop_steps"));
        try {
            glue::make_thread(steps, "runner-stop").attr("start")();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_RuntimeError))
                throw;
            // No new thread at interpreter shutdown: do here what needs no lock held elsewhere; a
            // stop already under way on this thread (the exit hook) does the rest.
            stop_steps(self, forced, true);
        }
        return;
    }
    stop_steps(self, forced);
}

namespace {

void keep_channel_for_process_life(nb::handle self) {
    nb::object channel = nb::getattr(self, "channel", nb::none());
    if (!channel.is_none())
        channel.release(); // deliberately never given back
}

} // namespace

// Registered to run before the interpreter joins its threads at exit: stops a started runner while
// polling threads, tasks or the control connection may still run, so that those threads end and the
// exit does not wait for them for ever; then waits, briefly, until the control connection has left
// native code. This holds also for a runner whose start() still runs on another thread: once the
// interpreter is exiting, its thread pools refuse new work, so such a runner could not go on polling
// anyway, and stopping it first keeps it from opening new calls while the interpreter shuts down.
//
// It also keeps the runner's channel for the rest of the process. Freeing a channel closes it, and
// gRPC's close waits until every call the channel knows of has ended. An interrupt that lands inside
// gRPC's own code while a call is opened (with one loop the main thread opens the calls, and signal
// handlers run there) can leave a call registered that nothing will ever serve, or the channel's lock
// taken for good; the close at finalization would then wait for ever. The process's end closes the
// connection anyway.
void stop_before_thread_join(nb::handle self) {
    keep_channel_for_process_life(self);
    try {
        ignore_further_stop_signals();
        StateRef state = state_of(self);
        if (!state)
            return;
        // A stop that a thread of the model's is running ends while the interpreter still runs normally; stops
        // that such threads begin from now on only set the flags.
        state->begin_exit_and_wait_stops_returned(kControlExitWait);
        // A runner that was never started has no thread to end; one stopped already (a SIGTERM, a
        // direct call) is not stopped again here. The exit hook repeats the stop after the joins.
        if (state->was_started() && !truthy(self.attr("is_stop")))
            self.attr("stop")();
        // A runner that is stopping (stopped here or before) lets its control connection and a start()
        // still running leave native code.
        if (truthy(nb::getattr(self, "is_stop", nb::bool_(false)))) {
            state->request_exit();
            state->wait_control_connections_ended(kControlExitWait);
            // A start() running on a daemon thread returns once its loops have ended; let it leave native
            // code now, while the interpreter still runs: after finalization began it could not.
            state->wait_starts_returned(kControlExitWait);
        }
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("stopping the runner at exit");
    }
}

} // namespace morvane_protocol::base_runner

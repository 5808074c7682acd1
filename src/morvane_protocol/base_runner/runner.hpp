// What the sources of the runner module (morvane_protocol.base_runner) share: the module's handle, the
// runner's native state, and the functions through which one responsibility calls another.
//
// Where things are (base_runner/):
//   module.cpp            the module body: imports, module-level names, the bindings of BaseRunner
//   construction.cpp      BaseRunner.__init__, __getattr__, __str__, check_admission
//   state.hpp/.cpp        RunnerState: exit wake-up, counts of control connections and starts
//   lifecycle.cpp         start(), stop(), force_stop(), the stop before the interpreter joins its threads
//   stub.cpp              the API stub and its renewal; the registry of open streams
//   control_connection.cpp  the control stream that listens for cancellations
//   abort.cpp             item aborts: callback, abort pool, recently aborted ids
//   process_cleanup.cpp   parent-death signal, process group, SIGTERM/SIGCHLD handlers
//   liveness.hpp/.cpp     the runner's liveness (the health probe's is_alive): its one writer and its rule
//   semaphore.hpp/.cpp    MultiAcquireSemaphore
//   runner_types.cpp      the types the class shows: its constructor's signature, its attributes' types
//   polling.hpp           what the sources of the work polling share; they are:
//     loops.cpp             _long_poll_loop: the polling threads, one loop per thread, pauses
//     iteration.cpp         one iteration: open the call, take the first item, run its method path, post the
//                           outputs, handle failures, clean up
//     iteration_call.hpp/.cpp  IterationCall, one iteration's call to the API, declared with its operations
//     lingering_calls.cpp   closed calls kept until the API ends them
//     send_backlog.hpp/.cpp the messages of the runner's calls that wait to be sent, and their bound (no
//                           interpreter)
//     send_events.hpp/.cpp  the one place where the loops wait for the send side, and the events that wake them
//                           (no interpreter)
//     send_waits.cpp        the loops' waits for room in the send backlog and for a large output's call to end
//     send_watch.cpp        cancels the calls whose outputs do not move, and tells when none of the runner's move
//     stream_iterators.cpp  the send iterator (request side) and the receive iterator (API messages)
//     reads.cpp             timed reads of the next message and of the initial metadata
//     read_executor.cpp     the loop's read executor (idle_read_slack.hpp: the timer slack of an idle loop's
//                           reads; no interpreter)
//     method_paths.cpp      unary, server-streaming and bidirectional paths, input permits, task hand-off
//     model_call.cpp        the end of a forked child that leaves a model call (model_call)
//     chunking.cpp          safe_copy_field, process_chunked_request
//     lazy_sequences.cpp    the generator-like objects the paths are made of
//     messages.cpp          statuses, requests, the opening message, redaction for logs
//     model_outputs.cpp     checks of what the model methods give, the close of a streaming method's outputs
//     module_names.cpp      the runner module's names and constants, read at use time
//     request_ids.cpp       the request ids (random UUIDs)
//     truncation.cpp        _truncate_runner_item_output (output_scan.hpp, utils/wire.hpp and utf8_cut.hpp
//                           need no interpreter; utils/wire_descriptors.hpp reads the field numbers)
#pragma once

#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/locks.hpp"
#include "glue/logging.hpp"
#include "glue/modules.hpp"
#include "morvane_protocol/base_runner/state.hpp"

#include <string>

namespace morvane_protocol::base_runner {

using glue::HeldLock;
using glue::truthy;

// The module object of the latest load. Its names are read at use time (g_module.attr), so that what tests
// and other code patch there takes effect.
extern glue::ProcessRef g_module;
// getattr(builtins, name)
nanobind::object builtin(const char *name);
// threading.Lock()
nanobind::object new_lock();

using glue::log_with_exception;

constexpr const char *kDefaultBaseUrl = "https://api.morvane.com";

// abort.cpp
nanobind::object get_item_id();
void register_item_abort_callback(nanobind::handle callback);
void default_abort_callback(nanobind::handle item_id);
nanobind::object get_abort_executor();
void shutdown_abort_executor();
void trigger_abort(nanobind::handle runner, nanobind::handle item_id);
// Whether `item_id` is among the recently aborted items.
bool recently_aborted(nanobind::handle item_id);

// control_connection.cpp
void start_control_connection(nanobind::handle runner);
// Whether a response of the API cancels the one item it carries (its status code RUNNER_ITEM_CANCELLED).
bool is_cancellation(nanobind::handle response);
// Whether `e` is the end of a call after the runner's stop has begun: the stop's own cancellation, or a failure
// to reach the API (UNAVAILABLE, DEADLINE_EXCEEDED), which the stop makes no reason to reconnect.
bool ended_at_stop(nanobind::handle runner, nanobind::python_error &e);

// process_cleanup.cpp
void run_init_process(nanobind::handle self);
// Whether `handler` is the SIGTERM handler that the process clean-up installed last.
bool is_clean_up_handler(nanobind::handle handler);

// stub.cpp
void update_stub(nanobind::handle self, nanobind::handle current_active_stub);
// Whether `e`, or an error it came from, is a refusal of work by an executor that was shut down or by the
// interpreter's shutdown.
bool executor_shut_down(nanobind::python_error &e);
void register_stream(nanobind::handle self, nanobind::handle stream);
void unregister_stream(nanobind::handle self, nanobind::handle stream);
nanobind::str task_runner_item_ids(nanobind::handle self);

// lifecycle.cpp
void start(nanobind::handle self);
void stop_runner(nanobind::handle self, bool forced, nanobind::handle signum);
// The runner's hook that runs before the interpreter joins its threads at exit.
void stop_before_thread_join(nanobind::handle self);
// Records that a signal has stopped a runner of this process (its stop ran as the SIGTERM handler, or an
// interrupt ended its polling loop): the process's exit then ignores further SIGTERM and SIGINT.
void note_stopped_by_signal();

// runner_types.cpp
// The signature that BaseRunner.__init__ shows (nanobind::sig), its further keywords typed as the Runner fields.
std::string runner_init_signature();
// Sets the class's __annotations__: the types of a runner's attributes, for type checkers.
void declare_runner_attributes(nanobind::handle runner_class);

// construction.cpp
// The default of the identifiers that the constructor requires: stands for an argument left out.
nanobind::handle missing_argument();
void runner_init(nanobind::handle self, nanobind::handle runner_id, nanobind::handle nodepool_id,
                 nanobind::handle compute_cluster_id, nanobind::handle user_id,
                 nanobind::handle check_runner_exists, nanobind::handle base_url, nanobind::handle pat,
                 nanobind::handle token, nanobind::handle num_parallel_polls, nanobind::handle health_check_port,
                 nanobind::kwargs kwargs);
nanobind::object runner_getattr(nanobind::handle self, nanobind::str name);
nanobind::str runner_str(nanobind::handle self);
bool check_admission(nanobind::handle self);

namespace polling {
// loops.cpp: BaseRunner._long_poll_loop
void long_poll_loop(nanobind::handle self);
// iteration.cpp: whether the calling thread is inside a polling iteration (a model call included)
bool in_iteration();
// truncation.cpp: BaseRunner._truncate_runner_item_output
nanobind::object truncate_runner_item_output(nanobind::handle self, nanobind::handle result);
} // namespace polling

} // namespace morvane_protocol::base_runner

// The control connection: a ProcessRunnerItems stream of its own that listens for cancellations and
// triggers the abort of the cancelled item; it reconnects until the runner stops.
#include "glue/teardown.hpp"
#include "morvane_protocol/base_runner/read_executor.hpp"
#include "morvane_protocol/base_runner/runner.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace morvane_protocol::base_runner {

bool is_cancellation(nb::handle response) {
    nb::object items = response.attr("runner_items");
    if (nb::len(items) != 1)
        return false;
    nb::object code = items[0].attr("processing_info").attr("status").attr("code");
    return code.equal(g_module.attr("status_code_pb2").attr("RUNNER_ITEM_CANCELLED"));
}

bool ended_at_stop(nb::handle runner, nb::python_error &e) {
    nb::object grpc = glue::import("grpc");
    if (!e.matches(grpc.attr("RpcError")) || !truthy(nb::getattr(runner, "is_stop", nb::bool_(false))))
        return false;
    nb::object code_of = nb::getattr(e.value(), "code", nb::none());
    if (code_of.is_none())
        return false;
    // Once the stop has begun, a call that the stop cancelled, or that failed because the API cannot be reached
    // (the failure of a call opened just before the stop, or of one that the stop's cancellation overtook), ends
    // the loop or the control connection at its next look at the stop flag: there is nothing to reconnect.
    nb::object code = code_of();
    nb::object codes = grpc.attr("StatusCode");
    return code.equal(codes.attr("CANCELLED")) || code.equal(codes.attr("UNAVAILABLE")) ||
           code.equal(codes.attr("DEADLINE_EXCEEDED"));
}

namespace {

constexpr double kControlErrorBackoff = 5.0;
constexpr double kControlPause = 1.0;
// How long a read may still come after its call has ended.
constexpr double kReadAfterEnd = 2.0;

struct ControlIdentity {
    nb::object control_runner_id;
    nb::object runner_replica_id;
    nb::object user_app_id;
    nb::object nodepool_id;
    nb::object compute_cluster_id;
    nb::object auth_helper;
};

nb::object control_opening_message(const ControlIdentity &id) {
    nb::object status =
        g_module.attr("status_pb2")
            .attr("Status")("code"_a = g_module.attr("status_code_pb2").attr("RUNNER_STREAM_START"),
                            "description"_a = "Control connection");
    return g_module.attr("service_pb2")
        .attr("PostRunnerItemOutputsRequest")(
            "user_app_id"_a = id.user_app_id, "runner_id"_a = id.control_runner_id,
            "runner_replica_id"_a = id.runner_replica_id, "nodepool_id"_a = id.nodepool_id,
            "compute_cluster_id"_a = id.compute_cluster_id, "status"_a = status);
}

void pause(const StateRef &state, double seconds) {
    if (state)
        state->pause(seconds);
    else
        glue::sleep(seconds);
}

// Unregisters the pass's call however its listening ends.
class RegisteredCall {
public:
    RegisteredCall(nb::handle runner, nb::handle call) : runner_(nb::borrow(runner)), call_(nb::borrow(call)) {
        register_stream(runner_, call_);
        active_ = true;
    }
    void unregister() {
        active_ = false;
        unregister_stream(runner_, call_);
    }
    ~RegisteredCall() {
        if (!active_)
            return;
        if (glue::unwound_without_gil(runner_, call_))
            return;
        try {
            unregister();
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("unregistering the control stream");
        }
    }
    RegisteredCall(const RegisteredCall &) = delete;
    RegisteredCall &operator=(const RegisteredCall &) = delete;

private:
    nb::object runner_;
    nb::object call_;
    bool active_ = false;
};

// What one pass of the control connection opened.
struct ControlPass {
    nb::object send_queue;
    nb::object call;
    bool no_stub = false;
    bool given_up = false; // the interpreter exits while the pass waits for a call that gRPC does not end

    // Ends the request side: gRPC's thread that drains it would wait for ever.
    void end_requests() {
        if (send_queue.is_valid())
            send_queue.attr("put")(g_module.attr("END_OF_QUEUE"));
    }
};

// The responses of the control call, each read on a worker of its own (a daemon thread whose frames hold
// nothing that an unwinding at exit could release). The control thread waits for each read with the GIL
// released, in a wait that the interpreter's exit ends: it never sits inside gRPC's own waits, which re-take
// the GIL without the glue's check, and which nothing ends when gRPC is wedged (a KeyboardInterrupt that
// landed inside gRPC's making of a call can leave the channel's lock held for good). The runner's stop ends
// a read through the cancellation of the call.
class ControlReads {
public:
    explicit ControlReads(const StateRef &state) : state_(state) {}
    ~ControlReads() {
        if (glue::unwound_without_gil(executor_)) // leave it to the process's end
            return;
        executor_.reset(); // shuts the worker down; a read still in flight ends with its call
    }
    ControlReads(const ControlReads &) = delete;
    ControlReads &operator=(const ControlReads &) = delete;

    // From here on the call's end (its status has come) wakes a read's wait too: gRPC may leave a read pending
    // for good on a call that has ended.
    void watch_end(nb::handle call) {
        call_ = nb::borrow(call);
        if (!state_)
            return;
        RunnerState *st = state_.state;
        call.attr("add_done_callback")(nb::cpp_function([holder = state_.holder, st, ended = call_ended_](
                                                            nb::handle) { st->notify([&] { *ended = true; }); }));
    }

    // The next response; an invalid object at the end of the responses; nothing when the interpreter's exit
    // began first. The read's error is raised here.
    std::optional<nb::object> next(nb::handle call) {
        try {
            return run(builtin("next"), call);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_StopIteration))
                return nb::object();
            throw;
        }
    }

    // The call's initial metadata, once the API has sent it or the call has ended (a call that failed has
    // none: empty, with the call done); nothing when the interpreter's exit began first.
    std::optional<nb::object> initial_metadata(nb::handle call) { return run(call.attr("initial_metadata")); }

private:
    // fn(arg) (fn() without `arg`) on the worker, waited for as described above.
    std::optional<nb::object> run(nb::handle fn, nb::handle arg = nb::handle()) {
        if (!executor_)
            executor_ = std::make_unique<polling::ReadExecutor>();
        nb::object future = executor_->submit(fn, arg);
        if (state_) {
            auto done = std::make_shared<bool>(false);
            RunnerState *st = state_.state;
            future.attr("add_done_callback")(nb::cpp_function(
                [holder = state_.holder, st, done](nb::handle) { st->notify([&] { *done = true; }); }));
            std::shared_ptr<bool> ended = call_ended_;
            if (!st->wait_unless_exiting([&] { return *done || *ended; }) && !truthy(future.attr("done")()))
                return std::nullopt;
            // The read normally comes with the call's end, a moment after its status. One still pending
            // then is given up: its worker stays stranded in it and goes with this executor, and the call's
            // outcome is what the read would have given.
            if (!*done && !st->wait_unless_exiting([&] { return *done; }, glue::deadline_after(kReadAfterEnd)) &&
                !truthy(future.attr("done")())) {
                if (st->has_exit_begun() || glue::exiting())
                    return std::nullopt;
                executor_->shutdown(true);
                executor_.reset();
                nb::object code = call_.attr("code")();
                g_module.attr("logger").attr("debug")(
                    "Control connection read given up: its call has ended (%s) and the read did not.", code);
                if (code.equal(glue::import("grpc").attr("StatusCode").attr("OK")))
                    return nb::object();
                glue::raise_object(call_);
            }
        } else if (!glue::wait_future(future, std::nullopt)) {
            return std::nullopt;
        }
        return future.attr("result")();
    }

    const StateRef &state_;
    std::unique_ptr<polling::ReadExecutor> executor_;
    nb::object call_;
    std::shared_ptr<bool> call_ended_ = std::make_shared<bool>(false); // guarded by the state's mutex
};

// Opens the control stream and handles its messages until it ends.
void listen(nb::handle runner, const ControlIdentity &id, const StateRef &state, ControlPass &pass) {
    nb::object stub = runner.attr("stub");
    if (stub.is_none()) {
        pass.no_stub = true;
        pause(state, kControlPause);
        return;
    }
    nb::object end_of_queue = g_module.attr("END_OF_QUEUE");
    pass.send_queue = glue::import("queue").attr("Queue")();
    pass.send_queue.attr("put")(control_opening_message(id));
    // Pulled by gRPC on its own thread: a builtin iterator over the queue's get, so that no
    // native frame of ours sits on that thread while it waits.
    nb::object requests = builtin("iter")(pass.send_queue.attr("get"), end_of_queue);
    nb::object request_id = nb::str("runner-control-") + nb::str(glue::import("uuid").attr("uuid4")().attr("hex"));
    nb::object metadata = nb::make_tuple(nb::make_tuple(g_module.attr("REQ_ID_METADATA_REQUEST_KEY"), request_id),
                                         id.auth_helper.attr("metadata")[0]);
    pass.call = stub.attr("ProcessRunnerItems")(requests, "metadata"_a = metadata, "timeout"_a = nb::none(),
                                                "wait_for_ready"_a = false);
    RegisteredCall registered(runner, pass.call);
    // A stop between the test of the stop flag and the registration did not see this call.
    if (truthy(runner.attr("is_stop")))
        pass.call.attr("cancel")();
    nb::object logger = g_module.attr("logger");
    ControlReads reads(state);
    reads.watch_end(pass.call);
    // The stream is established once the API has answered it: with its initial metadata while the call goes
    // on, or with a first message. A call that nothing accepts (no server, a refused connection) fails first.
    bool established = false;
    auto log_established = [&] {
        if (established)
            return;
        established = true;
        logger.attr("info")("Control connection established, listening for cancellations...");
    };
    std::optional<nb::object> answered = reads.initial_metadata(pass.call);
    if (answered && !answered->is_none() && !truthy(pass.call.attr("done")()))
        log_established();
    for (;;) {
        std::optional<nb::object> next = answered ? reads.next(pass.call) : std::nullopt;
        if (!next) {
            // The interpreter exits and the call has not ended, although the stop cancelled it: gRPC is wedged.
            // Leave the call as it is: cancelling it, or dropping its last reference (which cancels it too),
            // would wait for gRPC's locks for good.
            pass.given_up = true;
            pass.end_requests();
            registered.unregister();
            nb::object(pass.call).release();
            return;
        }
        if (!next->is_valid())
            break;
        nb::object response = std::move(*next);
        log_established();
        if (!is_cancellation(response))
            continue;
        nb::object item_id = response.attr("runner_items")[0].attr("id");
        logger.attr("info")("Cancellation received on control connection for item_id: %s", item_id);
        trigger_abort(runner, item_id);
    }
    pass.send_queue.attr("put")(end_of_queue);
    logger.attr("info")("Control connection stream ended, reconnecting...");
    registered.unregister();
}

// One connection of the control stream, from its opening to its end. A pass that fails logs why and pauses
// before the next; one that the runner's stop cancelled ends quietly.
void control_pass(nb::handle runner, const ControlIdentity &id, const StateRef &state) {
    ControlPass pass;
    try {
        glue::carry_on([&] { listen(runner, id, state, pass); },
                       [&](nb::python_error &e) {
                           pass.end_requests();
                           // A call given up while still open is cancelled; cancelling one that has ended
                           // does nothing.
                           if (pass.call.is_valid())
                               pass.call.attr("cancel")();
                           nb::object logger = g_module.attr("logger");
                           if (ended_at_stop(runner, e)) {
                               // The stop cancelled the call, or the API was down when it came: nothing to
                               // reconnect, and nothing went wrong.
                               logger.attr("debug")("Control connection cancelled by the runner's stop.");
                               return;
                           }
                           if (e.matches(glue::import("grpc").attr("RpcError")))
                               log_with_exception(logger, "warning", e,
                                                  "Control connection gRPC error, reconnecting in 5s...");
                           else
                               log_with_exception(logger, "error", e,
                                                  "Control connection error, reconnecting in 5s...");
                           pause(state, kControlErrorBackoff);
                       });
    } catch (...) {
        // KeyboardInterrupt, SystemExit: the request side ends too.
        pass.end_requests();
        throw;
    }
    if (pass.given_up)
        g_module.attr("logger").attr("debug")("Control connection gave up its call at the interpreter's exit.");
    // No stub: the pass ends without its closing pause.
    if (!pass.no_stub)
        pause(state, kControlPause);
}

} // namespace

namespace {

void run_control_connection(nb::handle runner) {
    StateRef state = state_of(runner);
    CountedActivity count(state, &RunnerState::change_control_connections);

    ControlIdentity id;
    id.control_runner_id = nb::str("control-") + nb::str(runner.attr("runner_id"));
    id.runner_replica_id = runner.attr("runner_replica_id");
    id.user_app_id = runner.attr("user_app_id");
    id.nodepool_id = runner.attr("nodepool_id");
    id.compute_cluster_id = runner.attr("compute_cluster_id");
    id.auth_helper = runner.attr("auth_helper");
    g_module.attr("logger").attr("info")("Starting control connection with runner_id: %s", id.control_runner_id);
    while (!truthy(runner.attr("is_stop")))
        control_pass(runner, id, state);
    g_module.attr("logger").attr("info")("Control connection stopped");
}

} // namespace

void start_control_connection(nb::handle runner) {
    glue::park_if_unwound([&] { run_control_connection(runner); });
}

} // namespace morvane_protocol::base_runner

// The runner's API stub and its renewal, and the registry of the runner's open streams.
#include "morvane_protocol/base_runner/runner.hpp"

#include "glue/checks.hpp"
#include "glue/daemon_call.hpp"
#include "glue/deferred_signals.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner {

namespace {

void check_not_shutting_down() {
    // The refusal that the interpreter's thread pools give once its shutdown has begun.
#if PY_VERSION_HEX >= 0x030D0000
    bool shutting_down = Py_IsFinalizing() != 0;
#else
    bool shutting_down = _Py_IsFinalizing() != 0;
#endif
    if (!shutting_down) {
        nb::object pools = glue::import("concurrent.futures.thread");
        shutting_down = truthy(nb::getattr(pools, "_shutdown", nb::bool_(false)));
    }
    if (shutting_down)
        glue::raise(g_module.attr("_ExecutorShutdownError"),
                    "cannot schedule new futures after interpreter shutdown");
}

// Asks the client for a new stub and channel, on a daemon thread, for at most the read timeout. Returns the
// pair (stub, channel), or an invalid object when the creation timed out (reported already).
nb::object new_stub_and_channel(nb::handle self, nb::handle logger) {
    check_not_shutting_down();
    nb::object timeout = g_module.attr("GRPC_STREAM_READ_MESSAGE_TIMEOUT");
    glue::DaemonCallResult call = glue::call_on_daemon_thread(
        self.attr("auth_helper").attr("get_stub_and_channel"), "stub-update", nb::cast<double>(timeout));
    // Abandoned after the time limit: the call goes on by itself on its daemon thread and its result is dropped.
    if (!call.done ||
        (call.error.is_valid() && PyErr_GivenExceptionMatches(call.error.ptr(), PyExc_TimeoutError))) {
        logger.attr("warning")("Timed out creating new gRPC channel after %d seconds.", timeout);
        return nb::object();
    }
    nb::object pair = builtin("tuple")(call.value());
    size_t size = nb::len(pair);
    if (size != 2)
        glue::raise(PyExc_ValueError,
                    size < 2 ? "not enough values to unpack (expected 2, got " + std::to_string(size) + ")"
                             : "too many values to unpack (expected 2)");
    return pair;
}

// Takes a new stub and channel into use and resets the connection-error accounting.
void use_stub(nb::handle self, nb::handle pair, nb::handle logger) {
    {
        // The channel given up is finalised here, and gRPC's finaliser runs Python code: a signal handler run
        // inside it (a Ctrl-C's) would have its exception dropped there ("Exception ignored"), and the loop would
        // go on as if no interrupt had come. The handlers are held back until the old stub and channel are gone.
        glue::DeferredSignals deferred;
        nb::object old_stub = nb::getattr(self, "stub", nb::none());
        nb::object old_channel = nb::getattr(self, "channel", nb::none());
        self.attr("stub") = pair[0];
        self.attr("channel") = pair[1];
        old_stub.reset();
        old_channel.reset();
        deferred.finish();
    }
    {
        HeldLock error_lock(self.attr("_error_lock"));
        self.attr("_conn_error_count") = 0;
        self.attr("_last_successful_conn_time") = glue::import("time").attr("time")();
    }
    logger.attr("info")("Successfully created new gRPC channel.");
}

// A failed renewal: at interpreter shutdown the runner stops, else the failure is logged.
void report_stub_failure(nb::handle self, nb::handle logger, nb::python_error &e) {
    if (!executor_shut_down(e)) {
        log_with_exception(logger, "error", e, "Failed to create new gRPC channel");
        return;
    }
    log_with_exception(logger, "error", e, "Failed to create new gRPC channel due to interpreter shutdown");
    self.attr("is_stop") = true;
    if (StateRef state = state_of(self))
        state->request_exit();
}

} // namespace

bool executor_shut_down(nb::python_error &e) {
    nb::handle own = g_module.attr("_ExecutorShutdownError");
    // The error or one it came from (a failure of the call that the refusal interrupted).
    for (nb::object exc = nb::borrow(e.value()); !exc.is_none();) {
        if (glue::check(PyObject_IsInstance(exc.ptr(), own.ptr())) == 1)
            return true;
        // The interpreter's own thread pools (the client library's, say) refuse work with a plain
        // RuntimeError: its text is all that tells.
        if (glue::check(PyObject_IsInstance(exc.ptr(), PyExc_RuntimeError)) == 1 &&
            truthy(nb::str(exc).attr("startswith")(g_module.attr("RUNTIME_EXECUTOR_SHUTDOWN_ERROR"))))
            return true;
        nb::object cause = exc.attr("__cause__");
        exc = cause.is_none() ? nb::object(exc.attr("__context__")) : cause;
    }
    return false;
}

void update_stub(nb::handle self, nb::handle current_active_stub) {
    // A stopped runner makes no new channel: its calls were cancelled by the stop itself.
    auto stopped = [&] {
        return truthy(nb::getattr(self, "is_stop", nb::bool_(false)));
    };
    if (stopped() || (!current_active_stub.is_none() && !current_active_stub.is(self.attr("stub"))))
        return;
    HeldLock stub_lock(self.attr("_stub_update_lock"));
    if (stopped() || (!current_active_stub.is_none() && !current_active_stub.is(self.attr("stub"))))
        return;
    nb::object logger = g_module.attr("logger");
    glue::carry_on(
        [&] {
            if (nb::object pair = new_stub_and_channel(self, logger); pair.is_valid())
                use_stub(self, pair, logger);
        },
        [&](nb::python_error &e) { report_stub_failure(self, logger, e); });
}

void register_stream(nb::handle self, nb::handle stream) {
    HeldLock lock(self.attr("_active_streams_lock"));
    self.attr("_active_streams").attr("add")(stream);
    // A stop sets its flag before it cancels the streams under this lock: a stream opened by a loop that had
    // not yet seen the flag, and registered after the stop's sweep, is cancelled here, or its read would wait
    // out the whole stream budget and hold the stop back.
    if (truthy(nb::getattr(self, "is_stop", nb::bool_(false))))
        stream.attr("cancel")();
}

void unregister_stream(nb::handle self, nb::handle stream) {
    HeldLock lock(self.attr("_active_streams_lock"));
    self.attr("_active_streams").attr("discard")(stream);
}

nb::str task_runner_item_ids(nb::handle self) {
    HeldLock lock(self.attr("auto_annotation_tasks_lock"));
    nb::list ids;
    for (nb::handle task : self.attr("auto_annotation_tasks").attr("values")())
        if (!truthy(task.attr("is_done")()))
            ids.append(task.attr("item_id"));
    if (nb::len(ids) == 0)
        return nb::str("");
    return nb::borrow<nb::str>(nb::str("task runner item ids: ") + nb::str(", ").attr("join")(ids));
}

} // namespace morvane_protocol::base_runner

// One polling iteration: the call, the method path, the outputs, failures and clean-up.
#include "glue/checks.hpp"
#include "glue/deferred_signals.hpp"
#include "morvane_protocol/base_runner/liveness.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

struct IterationState {
    std::shared_ptr<IterationCall> ctx;
    nb::object stub;
    nb::object peek; // the wrapped receive iterator, once made
    bool scope_open = false;
    nb::object item; // the accepted work item
    nb::object path; // the output sequence of the chosen method path
};

void leave_scope(IterationState &iteration, nb::python_error *failure) {
    if (!iteration.scope_open)
        return;
    iteration.scope_open = false;
    if (!nb::hasattr(iteration.peek, "__exit__"))
        return;
    if (failure) {
        nb::handle value = failure->value();
        iteration.peek.attr("__exit__")(nb::borrow(value.type()), value,
                                        nb::getattr(value, "__traceback__", nb::none()));
    } else {
        iteration.peek.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
}

// Ends the output loop of an aborted item. Its outputs can no longer be delivered: the path is closed rather than
// read on (an endless generator would otherwise run for ever, and hold the runner's stop), so that the model's
// clean-up (a generator's `finally`) runs now; the call's remaining messages are read and dropped.
void end_after_abort(Loop &loop, IterationState &iteration, const char *outputs_text, const char *requests_text) {
    log(loop, "debug", outputs_text);
    nb::object path = std::move(iteration.path);
    iteration.path = nb::object();
    try {
        close_iterable(path);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        glue::log_with_exception(loop.logger, "debug", e, "Exception while closing output stream");
    }
    log(loop, "debug", requests_text);
    drain_call(*iteration.ctx);
}

// The message of one output of an item, without its output.
nb::object item_message(Loop &loop, nb::handle item_id, nb::handle success) {
    nb::object message = new_request(loop);
    message.attr("runner_item_id") = item_id;
    set_status(message, success, "Success");
    return message;
}

void output_loop(Loop &loop, IterationState &iteration, bool streaming) {
    IterationCall &ctx = *iteration.ctx;
    nb::object item_id = iteration.item.attr("id");
    const bool has_id = truthy(item_id);
    nb::object success = status_code("SUCCESS");
    // A streamed item's outputs are posted in copies of one message.
    nb::object streamed = streaming ? item_message(loop, item_id, success) : nb::object();
    const long long streamed_bytes = streaming ? nb::cast<long long>(streamed.attr("ByteSize")()) : 0;
    constexpr long long kStreamAbortCheckInterval = 10;
    long long count = 0;
    for (;;) {
        ctx.written->free_written(); // before the model makes the next output
        nb::object result = seq_next(iteration.path);
        if (!result.is_valid())
            break;
        ++count;
        // A streamed output that had to wait for room looks at once whether its item is still wanted: the wait
        // may have ended because the call ended, the item was cancelled or the runner stops.
        const bool waited =
            streaming && !result.is(ctx.end_sentinel) && wait_for_send_room(loop, ctx, item_id, has_id);
        if (!result.is(ctx.end_sentinel) && truthy(loop.runner.attr("is_stop"))) {
            // The runner stops: the value pulled last (the model call that was under way) is dropped, and no
            // further one is pulled. The stop cancels the call; it is cancelled here at once, so that the loop
            // need not wait until the stop gets to it (with many loops busy, that may take a while).
            ctx.call.attr("cancel")();
            if (has_id)
                trigger_abort(loop.runner, item_id);
            end_after_abort(loop, iteration, "Closing output stream at the runner's stop",
                            "Draining remaining request items at the runner's stop");
            return;
        }
        const bool check = !streaming || waited || count % kStreamAbortCheckInterval == 0;
        if (check && (truthy(ctx.call.attr("done")()) || truthy(ctx.call.attr("cancelled")()))) {
            if (extra_logs())
                log(loop, "debug", "Protocol is done, stopping the stream loop.");
            if (has_id)
                trigger_abort(loop.runner, item_id);
            end_after_abort(loop, iteration, "Closing output stream after abort",
                            "Draining remaining request items after abort");
            return;
        }
        if (extra_logs())
            log(loop, "debug", "Posting result for item %s %s", item_id, result);
        if (result.is(ctx.end_sentinel)) {
            if (extra_logs())
                log(loop, "debug", "result was END_OF_QUEUE, breaking out of loop.");
            ctx.send(ctx.end_sentinel);
            return;
        }
        nb::object message;
        std::optional<long long> measured; // the output's serialized size, when the truncation measured it
        if (streaming) {
            long long bytes = 0;
            message = pending_output(streamed, streamed_bytes, result, bytes);
            if (message.is_valid()) {
                measured = bytes;
            } else {
                message = nb::borrow(streamed.type())();
                message.attr("CopyFrom")(streamed);
                append_output(message, result);
            }
        } else {
            wait_for_large_send(loop);
            Truncation fitted = truncate_for_sending(loop.runner, result);
            result = std::move(fitted.output);
            measured = fitted.measured_size;
            message = item_message(loop, item_id, success);
            append_output(message, result);
        }
        const long long counted = ctx.send(message, measured);
        if (!streaming && counted >= kLargeOutput)
            loop.large_call = ctx.backlog;
        if (has_id && check && recently_aborted(item_id)) {
            std::string text = "Item " + nb::cast<std::string>(item_id) +
                               " found in recently aborted IDs, cancelling result stream";
            log(loop, "debug", text.c_str());
            ctx.call.attr("cancel")();
            end_after_abort(loop, iteration, "Closing output stream after abort detection",
                            "Draining remaining request items after abort detection");
            return;
        }
    }
}

// A fresh logging context and the metadata of the call.
nb::object begin_iteration(Loop &loop, const std::string &orig_req_id) {
    imported("clear_logger_context", "morvane.utils.logging")();
    imported("set_logger_context", "morvane.utils.logging")(nb::arg("req_id") = orig_req_id,
                                                            nb::arg("orig_req_id") = orig_req_id);
    nb::object auth_pair = loop.runner.attr("auth_helper").attr("metadata")[0];
    nb::object metadata = nb::make_tuple(
        nb::make_tuple(nb::object(g_module.attr("REQ_ID_METADATA_REQUEST_KEY")), orig_req_id), auth_pair);
    liveness::iteration_began(loop.runner, loop.backlog->total().stuck());
    log(loop, "debug", "Loop iteration: %d for thread %d", loop.iteration_number, thread_ident());
    return metadata;
}

// Opens the call and registers it with the runner. Returns false when no call is to be made: there
// is no stub (it is renewed, after a pause) or the runner stops.
bool open_call(Loop &loop, IterationState &iteration, nb::handle metadata) {
    nb::handle runner = loop.runner;
    IterationCall &ctx = *iteration.ctx;
    if (iteration.stub.is_none()) {
        // Without a stub no call can be opened: renew it, as after a lost connection, and pause.
        log(loop, "warning", "Runner has no API stub; creating one before the next request.");
        runner.attr("_update_stub")(nb::arg("current_active_stub") = iteration.stub);
        pause(loop, const_seconds("TIME_BEFORE_RETRY"));
        return false;
    }
    if (truthy(runner.attr("is_stop")))
        return false; // stopping: open no new call
    {
        // With one loop this is the main thread, where signal handlers run. gRPC opens the call inside a
        // with statement on its channel's lock: an interrupt raised there would leave the lock taken, or the
        // call registered with the channel but never served (and the channel could never close). The
        // handlers run once the call is open and registered; an interrupt then cancels it.
        glue::DeferredSignals deferred;
        if (loop.watch)
            ctx.backlog->set_link(loop.watch->link_of(iteration.stub));
        ctx.call = iteration.stub.attr("ProcessRunnerItems")(
            make_send_iterator(iteration.ctx), nb::arg("metadata") = metadata,
            nb::arg("timeout") = g_module.attr("REQUEST_STREAM_TOTAL_TIMEOUT"), nb::arg("wait_for_ready") = false);
        register_stream(runner, ctx.call);
        // Once the call has ended, what it has not sent no longer counts in the runner's send backlog, and a
        // read waiting on it is told. Called on gRPC's thread, which the interpreter does not join.
        ctx.call.attr("add_done_callback")(
            nb::cpp_function([backlog = ctx.backlog, end = ctx.call_end](nb::handle) {
                glue::park_if_unwound([&] {
                    end->ended = true;
                    if (end->reading.valid())
                        end->reading.call_ended();
                    backlog->ended();
                });
            }));
        if (loop.watch)
            loop.watch->watch(ctx.call, ctx.backlog);
        try {
            deferred.finish();
        } catch (nb::python_error &) {
            ctx.call.attr("cancel")();
            throw;
        }
    }
    if (truthy(runner.attr("is_stop"))) {
        // A stop that came after the loop's stop check but before the registration missed this call.
        ctx.call.attr("cancel")();
        return false;
    }
    return true;
}

// The output sequence of the item's method (chosen once the first work message has been taken), and
// whether its outputs are streamed.
nb::object method_path(const std::shared_ptr<Loop> &loop, IterationState &iteration, long long method,
                       nb::object single, bool &streaming) {
    nb::object resources = imported("resources_pb2", "morvane_grpc.grpc.api");
    nb::object end_sentinel = iteration.ctx->end_sentinel;
    streaming = method != nb::cast<long long>(resources.attr("UNARY_UNARY"));
    if (!streaming)
        return predict_path(loop, single, end_sentinel);
    if (method == nb::cast<long long>(resources.attr("UNARY_STREAMING")))
        return generate_path(loop, single, end_sentinel);
    if (method == nb::cast<long long>(resources.attr("STREAMING_STREAMING"))) {
        nb::object outputs = model_call(*loop, [&] { return loop->runner.attr("runner_item_stream")(single); });
        return stream_path(loop, model_output_stream(outputs, "runner_item_stream"), end_sentinel,
                           iteration.item.attr("id"));
    }
    glue::raise(PyExc_Exception, "Unsupported runner_method_type " + std::to_string(method) + " of work item " +
                                     nb::cast<std::string>(iteration.item.attr("id")) + ".");
}

// Inside the receive scope: the first work message, the item it holds, its method path, and the
// outputs posted back.
void serve_item(const std::shared_ptr<Loop> &loop, IterationState &iteration, const std::string &orig_req_id) {
    IterationCall &ctx = *iteration.ctx;
    nb::object first = seq_next(iteration.peek);
    if (!first.is_valid() || first.is(ctx.end_sentinel))
        return; // the stream ended before any work (or the client's request stream ended at once)
    if (nb::len(nb::object(first.attr("runner_items"))) > 1)
        glue::raise(PyExc_Exception,
                    std::string("More than one item is not supported currently. ") + kContactSupport);
    imported("set_logger_context", "morvane.utils.logging")(
        nb::arg("req_id") = first.attr("status").attr("req_id"), nb::arg("orig_req_id") = orig_req_id);
    iteration.item = first.attr("runner_items")[0];
    ctx.backlog->set_item(nb::cast<std::string>(nb::str(iteration.item.attr("id"))));
    g_module.attr("_item_id_context").attr("set")(iteration.item.attr("id"));
    const long long method =
        nb::cast<long long>(iteration.item.attr("processing_info").attr("runner_method_type"));
    if (truthy(loop->runner.attr("is_stop")))
        return; // the stop has begun: no model call starts for the item (the stop cancels its call)
    nb::object single = single_items(first_then_rest(first, iteration.peek), ctx.end_sentinel);
    bool streaming = false;
    iteration.path = method_path(loop, iteration, method, single, streaming);
    log(*loop, "debug", "Before stream iterator");
    const double st = wall_now();
    output_loop(*loop, iteration, streaming);
    log(*loop, "debug", "Duration of stream iterator %f", wall_now() - st);
}

// The part of an iteration whose failures handle_failure handles.
void guarded_part(const std::shared_ptr<Loop> &loop, IterationState &iteration) {
    std::string orig_req_id = "runner-" + uuid_hex();
    if (loop->primary)
        orig_req_id += "-p";
    nb::object metadata = begin_iteration(*loop, orig_req_id);
    iteration.stub = loop->runner.attr("stub");
    iteration.ctx = IterationCall::open(loop, orig_req_id);
    if (!open_call(*loop, iteration, metadata))
        return;
    nb::object wrapper = imported("UnbufferedStream", "morvane_protocol.utils.buffered_stream");
    iteration.peek = wrapper(make_receive_iterator(iteration.ctx, loop->iteration_number));
    iteration.peek = iteration.peek.attr("__enter__")();
    iteration.scope_open = true;
    try {
        serve_item(loop, iteration, orig_req_id);
    } catch (nb::python_error &e) {
        leave_scope(iteration, &e);
        throw;
    }
    leave_scope(iteration, nullptr);
}

void pause_before_retry(Loop &loop) {
    pause(loop, const_seconds("TIME_BEFORE_RETRY"));
}

// Counts a transient gRPC error of any loop; ends the process when there have been too many for too long.
void count_connection_error(Loop &loop) {
    nb::handle runner = loop.runner;
    HeldLock lock(runner.attr("_error_lock"));
    nb::object count = runner.attr("_conn_error_count") + nb::int_(1);
    nb::setattr(runner, "_conn_error_count", count);
    if (!(count > g_module.attr("MAX_CONN_ERRORS")))
        return;
    nb::object interval = runner.attr("max_conn_error_interval_sec");
    double since = wall_now() - as_double(runner.attr("_last_successful_conn_time"));
    if (since > as_double(interval)) {
        std::string text = "Exceeded max consecutive errors in the last " +
                           nb::cast<std::string>(nb::str(interval)) + " seconds. Exiting.";
        log(loop, "fatal", text.c_str());
        flush_and_exit(1);
    }
}

After report_item_failure(Loop &loop, IterationState &iteration, nb::python_error &e, bool slow_client) {
    const char *description = slow_client
                                  ? "Receive queue in runner timed out waiting on a request from customer. "
                                    "Please send requests faster to the API."
                                  : "Failed to process with runner";
    if (!slow_client)
        glue::log_with_exception(loop.logger, "exception", e, "Failed to process with runner");
    nb::object status = failure_status(e, description);
    nb::object output =
        model_call(loop, [&] { return loop.runner.attr("get_runner_item_output_for_status")(status); });
    nb::object message = new_request(loop);
    message.attr("runner_item_id") = iteration.item.is_valid() ? iteration.item.attr("id") : nb::str("");
    message.attr("status").attr("CopyFrom")(status);
    message.attr("runner_item_outputs").attr("append")(output);
    if (iteration.ctx && iteration.ctx->queue)
        iteration.ctx->send(message);
    return After::Next;
}

After handle_failure(Loop &loop, IterationState &iteration, nb::python_error &e) {
    nb::handle runner = loop.runner;
    if (e.matches(PyExc_KeyboardInterrupt)) {
        note_stopped_by_signal();
        log(loop, "info", "Worker thread interrupted, exiting.");
        if (iteration.peek.is_valid()) {
            iteration.ctx->call.attr("cancel")();
            if (nb::hasattr(iteration.peek, "stop"))
                iteration.peek.attr("stop")();
        }
        loop.executor->shutdown(true);
        glue::log_with_exception(loop.logger, "exception", e, "Worker thread interrupted");
        loop.interrupt = nb::borrow(e.value());
        return After::EndLoop;
    }
    nb::object stub_used = iteration.stub.is_valid() ? iteration.stub : nb::none();
    if (e.matches(PyExc_ValueError)) {
        nb::object closed = nb::str("Cannot invoke RPC: Channel closed!");
        nb::object formatted = nb::str(format_exception(e.value()).c_str());
        if (glue::check(PySequence_Contains(formatted.ptr(), closed.ptr())) == 1) {
            glue::log_with_exception(loop.logger, "warning", e,
                                     "ValueError. This is a recoverable connection error.");
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(loop);
            return After::Next;
        }
        // Any other ValueError is a failure of the item, never of the loop: a malformed work item must not
        // stop the runner.
        return report_item_failure(loop, iteration, e, false);
    }
    nb::object grpc = glue::import("grpc");
    if (e.matches(grpc.attr("RpcError"))) {
        nb::object code = rpc_code(e.value());
        nb::object codes = grpc.attr("StatusCode");
        if (ended_at_stop(loop.runner, e)) {
            // The stop cancelled the call, or the API was down when it came: the loop ends at its stop check,
            // with no reconnection and nothing counted.
            log(loop, "debug", "Call ended by the runner's stop.");
            return After::Next;
        }
        if (code.equal(codes.attr("RESOURCE_EXHAUSTED"))) {
            // The API asks its clients to slow down: the connection itself is sound, so there is nothing to
            // renew and nothing to count; the loop pauses as after a lost connection and asks again.
            log(loop, "info", "The API asked to slow down (%s). Retrying after a pause...", code);
            pause_before_retry(loop);
            return After::Next;
        }
        if (code.equal(codes.attr("CANCELLED")) || code.equal(codes.attr("UNAVAILABLE")) ||
            code.equal(codes.attr("DEADLINE_EXCEEDED"))) {
            log(loop, "info", "Encountered a recoverable gRPC error: %s. Reconnecting...", code);
            count_connection_error(loop);
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(loop);
            return After::Next;
        }
        glue::log_with_exception(loop.logger, "exception", e, "Encountered a non-recoverable gRPC error");
        throw e;
    }
    if (e.matches(PyExc_Exception)) {
        if (e.matches(g_module.attr("RequestStreamTimeout"))) {
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(loop);
            return After::Next;
        }
        const bool slow =
            e.matches(g_module.attr("RequestStreamEmpty")) || e.matches(g_module.attr("RequestStreamUserTooSlow"));
        return report_item_failure(loop, iteration, e, slow);
    }
    throw e;
}

void clean_up(Loop &loop, IterationState &iteration) {
    IterationCall *ctx = iteration.ctx.get();
    if (ctx && ctx->call.is_valid())
        unregister_stream(loop.runner, ctx->call);
    if (ctx && ctx->queue)
        ctx->send(ctx->end_sentinel);
    // The request side is closed: the API ends the call once it has the outputs, within a grace period that
    // begins when gRPC has sent them.
    if (ctx)
        ctx->written->free_written(/*last=*/true);
    if (ctx && ctx->call.is_valid())
        keep_call_until_done(ctx->call, ctx->request_side);
    else if (ctx)
        ctx->backlog->ended(); // no call will send what was queued
    g_module.attr("_item_id_context").attr("set")(nb::none());
    log(loop, "debug", "Loop iteration: %s for thread %d completed in %f seconds.", loop.iteration_number,
        thread_ident(), wall_now() - (ctx ? ctx->loop_st : wall_now()));
    ++loop.iteration_number;
    // The output sequence does not outlive its iteration: closing it gives back permits and the task lock.
    nb::object path = std::move(iteration.path);
    iteration.path = nb::object();
    close_iterable(path);
}

thread_local int t_iterations = 0;

} // namespace

bool in_iteration() {
    return t_iterations > 0;
}

After run_iteration(const std::shared_ptr<Loop> &loop) {
    struct Inside {
        Inside() { ++t_iterations; }
        ~Inside() { --t_iterations; }
    } inside;
    IterationState iteration;
    std::optional<nb::python_error> pending;
    After after = After::Next;
    try {
        glue::as_python_errors([&] { guarded_part(loop, iteration); });
    } catch (nb::python_error &e) {
        try {
            after = glue::as_python_errors([&] { return handle_failure(*loop, iteration, e); });
        } catch (nb::python_error &e2) {
            pending.emplace(std::move(e2));
        }
    }
    clean_up(*loop, iteration);
    if (pending)
        throw *pending;
    return after;
}

} // namespace morvane_protocol::base_runner::polling

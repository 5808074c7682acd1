// One polling iteration: the call, the method path, the outputs, failures and clean-up.
#include "morvane_protocol/base_runner/polling.hpp"

namespace base_runner::polling {

namespace {

struct IterationState {
    std::shared_ptr<Ctx> ctx;
    nb::object stub;
    nb::object peek; // the wrapped receive iterator, once made
    bool scope_open = false;
    nb::object item; // the accepted work item
    nb::object path; // the output sequence of the chosen method path
};

void leave_scope(IterationState &S, nb::python_error *failure) {
    if (!S.scope_open)
        return;
    S.scope_open = false;
    if (!nb::hasattr(S.peek, "__exit__"))
        return;
    if (failure) {
        nb::handle value = failure->value();
        S.peek.attr("__exit__")(nb::borrow(value.type()), value, nb::getattr(value, "__traceback__", nb::none()));
    } else {
        S.peek.attr("__exit__")(nb::none(), nb::none(), nb::none());
    }
}

// Drops every remaining value of the path (the model finishes the item's remaining work).
void drain_path(Loop &L, nb::handle path) {
    try {
        while (seq_next(path).is_valid()) {
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        log_with(L, "debug", "Exception while draining output stream", e);
    }
}

// Ends the output loop of an aborted item: the model's remaining outputs and the call's remaining messages are
// read and dropped.
void drain_after_abort(Loop &L, IterationState &S, const char *outputs_text, const char *requests_text) {
    log(L, "debug", outputs_text);
    drain_path(L, S.path);
    log(L, "debug", requests_text);
    drain_call(*S.ctx);
}

// The message of one output of an item, without its output.
nb::object item_message(Loop &L, nb::handle item_id, nb::handle success) {
    nb::object message = new_request(L);
    message.attr("runner_item_id") = item_id;
    set_status(message, success, "Success");
    return message;
}

void output_loop(Loop &L, IterationState &S, bool streaming) {
    Ctx &ctx = *S.ctx;
    nb::object item_id = S.item.attr("id");
    const bool has_id = truthy(item_id);
    nb::object success = status_code("SUCCESS");
    // A streamed item's outputs are posted in copies of one message.
    nb::object streamed = streaming ? item_message(L, item_id, success) : nb::object();
    constexpr long long kStreamAbortCheckInterval = 10;
    long long count = 0;
    for (;;) {
        nb::object result = seq_next(S.path);
        if (!result.is_valid())
            break;
        ++count;
        const bool check = !streaming || count % kStreamAbortCheckInterval == 0;
        if (check && (truthy(ctx.call.attr("done")()) || truthy(ctx.call.attr("cancelled")()))) {
            if (extra_logs())
                log(L, "debug", "Protocol is done, stopping the stream loop.");
            if (has_id)
                trigger_abort(L.runner, item_id);
            drain_after_abort(L, S, "Draining remaining output items from stream after abort",
                              "Draining remaining request items after abort");
            return;
        }
        if (extra_logs())
            log(L, "debug", "Posting result for item %s %s", item_id, result);
        if (result.is(ctx.eoq)) {
            if (extra_logs())
                log(L, "debug", "result was END_OF_QUEUE, breaking out of loop.");
            ctx.send(ctx.eoq);
            return;
        }
        nb::object message;
        if (streaming) {
            message = nb::borrow(streamed.type())();
            message.attr("CopyFrom")(streamed);
        } else {
            result = L.runner.attr("_truncate_runner_item_output")(result)[0];
            message = item_message(L, item_id, success);
        }
        message.attr("runner_item_outputs").attr("append")(result);
        ctx.send(message);
        if (has_id && check && recently_aborted(item_id)) {
            std::string text = "Item " + nb::cast<std::string>(item_id) +
                               " found in recently aborted IDs, cancelling result stream";
            log(L, "debug", text.c_str());
            ctx.call.attr("cancel")();
            drain_after_abort(L, S, "Draining remaining output items from stream after abort detection",
                              "Draining remaining request items after abort detection");
            return;
        }
    }
}

// Step 1: a fresh logging context and the metadata of the call.
nb::object begin_iteration(Loop &L, const std::string &orig_req_id) {
    imported("clear_logger_context", "morvane.utils.logging")();
    imported("set_logger_context", "morvane.utils.logging")(nb::arg("req_id") = orig_req_id,
                                                            nb::arg("orig_req_id") = orig_req_id);
    nb::object auth_pair = L.runner.attr("auth_helper").attr("metadata")[0];
    nb::object metadata =
        nb::make_tuple(nb::make_tuple(nb::object(g_module.attr("REQ_ID_METADATA_REQUEST_KEY")), orig_req_id), auth_pair);
    nb::setattr(imported("HealthProbeRequestHandler", "morvane_protocol.utils.health"), "is_alive",
                nb::bool_(true));
    log(L, "debug", "Loop iteration: %d for thread %d", L.c, thread_ident());
    return metadata;
}

// Step 2: the iteration's context, with the opening message queued.
std::shared_ptr<Ctx> new_context(const std::shared_ptr<Loop> &loop, const std::string &orig_req_id) {
    auto ctx = std::make_shared<Ctx>();
    ctx->loop = loop;
    ctx->orig_req_id = orig_req_id;
    ctx->loop_st = wall_now();
    ctx->queue = std::make_shared<SendQueue>(0, SendQueue::AtExit::End);
    ctx->eoq = end_of_queue();
    ctx->send(opening_message(*loop));
    return ctx;
}

// Step 3: opens the call and registers it with the runner. Returns false when no call is to be made: there
// is no stub (it is renewed, after a pause) or the runner stops.
bool open_call(Loop &L, IterationState &S, nb::handle metadata) {
    nb::handle runner = L.runner;
    Ctx &ctx = *S.ctx;
    if (S.stub.is_none()) {
        // Without a stub no call can be opened: renew it, as after a lost connection, and pause.
        log(L, "warning", "Runner has no API stub; creating one before the next request.");
        runner.attr("_update_stub")(nb::arg("current_active_stub") = S.stub);
        pause(L, const_seconds("TIME_BEFORE_RETRY"));
        return false;
    }
    if (truthy(runner.attr("is_stop")))
        return false; // stopping: open no new call
    ctx.call = S.stub.attr("ProcessRunnerItems")(make_send_iterator(S.ctx), nb::arg("metadata") = metadata,
                                                 nb::arg("timeout") = g_module.attr("REQUEST_STREAM_TOTAL_TIMEOUT"),
                                                 nb::arg("wait_for_ready") = false);
    register_stream(runner, ctx.call);
    if (truthy(runner.attr("is_stop"))) {
        // A stop that came after the loop's stop check but before the registration missed this call.
        ctx.call.attr("cancel")();
        return false;
    }
    return true;
}

// Step 5: the output sequence of the item's method.
nb::object method_path(const std::shared_ptr<Loop> &loop, IterationState &S, long long method,
                       nb::object single) {
    nb::object resources = imported("resources_pb2", "morvane_grpc.grpc.api");
    nb::object eoq = S.ctx->eoq;
    if (method == nb::cast<long long>(resources.attr("UNARY_UNARY")))
        return predict_path(loop, single, eoq);
    if (method == nb::cast<long long>(resources.attr("UNARY_STREAMING")))
        return generate_path(loop, single, eoq);
    if (method == nb::cast<long long>(resources.attr("STREAMING_STREAMING"))) {
        nb::object outputs = loop->runner.attr("runner_item_stream")(single);
        return stream_path(loop, model_output_stream(outputs, "runner_item_stream"), eoq);
    }
    glue::raise(PyExc_Exception, "Unsupported runner_method_type " + std::to_string(method) + " of work item " +
                                     nb::cast<std::string>(S.item.attr("id")) + ".");
}

// Step 4, inside the receive scope: the first work message, the item it holds, its method path, and the
// outputs posted back.
void serve_item(const std::shared_ptr<Loop> &loop, IterationState &S, const std::string &orig_req_id) {
    Loop &L = *loop;
    Ctx &ctx = *S.ctx;
    nb::object first = seq_next(S.peek);
    if (!first.is_valid() || first.is(ctx.eoq))
        return; // the stream ended before any work (or the client's request stream ended at once)
    if (nb::len(nb::object(first.attr("runner_items"))) > 1)
        glue::raise(PyExc_Exception, std::string("More than one item is not supported currently. ") + kContactSupport);
    imported("set_logger_context", "morvane.utils.logging")(nb::arg("req_id") = first.attr("status").attr("req_id"),
                                                            nb::arg("orig_req_id") = orig_req_id);
    S.item = first.attr("runner_items")[0];
    g_module.attr("_item_id_context").attr("set")(S.item.attr("id"));
    const long long method = nb::cast<long long>(S.item.attr("processing_info").attr("runner_method_type"));
    nb::object single = single_items(first_then_rest(first, S.peek), ctx.eoq);
    S.path = method_path(loop, S, method, single);
    log(L, "debug", "Before stream iterator");
    const double st = wall_now();
    nb::object resources = imported("resources_pb2", "morvane_grpc.grpc.api");
    const bool streaming = method == nb::cast<long long>(resources.attr("UNARY_STREAMING")) ||
                           method == nb::cast<long long>(resources.attr("STREAMING_STREAMING"));
    output_loop(L, S, streaming);
    log(L, "debug", "Duration of stream iterator %f", wall_now() - st);
}

// The part of an iteration whose failures handle_failure handles.
void guarded_part(const std::shared_ptr<Loop> &loop, IterationState &S) {
    Loop &L = *loop;
    std::string orig_req_id = "runner-" + uuid_hex();
    if (L.primary)
        orig_req_id += "-p";
    nb::object metadata = begin_iteration(L, orig_req_id);
    S.stub = L.runner.attr("stub");
    S.ctx = new_context(loop, orig_req_id);
    if (!open_call(L, S, metadata))
        return;
    nb::object wrapper = imported("UnbufferedStream", "morvane_protocol.utils.buffered_stream");
    S.peek = wrapper(make_receive_iterator(S.ctx, L.c));
    S.peek = S.peek.attr("__enter__")();
    S.scope_open = true;
    try {
        serve_item(loop, S, orig_req_id);
    } catch (nb::python_error &e) {
        leave_scope(S, &e);
        throw;
    }
    leave_scope(S, nullptr);
}

void pause_before_retry(Loop &L) {
    pause(L, const_seconds("TIME_BEFORE_RETRY"));
}

// Counts a transient gRPC error of any loop; ends the process when there have been too many for too long.
void count_connection_error(Loop &L) {
    nb::handle runner = L.runner;
    HeldLock lock(runner.attr("_error_lock"));
    nb::object count = runner.attr("_conn_error_count") + nb::int_(1);
    nb::setattr(runner, "_conn_error_count", count);
    if (!(count > g_module.attr("MAX_CONN_ERRORS")))
        return;
    nb::object interval = runner.attr("max_conn_error_interval_sec");
    double since = wall_now() - as_double(runner.attr("_last_successful_conn_time"));
    if (since > as_double(interval)) {
        std::string text = "Exceeded max consecutive errors in the last " + nb::cast<std::string>(nb::str(interval)) +
                           " seconds. Exiting.";
        log(L, "fatal", text.c_str());
        flush_and_exit(1);
    }
}

After report_item_failure(Loop &L, IterationState &S, nb::python_error &e, bool slow_client) {
    const char *description = slow_client
                                  ? "Receive queue in runner timed out waiting on a request from customer. "
                                    "Please send requests faster to the API."
                                  : "Failed to process with runner";
    if (!slow_client)
        log_with(L, "exception", "Failed to process with runner", e);
    nb::object status = failure_status(e, description);
    nb::object output = L.runner.attr("get_runner_item_output_for_status")(status);
    nb::object message = new_request(L);
    message.attr("runner_item_id") = S.item.is_valid() ? S.item.attr("id") : nb::str("");
    message.attr("status").attr("CopyFrom")(status);
    message.attr("runner_item_outputs").attr("append")(output);
    if (S.ctx && S.ctx->queue)
        S.ctx->send(message);
    return After::Next;
}

After handle_failure(Loop &L, IterationState &S, nb::python_error &e) {
    nb::handle runner = L.runner;
    if (e.matches(PyExc_KeyboardInterrupt)) {
        log(L, "info", "Worker thread interrupted, exiting.");
        if (S.peek.is_valid()) {
            S.ctx->call.attr("cancel")();
            if (nb::hasattr(S.peek, "stop"))
                S.peek.attr("stop")();
        }
        L.executor->shutdown(true);
        log_with(L, "exception", "Worker thread interrupted", e);
        return After::EndLoop;
    }
    nb::object stub_used = S.stub.is_valid() ? S.stub : nb::none();
    if (e.matches(PyExc_ValueError)) {
        nb::object closed = nb::str("Cannot invoke RPC: Channel closed!");
        nb::object formatted = nb::str(format_exception(e.value()).c_str());
        if (PySequence_Contains(formatted.ptr(), closed.ptr()) == 1) {
            log_with(L, "warning", "ValueError. This is a recoverable connection error.", e);
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(L);
            return After::Next;
        }
        // Any other ValueError is a failure of the item, never of the loop: a malformed work item must not
        // stop the runner.
        return report_item_failure(L, S, e, false);
    }
    nb::object grpc = nb::module_::import_("grpc");
    if (e.matches(grpc.attr("RpcError"))) {
        nb::object code = rpc_code(e.value());
        nb::object codes = grpc.attr("StatusCode");
        if (cancelled_by_stop(L, e)) {
            // The stop cancelled the call: the loop ends at its stop check, with no reconnection.
            log(L, "debug", "Call cancelled by the runner's stop.");
            return After::Next;
        }
        if (code.equal(codes.attr("CANCELLED")) || code.equal(codes.attr("UNAVAILABLE")) ||
            code.equal(codes.attr("DEADLINE_EXCEEDED"))) {
            log(L, "info", "Encountered a recoverable gRPC error: %s. Reconnecting...", code);
            count_connection_error(L);
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(L);
            return After::Next;
        }
        log_with(L, "exception", "Encountered a non-recoverable gRPC error", e);
        throw e;
    }
    if (e.matches(PyExc_Exception)) {
        if (e.matches(g_module.attr("RequestStreamTimeout"))) {
            runner.attr("_update_stub")(nb::arg("current_active_stub") = stub_used);
            pause_before_retry(L);
            return After::Next;
        }
        const bool slow =
            e.matches(g_module.attr("RequestStreamEmpty")) || e.matches(g_module.attr("RequestStreamUserTooSlow"));
        return report_item_failure(L, S, e, slow);
    }
    throw e;
}

void clean_up(Loop &L, IterationState &S) {
    Ctx *ctx = S.ctx.get();
    if (ctx && ctx->call.is_valid())
        unregister_stream(L.runner, ctx->call);
    if (ctx && ctx->queue)
        ctx->send(ctx->eoq);
    // The request side is closed: the API ends the call once it has the outputs, within a grace period that
    // begins when gRPC has sent them.
    if (ctx && ctx->call.is_valid())
        keep_call_until_done(ctx->call, ctx->request_side);
    g_module.attr("_item_id_context").attr("set")(nb::none());
    log(L, "debug", "Loop iteration: %s for thread %d completed in %f seconds.", L.c, thread_ident(),
        wall_now() - (ctx ? ctx->loop_st : wall_now()));
    ++L.c;
    // The output sequence does not outlive its iteration: closing it gives back permits and the task lock.
    nb::object path = std::move(S.path);
    S.path = nb::object();
    close_iterable(path);
}

} // namespace

After run_iteration(const std::shared_ptr<Loop> &loop) {
    Loop &L = *loop;
    IterationState S;
    std::optional<nb::python_error> pending;
    After after = After::Next;
    try {
        glue::as_python_errors([&] { guarded_part(loop, S); });
    } catch (nb::python_error &e) {
        try {
            after = glue::as_python_errors([&] { return handle_failure(L, S, e); });
        } catch (nb::python_error &e2) {
            pending.emplace(std::move(e2));
        }
    }
    clean_up(L, S);
    if (pending)
        throw *pending;
    return after;
}

} // namespace base_runner::polling

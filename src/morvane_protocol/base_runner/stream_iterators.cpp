// The two sides of a work call: the send iterator that gRPC pulls on its own thread, and the receive
// iterator over the API's messages.
#include "morvane_protocol/base_runner/polling.hpp"
#include "morvane_protocol/utils/stream_end.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

class SendIterator : public GenImpl {
public:
    SendIterator(std::shared_ptr<SendQueue> queue, std::shared_ptr<RequestSide> side,
                 std::shared_ptr<CallBacklog> backlog, std::shared_ptr<WrittenMessages> written,
                 nb::object end_sentinel, nb::object logger)
        : queue_(std::move(queue)), side_(std::move(side)), backlog_(std::move(backlog)),
          written_(std::move(written)), end_sentinel_(std::move(end_sentinel)), logger_(std::move(logger)) {}
    const char *kind() const override { return "send_iterator"; }
    nb::object next() override {
        // gRPC asks for the next message once it has written the previous one.
        backlog_->written();
        hand_back_written();
        nb::object entry = queue_->get(std::nullopt);
        if (!entry.is_valid())
            return nb::object(); // the interpreter exits: the request side ends here
        if (entry.is(end_sentinel_)) {
            if (extra_logs()) {
                logger_.attr("debug")("send_iterator got item: %s", entry);
                logger_.attr("debug")("send_iterator got END_OF_QUEUE, breaking...");
            }
            return nb::object();
        }
        // A streamed output becomes its message here, on the thread that sends it and then frees it.
        nb::object message = queued_message(entry);
        if (extra_logs())
            logger_.attr("debug")("send_iterator got item: %s", message);
        backlog_->handed_out();
        last_ = entry;
        return message;
    }
    // The request side has ended (its last message was taken, or gRPC dropped the iterator): the call's
    // grace period may begin.
    void close() override {
        backlog_->written();
        hand_back_written();
        request_side_consumed(*side_);
    }

private:
    // The entry handed out last has been written: the polling loop frees it (a streamed output's serialized form,
    // taken on the loop's thread, or the message that the loop made) while it posts the call's outputs.
    void hand_back_written() {
        if (!last_.is_valid())
            return;
        if (written_->loop_frees)
            written_->messages.push_back(std::move(last_));
        last_ = nb::object();
    }

    std::shared_ptr<SendQueue> queue_;
    std::shared_ptr<RequestSide> side_;
    std::shared_ptr<CallBacklog> backlog_;
    std::shared_ptr<WrittenMessages> written_;
    nb::object end_sentinel_, logger_;
    nb::object last_; // the queue's entry handed out last, until it is written
};

class ReceiveIterator : public GenImpl {
public:
    ReceiveIterator(std::shared_ptr<IterationCall> ctx, long long iteration_number)
        : ctx_(std::move(ctx)), iteration_number_(iteration_number), last_message_time_(wall_now()) {}
    const char *kind() const override { return "receive_iterator"; }

    nb::object next() override {
        Loop &loop = *ctx_->loop;
        utils::stream_end::expected_end = nullptr;
        try {
            return step();
        } catch (nb::python_error &e) {
            nb::object grpc = glue::import("grpc");
            if (e.matches(PyExc_StopIteration)) {
                log(loop, "debug", "gRPC stream finished cleanly. Exiting receive_iterator.");
                return nb::object();
            }
            if (e.matches(g_module.attr("RequestStreamTimeout"))) {
                log(loop, "error", "Receive stream timed out waiting for next message. Forcing retry.");
                ctx_->call.attr("cancel")();
                glue::log_with_exception(loop.logger, "exception", e, "Exception in receive_iterator");
                throw;
            }
            if (e.matches(PyExc_RuntimeError)) {
                log(loop, "debug",
                    "Receive stream executor was shutdown. This can happen during graceful shutdown. Exiting "
                    "receive_iterator.");
                return nb::object();
            }
            if (e.matches(g_module.attr("RequestStreamUserTooSlow")))
                throw;
            if (e.matches(grpc.attr("RpcError"))) {
                // A call that ends once the stop has begun (cancelled by it, or the API down) is no failure.
                if (ended_at_stop(loop.runner, e)) {
                    log(loop, "debug", "gRPC error in receive_iterator");
                    utils::stream_end::expected_end = e.value().ptr();
                } else
                    glue::log_with_exception(loop.logger, "exception", e, "gRPC error in receive_iterator");
                throw;
            }
            if (e.matches(PyExc_Exception))
                glue::log_with_exception(loop.logger, "exception", e, "Exception in receive_iterator");
            throw;
        }
    }

private:
    // One message of the API: the next work message to hand out, END_OF_QUEUE, or the end (invalid).
    nb::object step() {
        IterationCall &ctx = *ctx_;
        if (handed_out_ && !call_still_running())
            return nb::object();
        nb::object between = g_module.attr("TIME_BETWEEN_STREAM_REQUESTS");
        log_read_timeout(between);
        nb::object response = get_next_with_timeout(ctx);
        if (!response.is_valid() || response.is_none()) {
            log(*ctx.loop, "debug", "No response");
            ctx.call.attr("cancel")();
            return nb::object();
        }
        check_message_gap(between);
        tag_with_request_id(response);
        if (item_was_aborted(response))
            return nb::object();
        return by_status(response);
    }

    // After a message was handed out: the call must still run, else the request side ends and the loop
    // starts a new request after a pause.
    bool call_still_running() {
        IterationCall &ctx = *ctx_;
        Loop &loop = *ctx.loop;
        handed_out_ = false;
        ++messages_taken_;
        if (truthy(ctx.call.attr("running")()))
            return true;
        // A call that the runner's stop cancelled is expected to stop running.
        const bool stopping = truthy(loop.runner.attr("is_stop"));
        log(loop, stopping ? "debug" : "error",
            "GRPC Stream is not running, stopping the receive_iterator. Starting a new request...");
        ctx.send(ctx.end_sentinel);
        pause(loop, const_seconds("TIME_BEFORE_RETRY"));
        return false;
    }

    // With extra logs, the timeout that the next read is announced with: the per-message timeout for the
    // first message, then at least the allowed time between messages plus 5 seconds. Only this line shows
    // it; each try of the read waits the same in any case.
    void log_read_timeout(nb::handle between) {
        if (!extra_logs())
            return;
        Loop &loop = *ctx_->loop;
        nb::object timeout = loop.per_message_timeout;
        if (messages_taken_ > 0)
            timeout = builtin("max")(loop.per_message_timeout, between + nb::int_(5));
        std::string text =
            "Calling _get_next_with_timeout with timeout=" + nb::cast<std::string>(nb::str(timeout)) +
            ", w=" + std::to_string(messages_taken_);
        log(loop, "debug", text.c_str());
    }

    // The time since the previous message, checked after the first message: a client that streams its
    // request too slowly fails the item.
    void check_message_gap(nb::handle between) {
        Loop &loop = *ctx_->loop;
        const double now = wall_now();
        const double gap = now - last_message_time_;
        last_message_time_ = wall_now();
        if (messages_taken_ > 0 && gap > as_double(between)) {
            log(loop, "error",
                "Time between messages is too long after first message: %f. Stopping the receive_iterator.", gap);
            glue::raise(
                g_module.attr("RequestStreamUserTooSlow"),
                "Timeout waiting for runner item after " + nb::cast<std::string>(nb::str(between)) +
                    " seconds. This could indicate the user is sending a request stream too slowly between "
                    "chunks.");
        }
    }

    // The API's request id on the message's status and in the logging context.
    void tag_with_request_id(nb::handle response) {
        IterationCall &ctx = *ctx_;
        Loop &loop = *ctx.loop;
        auto [req_id, span] = check_for_metadata(ctx);
        (void)span;
        nb::object status = response.attr("status");
        if (!truthy(status.attr("req_id")) && !req_id.is_none())
            nb::setattr(status, "req_id", req_id);
        imported("set_logger_context", "morvane.utils.logging")(nb::arg("req_id") = req_id,
                                                                nb::arg("orig_req_id") = ctx.orig_req_id);
        log(loop, "debug", "receive_iterator loop %d", iteration_number_);
        if (extra_logs())
            log(loop, "debug", "Got multi_runner_item_response: %s", redacted(response));
    }

    // A message of an item aborted meanwhile ends the call (and the rest of its messages is dropped).
    bool item_was_aborted(nb::handle response) {
        IterationCall &ctx = *ctx_;
        Loop &loop = *ctx.loop;
        nb::object items = response.attr("runner_items");
        if (nb::len(items) == 0)
            return false;
        nb::object item_id = items[0].attr("id");
        if (!truthy(item_id) || !recently_aborted(item_id))
            return false;
        std::string text =
            "Item " + nb::cast<std::string>(item_id) + " found in recently aborted IDs, cancelling request stream";
        log(loop, "debug", text.c_str());
        ctx.call.attr("cancel")();
        log(loop, "debug", "Draining remaining request items after abort detection");
        drain_call(ctx);
        return true;
    }

    // What the message's status asks for.
    nb::object by_status(nb::handle response) {
        IterationCall &ctx = *ctx_;
        Loop &loop = *ctx.loop;
        nb::object status = response.attr("status");
        nb::object items = response.attr("runner_items");
        const size_t n_items = nb::len(items);
        nb::object code = status.attr("code");
        nb::object codes = imported("status_code_pb2", "morvane_grpc.grpc.api.status");
        if (code_is(code, codes, "RUNNER_NEEDS_RETRY")) {
            log(loop, "debug", "Signalled to retry. Starting a new request...");
            ctx.call.attr("cancel")();
            return nb::object();
        }
        if (is_cancellation(response)) {
            log(loop, "debug", "Request was cancelled by user, stopping work. Starting a new request...");
            nb::object item_id = items[0].attr("id");
            if (truthy(item_id))
                trigger_abort(loop.runner, item_id);
            log(loop, "debug", "Draining remaining request items after cancellation");
            drain_call(ctx);
            return nb::object();
        }
        if (code_is(code, codes, "RUNNER_STREAM_END")) {
            log(loop, "debug", "Signalled the end of request from the client. Breaking out of loop...");
            handed_out_ = true;
            return ctx.end_sentinel;
        }
        if (code_is(code, codes, "CONN_DOES_NOT_EXIST")) {
            log(loop, "info", "Runner got a CONN_DOES_NOT_EXIST status: %s. Waiting for pod to terminate...",
                status);
            ctx.call.attr("cancel")();
            pause(loop, const_seconds("TIME_TO_WAIT_FOR_DELETION"));
            return nb::object();
        }
        if (!code_is(code, codes, "SUCCESS")) {
            log(loop, "error",
                "Runner got work that didn't have a SUCCESS or RUNNER_STREAM_END status but instead: %s. Backing "
                "off "
                "then starting a new request...",
                status);
            ctx.call.attr("cancel")();
            pause(loop, const_seconds("TIME_BEFORE_RETRY"));
            return nb::object();
        }
        if (n_items == 0) {
            log(loop, "error", "No work to do. Waiting then starting a new request...");
            ctx.call.attr("cancel")();
            return nb::object();
        }
        handed_out_ = true;
        return nb::borrow(response);
    }

    std::shared_ptr<IterationCall> ctx_;
    long long iteration_number_;   // of the polling loop's iteration that made this iterator
    double last_message_time_;     // wall-clock time of the previous message (of the start, before the first)
    long long messages_taken_ = 0; // messages handed out after which the consumer asked for the next one
    bool handed_out_ = false;
};

} // namespace

nb::object make_send_iterator(const std::shared_ptr<IterationCall> &ctx) {
    return make_seq(std::make_unique<SendIterator>(ctx->queue, ctx->request_side, ctx->backlog, ctx->written,
                                                   ctx->end_sentinel, ctx->loop->logger));
}

nb::object make_receive_iterator(const std::shared_ptr<IterationCall> &ctx, long long iteration_number) {
    return make_seq(std::make_unique<ReceiveIterator>(ctx, iteration_number));
}

} // namespace morvane_protocol::base_runner::polling

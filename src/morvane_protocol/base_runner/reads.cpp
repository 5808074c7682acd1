// Timed reads of a work call: the next message and the initial metadata, each on the loop's read executor.
// The worker reads the metadata right after each message, so one hand-off serves both.
#include "glue/checks.hpp"
#include "glue/deferred_signals.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

struct WaitTexts {
    const char *retry;
    const char *gave_up;
    const char *timeout_what; // "a message" or "metadata"
};

constexpr double kReadTry = 3.0;
constexpr double kLastWait = 2.0;

// Tells a read's waiter when the call ends, for as long as the read is waited for.
class WatchCallEnd {
public:
    WatchCallEnd(IterationCall &ctx, const PendingRead &read) : end_(ctx.call_end) {
        end_->reading = read;
        if (end_->ended)
            read.call_ended();
    }
    ~WatchCallEnd() { end_->reading = PendingRead(); }
    WatchCallEnd(const WatchCallEnd &) = delete;
    WatchCallEnd &operator=(const WatchCallEnd &) = delete;

private:
    std::shared_ptr<IterationCall::CallEnd> end_;
};

// The call has ended and its read has not returned. The read normally comes with the call's end, a moment
// after its status; gRPC may also leave it pending for good (seen when a connection attempt failed while the
// call sent and read: the status came, the reads never did). A read still pending after the last wait is given
// up: the worker stays stranded in it and goes with a replaced executor, and the call's outcome is what the
// read would have given: its error, or no message after a clean end.
nb::object after_call_end(IterationCall &ctx, const PendingRead &read) {
    Loop &loop = *ctx.loop;
    if (!truthy(loop.runner.attr("is_stop")) && read.wait(glue::deadline_after(kLastWait), false))
        return read.result();
    if (read.done())
        return read.result();
    nb::object code = ctx.call.attr("code")();
    log(loop, "debug", "Read given up: its call has ended (%s) and the read did not.", code);
    replace_executor(loop);
    if (truthy(loop.runner.attr("is_stop")) || code.equal(glue::import("grpc").attr("StatusCode").attr("OK")))
        return nb::object();
    glue::raise_object(ctx.call);
}

// Waits for a read while the call is active and the iteration's budget lasts, then once more for 2 seconds; then
// gives up: replaces the read executor and raises RequestStreamTimeout. The read ends when the call ends (a stop
// cancels it), and the call's end wakes the wait even when gRPC leaves the read pending, so the budget is waited
// for in one wait: a loop that waits for work wakes for nothing else. With extra logs on, the wait is cut into
// 3-second tries, each told in a debug line.
nb::object timed_wait(IterationCall &ctx, const PendingRead &read, const WaitTexts &texts) {
    Loop &loop = *ctx.loop;
    WatchCallEnd watch(ctx, read);
    // Waits are sliced on the main thread (a single loop runs there), so that signal handlers run meanwhile.
    auto arrived = [&](double seconds) {
        return read.wait(glue::deadline_after(seconds));
    };
    // gRPC tests the call under its lock in a with statement, which an interrupt must not leave halfway.
    auto active = [&] {
        glue::DeferredSignals deferred;
        nb::object is_active = ctx.call.attr("is_active")();
        deferred.finish();
        return is_active;
    };
    for (;;) {
        nb::object total = g_module.attr("REQUEST_STREAM_TOTAL_TIMEOUT");
        // As many 3-second tries in one wait as the budget needs (at least one): it ends where they would.
        const double left = as_double(total) - (wall_now() - ctx.loop_st);
        const double tries = extra_logs() ? 1.0 : std::max(std::ceil(left / kReadTry), 1.0);
        if (arrived(tries * kReadTry))
            return read.result();
        if (read.done())
            return read.result();
        if (read.has_call_ended())
            return after_call_end(ctx, read);
        const double elapsed = wall_now() - ctx.loop_st;
        const bool is_active = truthy(active());
        if (elapsed < as_double(total) && is_active) {
            if (extra_logs())
                log(loop, "debug", texts.retry, elapsed, total);
            continue;
        }
        if (!is_active && truthy(loop.runner.attr("is_stop"))) {
            // The runner's stop has cancelled the call: the read ends with it (its worker may not have had the
            // interpreter yet to say so). Nothing more is read, nothing is retried.
            log(loop, "debug", "Read given up: the runner stops and its call has ended.");
            return nb::object();
        }
        if (!read.done()) {
            if (arrived(kLastWait))
                return read.result();
            if (read.has_call_ended())
                return after_call_end(ctx, read);
        } else {
            return read.result();
        }
        log(loop, "warning", texts.gave_up, elapsed, active());
        // The read may stay stranded in the call: its worker (a daemon thread, which never holds the exit
        // back) goes with the replaced executor, and the receive iterator cancels the call, which ends the read.
        replace_executor(loop);
        char buf[64];
        std::snprintf(buf, sizeof buf, "%.1f", elapsed);
        glue::raise(g_module.attr("RequestStreamTimeout"), std::string("Timed out after ") + buf +
                                                               " seconds waiting for " + texts.timeout_what +
                                                               " from gRPC stream.");
    }
}

void cancel_pending(const PendingRead &read) {
    if (read.valid() && !read.done())
        read.cancel();
}

} // namespace

// The next response message of the call, or an invalid object when there is none.
nb::object get_next_with_timeout(IterationCall &ctx) {
    Loop &loop = *ctx.loop;
    static const WaitTexts texts{
        "Timed out getting message (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
        "Timed out getting message after %.1fs. Stream active: %s. Server may be slow or unresponsive.",
        "a message"};
    PendingRead read;
    ctx.metadata_after_read = PendingRead();
    try {
        read = loop.executor->read_next(ctx.call, ctx.metadata_after_read);
        nb::object value = timed_wait(ctx, read, texts);
        cancel_pending(read);
        return value;
    } catch (nb::python_error &e) {
        cancel_pending(read);
        ctx.metadata_after_read = PendingRead();
        nb::object grpc = glue::import("grpc");
        if (e.matches(grpc.attr("RpcError"))) {
            if (rpc_code(e.value()).equal(grpc.attr("StatusCode").attr("DEADLINE_EXCEEDED"))) {
                replace_executor(loop);
                glue::raise_from(g_module.attr("RequestStreamTimeout"),
                                 "Deadline exceeded while waiting for message from gRPC stream.", e.value());
            }
            throw;
        }
        if (e.matches(PyExc_RuntimeError)) {
            if (executor_shut_down(e)) {
                log(loop, "debug",
                    "RuntimeError getting next message: %s. This may happen if the executor or stream is closed.",
                    e.value());
                throw;
            }
            return nb::object();
        }
        throw;
    }
}

// The API's request id and tracing span from the call's initial metadata.
std::pair<nb::object, nb::object> check_for_metadata(IterationCall &ctx) {
    Loop &loop = *ctx.loop;
    static const WaitTexts texts{
        "Timed out getting initial RPC metadata (elapsed %.1fs/%.1fs). Stream is still active, retrying...",
        "Timed out getting initial RPC metadata after %.1fs. Stream active: %s. Server may be slow or "
        "unresponsive.",
        "metadata"};
    nb::object req_id = nb::none(), span = nb::none();
    // The worker went on to the metadata after the message just read; otherwise it is asked for now.
    PendingRead read = std::move(ctx.metadata_after_read);
    ctx.metadata_after_read = PendingRead();
    nb::object metadata;
    try {
        if (!read.valid())
            read = loop.executor->read_metadata(ctx.call);
        metadata = timed_wait(ctx, read, texts);
    } catch (nb::python_error &e) {
        cancel_pending(read);
        if (e.matches(PyExc_RuntimeError)) {
            if (executor_shut_down(e))
                log(loop, "debug",
                    "RuntimeError getting initial metadata: %s. This may happen if the executor or stream is "
                    "closed.",
                    e.value());
            return {req_id, span};
        }
        throw;
    }
    try {
        if (metadata.is_valid() && !metadata.is_none() && truthy(metadata)) {
            nb::object req_key = g_module.attr("REQ_ID_METADATA_KEY");
            nb::object span_key = g_module.attr("TRACING_METADATA_KEY");
            for (nb::handle entry : metadata) {
                nb::object pair = glue::steal_or_raise(PySequence_Tuple(entry.ptr()));
                size_t n = nb::len(pair);
                if (n != 2) {
                    std::string text =
                        n > 2 ? "too many values to unpack (expected 2)"
                              : "not enough values to unpack (expected 2, got " + std::to_string(n) + ")";
                    glue::raise(PyExc_ValueError, text);
                }
                nb::object key = pair[0], value = pair[1];
                if (key.equal(req_key))
                    req_id = value;
                if (key.equal(span_key))
                    span = value;
            }
        }
        if (req_id.is_none())
            req_id = nb::str(("unset-rpc-" + uuid_hex()).c_str());
        log(loop, "debug", "Got RPC initial metadata: req_id=%s, span=%s", req_id, span);
    } catch (...) {
        cancel_pending(read);
        throw;
    }
    cancel_pending(read);
    return {req_id, span};
}

// Reads what is left of a call and drops it, until the call's messages end: read as every read of the call, so
// that the call's end or the iteration's budget ends the drain too.
void drain_call(IterationCall &ctx) {
    try {
        while (get_next_with_timeout(ctx).is_valid()) {
        }
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        glue::log_with_exception(ctx.loop->logger, "debug", e, "Exception while draining request stream");
    }
}

} // namespace morvane_protocol::base_runner::polling

// The upload call of one batch: the PostAnnotations call of the client's stub, made the way the client library's
// upload_annotations makes it and read by the same rules, but in the stub's `future` form, so that a call that is
// no longer waited for is cancelled rather than left running (the library's own call can be neither bounded nor
// cancelled: a call that the API never answered held its thread, the client and the client's channel for good).
// The call takes no deadline: the uploads wait for it as long as the task runs (its watchdog stops a task whose
// uploads no longer return), and at the task's own end for as long as uploads return within the watchdog's
// interval. Once a stop has given the uploads a deadline (or gives them up), or the task's end has given this
// call up, a call that has not ended by then is cancelled: the stop or the end goes on, and the batch counts as
// not confirmed (the API may have stored it before the cancellation reached it). A failed call is not made again:
// unless the API refused the batch, it may have stored it although its answer was lost.
#include "glue/checks.hpp"
#include "glue/daemon_call.hpp"
#include "glue/exit.hpp"
#include "glue/handling_exception.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"

#include <chrono>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

// How often a wait for an upload call looks whether a stop gave the call up.
constexpr std::chrono::milliseconds kCallPoll{50};

// Whether an error raised by the client is the API's refusal of the batch, which it then surely did not store:
// a gRPC status that the API gives before it acts on a request. Any other error (the call's transport failed,
// its deadline passed, the API failed inside or pushed back, an error of the client itself) may have come after
// the API stored the batch.
bool refused(nb::python_error &e) {
    nb::object grpc = glue::import("grpc");
    if (!e.matches(grpc.attr("RpcError")) || !nb::hasattr(e.value(), "code"))
        return false;
    nb::object code = e.value().attr("code")();
    nb::object codes = grpc.attr("StatusCode");
    for (const char *name : {"INVALID_ARGUMENT", "NOT_FOUND", "PERMISSION_DENIED", "UNAUTHENTICATED",
                             "FAILED_PRECONDITION", "OUT_OF_RANGE", "UNIMPLEMENTED"})
        if (code.is(codes.attr(name)))
            return true;
    return false;
}

} // namespace

glue::DaemonCallResult TaskUploads::call_client(nb::handle task, nb::handle annotations, bool show,
                                                const std::function<bool()> &give_up) {
    nb::object client = task.attr("client");
    if (nb::len(annotations) == 0) {
        // No call, as the library makes none: nothing failed.
        glue::DaemonCallResult none;
        none.done = true;
        none.result = nb::list();
        return none;
    }
    nb::object request = glue::import("morvane_grpc.grpc.api.service_pb2")
                             .attr("PostAnnotationsRequest")(nb::arg("user_app_id") = client.attr("user_app_id"),
                                                             nb::arg("annotations") = annotations);
    nb::object future = client.attr("STUB").attr("PostAnnotations").attr("future")(request);
    // The wait for the answer on a daemon thread whose stack holds the future's own method, no frame of the
    // binding layer, which the interpreter's exit could unwind through (the call may still be under way then).
    glue::DaemonCallResult call =
        glue::call_on_daemon_thread_until(future.attr("result"), "auto-annotation-upload", give_up, kCallPoll);
    if (!call.done) {
        // Ends the call and, with it, the wait on its thread: neither holds the client or its channel any more.
        future.attr("cancel")();
        return call;
    }
    if (call.error.is_valid())
        return call;
    call.result = failed_in_answer(client, annotations, call.result, show);
    return call;
}

nb::object TaskUploads::failed_in_answer(nb::handle client, nb::handle annotations, nb::handle response,
                                         bool show) {
    nb::object codes = glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    nb::object code = response.attr("status").attr("code");
    nb::list failed;
    if (code.equal(codes.attr("SUCCESS"))) {
    } else if (code.equal(codes.attr("MIXED_STATUS"))) {
        nb::object results = response.attr("annotations");
        const std::size_t answered = nb::len(results);
        nb::object stored = codes.attr("ANNOTATION_SUCCESS");
        std::size_t i = 0;
        for (nb::handle annotation : annotations) {
            if (i >= answered || !results[i].attr("status").attr("code").equal(stored))
                failed.append(annotation);
            ++i;
        }
    } else {
        for (nb::handle annotation : annotations)
            failed.append(annotation);
    }
    nb::object logger = client.attr("logger");
    if (nb::len(failed) > 0) {
        nb::object name;
        try {
            name = codes.attr("StatusCode").attr("Name")(code);
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            name = nb::str(code);
        }
        logger.attr("warning")("Failed to upload %d of %d annotations: %s", nb::len(failed), nb::len(annotations),
                               name);
    } else if (show) {
        logger.attr("info")("Uploaded %d annotations", nb::len(annotations));
    }
    return failed;
}

void TaskUploads::log_left_waiting(nb::handle logger, std::size_t annotations, nb::handle frame_time,
                                   nb::handle idle_interval) {
    if (!idle_interval.is_none()) {
        logger.attr("error")(
            "stopped waiting for the upload of a batch of %d annotations after %s without an upload "
            "at the task's end; the API may still store it",
            annotations, nb::str(idle_interval), nb::arg("frame_time") = frame_time);
        return;
    }
    logger.attr("error")("stopped waiting for the upload of a batch of %d annotations at the stop time-out of %s; "
                         "the API may still store it",
                         annotations, nb::str(g_module.attr("STOP_TIMEOUT")), nb::arg("frame_time") = frame_time);
}

TaskUploads::Sent TaskUploads::send_batch(nb::handle task, std::uint64_t number, nb::handle annotations,
                                          nb::handle logger, nb::handle max_frame_time) {
    if (!begin_call(number)) {
        logger.attr("error")("no time left to upload batch of %d annotations", nb::len(annotations),
                             nb::arg("frame_time") = max_frame_time);
        return {nb::borrow(annotations), true};
    }
    const bool show = glue::truthy(logger.attr("isEnabledFor")(10));
    glue::DaemonCallResult call = call_client(task, annotations, show, [&] { return call_given_up(number); });
    if (!call.done) {
        // Said by whoever counts it: this upload, unless a stop gave it up first.
        if (count_own_outcome(number))
            log_left_waiting(logger, nb::len(annotations), max_frame_time, nb::none());
        return {nb::borrow(annotations), false};
    }
    Sent sent;
    std::optional<nb::python_error> error;
    try {
        sent.failed = call.value();
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        error.emplace(std::move(e));
    }
    if (error) {
        sent.confirmed = refused(*error);
        glue::HandlingException handling(*error);
        logger.attr("exception")("failed to upload annotations", nb::arg("frame_time") = max_frame_time);
        sent.failed = nb::borrow(annotations);
        return sent;
    }
    glue::carry_on([&] { task.attr("watchdog").attr("reset")(); },
                   [&](nb::python_error &) {
                       logger.attr("exception")("failed to upload annotations",
                                                nb::arg("frame_time") = max_frame_time);
                       sent.failed = nb::borrow(annotations);
                   });
    return sent;
}

} // namespace morvane_protocol::auto_annotation_task

// The client's upload call and its retries. The call takes no deadline: it runs on a daemon thread of its
// own, and the uploads wait for it as long as the task runs. Once a stop has given the uploads a deadline (or
// gives them up), a call that has not ended by then is no longer waited for: the stop goes on, the batch
// counts as not uploaded (the call may still store it), and the call's thread holds neither the stop nor the
// process's exit. A transient failure is retried after a pause, as long as the retry fits before the
// uploads' deadline.
#include "glue/checks.hpp"
#include "glue/daemon_call.hpp"
#include "glue/exit.hpp"
#include "glue/handling_exception.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"

#include <chrono>

namespace auto_annotation_task {

namespace {

// Retries of an upload that failed with a transient error: at most this many, the first after this
// pause, each further one after twice the pause before it.
constexpr int kMaxRetries = 4;
constexpr double kFirstPause = 0.5;

// How often a wait for an upload call looks whether a stop gave the call up.
constexpr std::chrono::milliseconds kCallPoll{50};

// The name of the gRPC status code of an error raised by the client, when the API may well answer the
// same request a little later.
std::optional<std::string> transient_code(nb::python_error &e) {
    nb::object grpc = glue::import("grpc");
    if (!e.matches(grpc.attr("RpcError")) || !nb::hasattr(e.value(), "code"))
        return std::nullopt;
    nb::object code = e.value().attr("code")();
    nb::object codes = grpc.attr("StatusCode");
    for (const char *name : {"UNAVAILABLE", "DEADLINE_EXCEEDED", "RESOURCE_EXHAUSTED"})
        if (code.is(codes.attr(name)))
            return std::string(name);
    return std::nullopt;
}

} // namespace

glue::DaemonCallResult TaskUploads::call_client(nb::handle task, nb::handle annotations, bool show,
                                                const std::function<bool()> &give_up) {
    // A partial of the client's method, not a function of ours: the call's thread then has no frame of
    // the binding layer on its stack, which the interpreter's exit could unwind through (the call may still
    // be under way then, given up by a stop).
    nb::object call = glue::import("functools")
                          .attr("partial")(task.attr("client").attr("upload_annotations"), annotations,
                                           nb::arg("show_log") = show);
    return glue::call_on_daemon_thread_until(call, "auto-annotation-upload", give_up, kCallPoll);
}

nb::object TaskUploads::send_batch(nb::handle task, nb::handle annotations, nb::handle logger,
                                   nb::handle max_frame_time) {
    double pause = kFirstPause;
    for (int attempt = 0;; ++attempt) {
        if (!call_may_start()) {
            logger.attr("error")("no time left to upload batch of %d annotations", nb::len(annotations),
                                 nb::arg("frame_time") = max_frame_time);
            return nb::borrow(annotations);
        }
        const bool show = glue::truthy(logger.attr("isEnabledFor")(10));
        glue::DaemonCallResult call = call_client(task, annotations, show, [&] { return call_given_up(); });
        if (!call.done) {
            logger.attr("error")(
                "stopped waiting for the upload of a batch of %d annotations at the stop time-out "
                "of %s; the API may still store it",
                nb::len(annotations), nb::str(g_module.attr("STOP_TIMEOUT")),
                nb::arg("frame_time") = max_frame_time);
            return nb::borrow(annotations);
        }
        std::optional<nb::python_error> error;
        nb::object failed;
        try {
            failed = call.value();
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_Exception))
                throw;
            error.emplace(std::move(e));
        }
        if (!error) {
            glue::carry_on([&] { task.attr("watchdog").attr("reset")(); },
                           [&](nb::python_error &) {
                               logger.attr("exception")("failed to upload annotations",
                                                        nb::arg("frame_time") = max_frame_time);
                               failed = nb::borrow(annotations);
                           });
            return failed;
        }
        std::optional<std::string> code = transient_code(*error);
        if (code && attempt < kMaxRetries && retry_fits(pause)) {
            logger.attr("warning")("failed to upload annotations (%s), retrying in %s s", code->c_str(),
                                   nb::float_(pause), nb::arg("frame_time") = max_frame_time);
            if (pause_before_retry(pause)) {
                pause *= 2;
                continue;
            }
        }
        glue::HandlingException handling(*error);
        logger.attr("exception")("failed to upload annotations", nb::arg("frame_time") = max_frame_time);
        return nb::borrow(annotations);
    }
}

} // namespace auto_annotation_task

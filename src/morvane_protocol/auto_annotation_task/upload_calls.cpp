// The client's upload call: `upload_annotations(batch, show_log=...)` of the task's client, whose result is read
// only as the annotations that failed. The call takes no deadline and cannot be cancelled: it runs on a daemon
// thread of its own, and the uploads wait for it as long as the task runs (its watchdog stops a task whose
// uploads no longer return), and at the task's own end for as long as uploads return within the watchdog's
// interval. Once a stop has given the uploads a deadline (or gives them up), or the task's end has given this
// call up, a call that has not ended by then is no longer waited for: the stop or the end goes on, and the batch
// counts as not confirmed (the call may still store it). The call itself goes on until it ends by itself, and
// holds its thread, the client and the client's channel until then; meanwhile no other call of the task
// starts (the call slot), so that a task never leaves more than one such call behind. A failed call is not made
// again: unless the API refused the batch, it may have stored it although its answer was lost.
#include "glue/checks.hpp"
#include "glue/daemon_call.hpp"
#include "glue/exit.hpp"
#include "glue/handling_exception.hpp"
#include "glue/waits.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"

#include <chrono>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

// How often a wait for an upload call (or for the call slot) looks whether a stop gave the call up.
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

bool TaskUploads::take_call_slot(const std::function<bool()> &give_up) {
    CallSlot &slot = *call_slot_;
    for (;;) {
        bool taken = false;
        const bool ready = glue::wait_until(
            slot.mutex, slot.cv, [&]() MORVANE_REQUIRES(slot.mutex) { return !slot.busy || glue::exiting(); },
            [&]() MORVANE_REQUIRES(slot.mutex) {
                if (!slot.busy && !glue::exiting())
                    taken = slot.busy = true;
            },
            glue::deadline_after(kCallPoll.count() / 1e3));
        if (ready)
            return taken;
        if (give_up())
            return false;
    }
}

void TaskUploads::CallSlot::free() {
    {
        utils::MutexLock held(mutex);
        busy = false;
    }
    cv.notify_all();
}

TaskUploads::ClientCall TaskUploads::call_client(nb::handle task, nb::handle annotations, bool show,
                                                 const std::function<bool()> &begin,
                                                 const std::function<bool()> &give_up) {
    // A partial of the client's method, not a function of ours: the call's thread then has no frame of the
    // binding layer on its stack, which the interpreter's exit could unwind through (the call may still be
    // under way then, given up by a stop). A client without the method fails here, before any call.
    nb::object call = glue::import("functools")
                          .attr("partial")(task.attr("client").attr("upload_annotations"), annotations,
                                           nb::arg("show_log") = show);
    ClientCall out;
    if (!take_call_slot(give_up)) {
        out.outcome = ClientCall::Outcome::slot_held;
        return out;
    }
    if (!begin()) {
        call_slot_->free();
        out.outcome = ClientCall::Outcome::not_begun;
        return out;
    }
    out.outcome = ClientCall::Outcome::made;
    // The slot is given back when the call ends, also long after this wait gave it up.
    out.call = glue::call_on_daemon_thread_until(call, "auto-annotation-upload", give_up, kCallPoll,
                                                 [slot = call_slot_] { slot->free(); });
    return out;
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
    const bool show = glue::truthy(logger.attr("isEnabledFor")(10));
    ClientCall made;
    std::optional<nb::python_error> error;
    try {
        made = call_client(
            task, annotations, show, [&] { return begin_call(number); }, [&] { return call_given_up(number); });
    } catch (nb::python_error &e) {
        // Raised before any call was made (a client that lacks the method, say): the batch failed, surely
        // not stored.
        if (!e.matches(PyExc_Exception))
            throw;
        error.emplace(std::move(e));
    }
    if (error) {
        glue::HandlingException handling(*error);
        logger.attr("exception")("failed to upload annotations", nb::arg("frame_time") = max_frame_time);
        return {nb::borrow(annotations), true};
    }
    switch (made.outcome) {
    case ClientCall::Outcome::made:
        break;
    case ClientCall::Outcome::slot_held:
        logger.attr("error")("gave up uploading batch of %d annotations: an earlier upload call has not returned",
                             nb::len(annotations), nb::arg("frame_time") = max_frame_time);
        return {nb::borrow(annotations), true};
    case ClientCall::Outcome::not_begun:
        logger.attr("error")("no time left to upload batch of %d annotations", nb::len(annotations),
                             nb::arg("frame_time") = max_frame_time);
        return {nb::borrow(annotations), true};
    }
    glue::DaemonCallResult &call = made.call;
    if (!call.done) {
        // Said by whoever counts it: this upload, unless a stop gave it up first.
        if (count_own_outcome(number))
            log_left_waiting(logger, nb::len(annotations), max_frame_time, nb::none());
        return {nb::borrow(annotations), false};
    }
    Sent sent;
    try {
        sent.failed = call.value();
        // Only the number of failed annotations is read; a result without one fails the whole batch.
        (void)nb::len(sent.failed);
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

// The batcher's calls and the hand-over of the batches it releases to the task's upload pool, the pool's
// callbacks for a batch that waits for room in its queue or is dropped from it, and the bindings of both.
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"
#include "morvane_protocol/utils/thread_pool_state.hpp"

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

using glue::truthy;

// True only when the submit failed with SubmitAfterShutdownError and the executor also reports
// itself shut down. The caller rethrows any other error.
bool refused_by_shut_pool(nb::handle executor, nb::python_error &e) {
    nb::object refusal =
        glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque").attr("SubmitAfterShutdownError");
    return e.matches(refusal) && truthy(executor.attr("is_shutdown")());
}

// Runs fn under the same batch lock that hand_over takes, so calls on the batcher never interleave
// with a hand-over.
void TaskUploads::with_batcher(const std::function<void()> &fn) {
    BatchLock lock(batch_mutex_);
    fn();
}

void TaskUploads::hand_over(nb::handle task, nb::handle batcher, bool force) {
    hand_over(task, batcher, force, false);
}

// With only_when_free the call gives way: if the batch lock is already held, it returns at once
// and hands nothing over. Otherwise the lock is taken with try_lock and released by hand, on the
// normal path and before any exception is rethrown.
void TaskUploads::hand_over(nb::handle task, nb::handle batcher, bool force, bool only_when_free) {
    if (!only_when_free) {
        BatchLock lock(batch_mutex_);
        hand_over_locked(task, batcher, force);
        return;
    }
    if (!batch_mutex_.try_lock())
        return;
    try {
        hand_over_locked(task, batcher, force);
    } catch (...) {
        batch_mutex_.unlock();
        throw;
    }
    batch_mutex_.unlock();
}

void TaskUploads::hand_over_locked(nb::handle task, nb::handle batcher, bool force) {
    nb::object executor = task.attr("executor");
    nb::object fn;
    // Takes batches until the batcher yields None or an empty batch. With force they are released
    // regardless of how full they are. Each batch is submitted to the task's executor.
    for (;;) {
        nb::object batch = batcher.attr("get")(nb::arg("force") = force);
        if (batch.is_none() || nb::len(batch) == 0)
            return;
        // The upload callable is built once per hand-over and shared by all of its batches. It
        // holds a strong reference to the task, so the task's state outlives every queued batch.
        if (!fn.is_valid()) {
            nb::object owner = nb::borrow(task);
            fn = nb::cpp_function(
                [owner](nb::handle annotations) { state(owner).uploads.upload(owner, annotations); },
                nb::name("upload"));
        }
        try {
            executor.attr("submit")(fn, batch);
        } catch (nb::python_error &e) {
            if (!refused_by_shut_pool(executor, e))
                throw;
            // The task's final uploads take the batch over; once they are over, it is dropped.
            if (take_over(batch))
                continue;
            task.attr("_on_upload_queue_full_drop")(fn, nb::make_tuple(batch), nb::dict());
            throw;
        }
    }
}

void TaskUploads::on_queue_full_block(nb::handle task, nb::handle batch) {
    task.attr("logger").attr("debug")("waiting to upload batch of %d annotations due to full queue...",
                                      nb::len(batch),
                                      nb::arg("frame_time") = get_annotations_batch_max_frame_time(batch));
}

void TaskUploads::on_queue_full_drop(nb::handle task, nb::handle batch) {
    if (take_over(batch))
        return;
    // The reason is chosen in order of precedence: a set stop event wins, then an executor that is
    // shut down, and "overload" covers the remaining case.
    const char *reason = truthy(task.attr("_stop").attr("is_set")())           ? "stop signal"
                         : truthy(task.attr("executor").attr("is_shutdown")()) ? "shutdown"
                                                                               : "overload";
    const size_t n = nb::len(batch);
    task.attr("logger").attr("warning")("dropping batch of %d annotations due to %s", n, reason,
                                        nb::arg("frame_time") = get_annotations_batch_max_frame_time(batch));
    task.attr("metrics_collector").attr("record_batch_dropped")(n);
    count_lost(lost_in(batch));
}

namespace {

void async_upload_annotations(nb::handle self, nb::handle batcher, bool force) {
    state(self).uploads.hand_over(self, batcher, force);
}

// The pool passes the callable, its args tuple and kwargs. Only args[0], the batch, is used.
void on_upload_queue_full_block(nb::handle self, nb::handle, nb::handle args, nb::handle) {
    state(self).uploads.on_queue_full_block(self, args[0]);
}

void on_upload_queue_full_drop(nb::handle self, nb::handle, nb::handle args, nb::handle) {
    state(self).uploads.on_queue_full_drop(self, args[0]);
}

} // namespace

void add_upload(glue::PyClass &cls) {
    cls.def("_async_upload_annotations", &async_upload_annotations, nb::arg("batcher"), nb::arg("force") = false)
        .def("_on_upload_queue_full_block", &on_upload_queue_full_block, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none())
        .def("_on_upload_queue_full_drop", &on_upload_queue_full_drop, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none());
}

} // namespace morvane_protocol::auto_annotation_task

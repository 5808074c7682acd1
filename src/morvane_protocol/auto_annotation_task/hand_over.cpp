// The hand-over of released batches to the task's upload pool, and the pool's callbacks for a batch that
// waits for room in its queue or is dropped from it.
#include "morvane_protocol/auto_annotation_task/upload.hpp"
#include "morvane_protocol/utils/thread_pool_state.hpp"

namespace auto_annotation_task {

using glue::truthy;

bool refused_by_shut_pool(nb::handle executor, nb::python_error &e) {
    nb::object refusal =
        glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque").attr("SubmitAfterShutdownError");
    return e.matches(refusal) && truthy(executor.attr("is_shutdown")());
}

namespace uploads {

void hand_over(nb::handle self, nb::handle batcher, bool force, bool only_when_free) {
    TaskState &st = state(self);
    nb::object executor = self.attr("executor");
    std::unique_lock<std::mutex> order(st.submit_mutex, std::try_to_lock);
    if (!order.owns_lock()) {
        if (only_when_free)
            return;
        order = lock_released(st.submit_mutex);
    }
    nb::object fn;
    for (;;) {
        nb::object batch;
        {
            auto lock = lock_released(st.batch_mutex);
            batch = batcher.attr("get")(nb::arg("force") = force);
        }
        if (batch.is_none() || nb::len(batch) == 0)
            return;
        if (!fn.is_valid()) {
            nb::object task = nb::borrow(self);
            fn = nb::cpp_function([task](nb::handle annotations) { upload(task, annotations); },
                                  nb::name("upload"));
        }
        try {
            executor.attr("submit")(fn, batch);
        } catch (nb::python_error &e) {
            if (!refused_by_shut_pool(executor, e))
                throw;
            // The task's final uploads take the batch over; once they are over, it is dropped.
            if (st.collecting) {
                st.taken_batches.push_back(batch);
                continue;
            }
            self.attr("_on_upload_queue_full_drop")(fn, nb::make_tuple(batch), nb::dict());
            throw;
        }
    }
}

} // namespace uploads

void async_upload_annotations(nb::handle self, nb::handle batcher, bool force) {
    uploads::hand_over(self, batcher, force, false);
}

namespace {

void on_upload_queue_full_block(nb::handle self, nb::handle, nb::handle args, nb::handle) {
    nb::object batch = args[0];
    self.attr("logger").attr("debug")("waiting to upload batch of %d annotations due to full queue...",
                                      nb::len(batch),
                                      nb::arg("frame_time") = get_annotations_batch_max_frame_time(batch));
}

void on_upload_queue_full_drop(nb::handle self, nb::handle, nb::handle args, nb::handle) {
    TaskState &st = state(self);
    if (st.collecting) {
        // Taken over by the task's final uploads.
        st.taken_batches.push_back(nb::borrow(args[0]));
        return;
    }
    const char *reason = truthy(self.attr("_stop").attr("is_set")())           ? "stop signal"
                         : truthy(self.attr("executor").attr("is_shutdown")()) ? "shutdown"
                                                                               : "overload";
    nb::object batch = args[0];
    const size_t n = nb::len(batch);
    self.attr("logger").attr("warning")("dropping batch of %d annotations due to %s", n, reason,
                                        nb::arg("frame_time") = get_annotations_batch_max_frame_time(batch));
    self.attr("metrics_collector").attr("record_batch_dropped")(n);
    st.annotations_lost += n;
}

} // namespace

void add_upload(glue::PyClass &cls) {
    cls.def("_async_upload_annotations", &auto_annotation_task::async_upload_annotations, nb::arg("batcher"),
            nb::arg("force") = false)
        .def("_on_upload_queue_full_block", &on_upload_queue_full_block, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none())
        .def("_on_upload_queue_full_drop", &on_upload_queue_full_drop, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none());
}

} // namespace auto_annotation_task

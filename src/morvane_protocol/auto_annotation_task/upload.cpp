// Batched annotation upload: batches released by the batcher go to the task's upload pool, whose one
// worker uploads them through the client, resets the watchdog, paces live streams and counts.
#include "glue/checks.hpp"
#include "glue/exit.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/batch_buffer.hpp"

#include <algorithm>
#include <chrono>

namespace aat {

namespace {

using glue::truthy;

// The number of annotations that come from predictions (those that are not notices).
size_t predictions(nb::handle annotations) {
    nb::str key("runner_notice");
    size_t count = 0;
    for (nb::handle annotation : annotations) {
        nb::object metadata = annotation.attr("data").attr("metadata");
        int is_notice = glue::check(PySequence_Contains(metadata.ptr(), key.ptr()));
        count += is_notice == 0;
    }
    return count;
}

void upload(nb::handle self, nb::handle annotations) {
    nb::object logger = self.attr("logger");
    nb::object max_frame_time = get_annotations_batch_max_frame_time(annotations);
    const size_t n = nb::len(annotations);
    logger.attr("info")("uploading batch of %d annotations", n, nb::arg("frame_time") = max_frame_time);
    nb::object controller = self.attr("frame_drop_chance_controller");
    nb::object collector = self.attr("metrics_collector");
    if (!controller.is_none()) {
        nb::object chance = controller.attr("adjust")();
        if (!chance.is_none())
            collector.attr("update_frame_drop_chance")(chance);
    }
    const auto start = std::chrono::steady_clock::now();
    nb::object failed;
    const bool uploaded_all = glue::carry_on(
        [&] {
            bool show_log = truthy(logger.attr("isEnabledFor")(10));
            failed = self.attr("client").attr("upload_annotations")(annotations, nb::arg("show_log") = show_log);
            self.attr("watchdog").attr("reset")();
        },
        [&](nb::python_error &) {
            logger.attr("exception")("failed to upload annotations", nb::arg("frame_time") = max_frame_time);
        });
    if (!uploaded_all)
        failed = nb::borrow(annotations);
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
    nb::object latency = duration_from_us(micros_from_seconds(static_cast<double>(ns) / 1e9));
    const size_t n_failed = nb::len(failed);
    if (n_failed == 0) {
        collector.attr("record_annotations_uploaded")(n, latency);
    } else {
        // The annotations of a partly failed batch that the API stored count as uploaded.
        const size_t uploaded = n_failed < n ? n - n_failed : 0;
        collector.attr("record_annotations_failed")(n_failed, latency, nb::arg("uploaded_count") = uploaded);
    }
    // A prediction stored by the API, in a batch uploaded in full or in part.
    if (predictions(annotations) > (n_failed == 0 ? 0 : predictions(failed)))
        self.attr("_at_least_one_prediction_uploaded").attr("set")();
}

// Hands the released batches to the pool. `only_when_free`: give up at once when another thread is
// handing batches over (that thread takes whatever is due as well).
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
        executor.attr("submit")(fn, batch);
    }
}

// The smallest pause of the batch timer, so that a batch interval of zero does not make it spin.
constexpr double kTimerMinPause = 0.05;

// The batch timer's thread: while the task runs, a batch whose age reached the batcher's interval is
// handed to the upload pool even when no new frame comes to release it (a stalled source, a slow
// model). It never forces a release and ends with the task's clean-up or a stop.
void batch_timer(nb::handle ref, nb::handle batcher) {
    nb::object interval_seconds = batcher.attr("max_interval").attr("total_seconds")();
    const double interval = nb::cast<double>(interval_seconds);
    double pause = std::max(interval, kTimerMinPause);
    for (;;) {
        {
            nb::object task = ref();
            if (task.is_none())
                return;
            TaskState &st = state(task);
            if (glue::wait_until(
                    st.timer_mutex, st.timer_cv, [&] { return st.timer_stopping || glue::exiting(); },
                    glue::deadline_after(pause)))
                return;
        }
        nb::object task = ref();
        if (task.is_none() || truthy(task.attr("_stop").attr("is_set")()))
            return;
        pause = std::max(interval, kTimerMinPause);
        if (batcher.attr("peek_last")().is_none())
            continue;
        nb::object last = batcher.attr("last_flush_time");
        if (!last.is_none()) {
            const double due = nb::cast<double>(last) + interval - utils::batching::monotonic_seconds();
            if (due > 0) {
                pause = std::max(due, kTimerMinPause);
                continue;
            }
        }
        glue::carry_on([&] { hand_over(task, batcher, false, true); },
                       [&](nb::python_error &) {
                           // A stop may shut the pool down while a batch is handed over.
                           if (!truthy(task.attr("_stop").attr("is_set")()) &&
                               !truthy(task.attr("executor").attr("is_shutdown")()))
                               task.attr("logger").attr("exception")("failed to hand over an old batch");
                       });
    }
}

} // namespace

void async_upload_annotations(nb::handle self, nb::handle batcher, bool force) {
    hand_over(self, batcher, force, false);
}

void start_batch_timer(nb::handle self, nb::handle batcher) {
    TaskState &st = state(self);
    {
        std::lock_guard<std::mutex> lock(st.timer_mutex);
        if (st.timer_stopping)
            return;
    }
    nb::object ref = glue::import("weakref").attr("ref")(self);
    nb::object target =
        nb::cpp_function([ref, b = nb::borrow(batcher)]() { batch_timer(ref, b); }, nb::name("batch_timer"));
    nb::object thread = glue::make_thread(target, "batch-timer", false);
    thread.attr("start")();
    st.timer_thread = thread;
}

void stop_batch_timer(nb::handle self, bool wait) {
    TaskState &st = state(self);
    {
        std::lock_guard<std::mutex> lock(st.timer_mutex);
        st.timer_stopping = true;
    }
    st.timer_cv.notify_all();
    nb::object thread = st.timer_thread;
    if (wait && thread.is_valid() && !thread.is(glue::import("threading").attr("current_thread")()))
        glue::join(thread, kCollectLimit);
}

namespace {

void on_upload_queue_full_block(nb::handle self, nb::handle, nb::handle args, nb::handle) {
    nb::object batch = args[0];
    self.attr("logger").attr("debug")("waiting to upload batch of %d annotations due to full queue...",
                                      nb::len(batch),
                                      nb::arg("frame_time") = get_annotations_batch_max_frame_time(batch));
}

void on_upload_queue_full_drop(nb::handle self, nb::handle, nb::handle args, nb::handle) {
    const char *reason = truthy(self.attr("_stop").attr("is_set")())           ? "stop signal"
                         : truthy(self.attr("executor").attr("is_shutdown")()) ? "shutdown"
                                                                               : "overload";
    nb::object batch = args[0];
    const size_t n = nb::len(batch);
    self.attr("logger").attr("warning")("dropping batch of %d annotations due to %s", n, reason,
                                        nb::arg("frame_time") = get_annotations_batch_max_frame_time(batch));
    self.attr("metrics_collector").attr("record_batch_dropped")(n);
}

} // namespace

nb::object get_annotations_batch_max_frame_time(nb::handle annotations) {
    std::optional<unsigned long long> max_ms;
    for (nb::handle annotation : annotations) {
        nb::object frames = annotation.attr("data").attr("frames");
        for (nb::handle frame : frames) {
            auto t = nb::cast<unsigned long long>(frame.attr("frame_info").attr("time"));
            if (!max_ms || t > *max_ms)
                max_ms = t;
        }
    }
    if (!max_ms)
        return nb::none();
    return duration_from_us(static_cast<std::int64_t>(*max_ms) * 1000);
}

void add_upload(glue::PyClass &cls) {
    cls.def("_async_upload_annotations", &aat::async_upload_annotations, nb::arg("batcher"),
            nb::arg("force") = false)
        .def("_on_upload_queue_full_block", &on_upload_queue_full_block, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none())
        .def("_on_upload_queue_full_drop", &on_upload_queue_full_drop, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none());
}

} // namespace aat

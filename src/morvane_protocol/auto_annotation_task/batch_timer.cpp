// The batch timer: while the task runs, a batch whose age reached the batcher's interval is handed to the
// upload pool even when no new frame comes to release it (a stalled source, a slow model).
#include "glue/threads.hpp"
#include "morvane_protocol/auto_annotation_task/upload.hpp"

#include <algorithm>

namespace auto_annotation_task {

using glue::truthy;

namespace {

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
            const double due = nb::cast<double>(last) + interval - glue::monotonic_seconds();
            if (due > 0) {
                pause = std::max(due, kTimerMinPause);
                continue;
            }
        }
        glue::carry_on([&] { uploads::hand_over(task, batcher, false, true); },
                       [&](nb::python_error &) {
                           // A stop may shut the pool down while a batch is handed over.
                           if (!truthy(task.attr("_stop").attr("is_set")()) &&
                               !truthy(task.attr("executor").attr("is_shutdown")()))
                               task.attr("logger").attr("exception")("failed to hand over an old batch");
                       });
    }
}

} // namespace

void start_batch_timer(nb::handle self, nb::handle batcher) {
    TaskState &st = state(self);
    // What it holds when the task ends is the batch in hand of the final uploads.
    st.batcher = nb::borrow(batcher);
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

} // namespace auto_annotation_task

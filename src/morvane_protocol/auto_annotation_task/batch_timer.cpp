// The batch timer: while the task runs, a batch whose age reached the batcher's interval is handed to the
// upload pool even when no new frame comes to release it (a stalled source, a slow model). It never forces
// a release and ends with the task's clean-up or a stop.
#include "glue/threads.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"

#include <algorithm>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

using glue::truthy;

namespace {

// The smallest pause of the batch timer, so that a batch interval of zero does not make it spin.
constexpr double kTimerMinPause = 0.05;

} // namespace

void TaskUploads::timer_loop(nb::handle ref, nb::handle batcher) {
    nb::object interval_seconds = batcher.attr("max_interval").attr("total_seconds")();
    const double interval = nb::cast<double>(interval_seconds);
    double pause = std::max(interval, kTimerMinPause);
    for (;;) {
        {
            nb::object task = ref();
            if (task.is_none())
                return;
            if (state(task).uploads.wait_for(Awaited::timer_stop, pause) || glue::exiting())
                return;
        }
        nb::object task = ref();
        if (task.is_none() || truthy(task.attr("_stop").attr("is_set")()))
            return;
        TaskUploads &uploads = state(task).uploads;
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
        glue::carry_on([&] { uploads.hand_over(task, batcher, false, true); },
                       [&](nb::python_error &) {
                           // A stop may shut the pool down while a batch is handed over.
                           if (!truthy(task.attr("_stop").attr("is_set")()) &&
                               !truthy(task.attr("executor").attr("is_shutdown")()))
                               task.attr("logger").attr("exception")("failed to hand over an old batch");
                       });
    }
}

void TaskUploads::start_timer(nb::handle task, nb::handle batcher) {
    {
        BatchLock lock(batch_mutex_);
        batcher_ = nb::borrow(batcher);
    }
    {
        utils::MutexLock held(mutex_);
        if (timer_stopped_)
            return;
    }
    nb::object ref = glue::import("weakref").attr("ref")(task);
    nb::object target =
        nb::cpp_function([ref, b = nb::borrow(batcher)]() { timer_loop(ref, b); }, nb::name("batch_timer"));
    nb::object thread = glue::make_thread(target, "batch-timer", false);
    thread.attr("start")();
    utils::MutexLock held(mutex_);
    timer_thread_ = thread;
}

void TaskUploads::stop_timer(bool wait) {
    nb::object thread;
    {
        utils::MutexLock held(mutex_);
        timer_stopped_ = true;
        ++wakes_;
        changed_.notify_all();
        thread = timer_thread_;
    }
    if (wait && thread.is_valid() && !thread.is(glue::import("threading").attr("current_thread")()))
        glue::join(thread, kCollectLimit);
}

} // namespace morvane_protocol::auto_annotation_task

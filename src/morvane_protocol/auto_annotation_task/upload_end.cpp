// The end of a task's uploads: the bound that a stop that waits gives them, the final uploads of the
// batch in hand and the queued batches within it, what is given up when it has passed, and the
// uploads of a stop that does not wait, which are given up at once. upload.hpp lists the other sources
// of the uploads.
#include "glue/exit.hpp"
#include "morvane_protocol/auto_annotation_task/upload.hpp"

#include <algorithm>
#include <chrono>

namespace auto_annotation_task {

using namespace uploads;

namespace {

// How long a stop waits for an upload that has returned to count its own outcome.
constexpr double kCountingLimit = 1.0;

} // namespace

std::optional<double> stop_time_left(nb::handle self) {
    TaskState &st = state(self);
    auto lock = lock_released(st.upload_mutex);
    if (!st.upload_deadline)
        return std::nullopt;
    return *st.upload_deadline - glue::monotonic_seconds();
}

double begin_upload_deadline(nb::handle self) {
    TaskState &st = state(self);
    const double timeout = stop_timeout_seconds();
    double deadline;
    {
        auto lock = lock_released(st.upload_mutex);
        if (!st.upload_deadline)
            st.upload_deadline = glue::monotonic_seconds() + timeout;
        deadline = *st.upload_deadline;
        ++st.upload_wakes;
    }
    st.upload_cv.notify_all();
    return deadline;
}

namespace {

long pool_count(nb::handle executor, const char *name) {
    return nb::cast<long>(executor.attr(name)());
}

// Waits until the pool has no batch pending and none in progress, at most until `deadline` (monotonic
// seconds); with `until_stop`, also until a stop gives the uploads a deadline or gives them up.
void wait_for_pool(nb::handle executor, TaskState &st, std::optional<double> deadline, bool until_stop) {
    auto done = [&] {
        if (glue::exiting())
            return true;
        if (until_stop) {
            auto lock = lock_released(st.upload_mutex);
            if (st.upload_deadline || st.uploads_abandoned)
                return true;
        }
        return pool_count(executor, "get_pending_queue_size") == 0 &&
               pool_count(executor, "get_in_progress_size") == 0;
    };
    if (done())
        return;
    // Each upload that ends wakes the wait; the pool's own count of uploads in progress follows a moment
    // later, so the wait also looks again after a short slice.
    glue::WaitSlices slices;
    slices.off_main = std::chrono::milliseconds(50);
    auto step = [&](std::optional<glue::Clock::time_point> until) {
        std::unique_lock<std::mutex> lock(st.upload_mutex);
        if (until)
            st.upload_cv.wait_until(lock, *until);
        else
            st.upload_cv.wait(lock);
        return false;
    };
    std::optional<glue::Clock::time_point> end;
    if (deadline)
        end = glue::deadline_after(std::max(0.0, *deadline - glue::monotonic_seconds()));
    glue::timed_wait(step, end, done, slices);
}

// Takes every pending batch out of the pool (the drop callback hands each to `taken_batches`).
void take_pending(nb::handle executor) {
    while (pool_count(executor, "get_pending_queue_size") > 0) {
        try {
            executor.attr("_drop_one")();
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_IndexError)) // the pool's consumer took the last one meanwhile
                return;
            throw;
        }
    }
}

bool uploads_go_on(TaskState &st) {
    auto lock = lock_released(st.upload_mutex);
    return !st.uploads_abandoned && st.upload_deadline &&
           *st.upload_deadline - glue::monotonic_seconds() >= kShortestCall;
}

// The uploads under way that a stop no longer waits for (it gave the uploads up, or their deadline has
// passed): each is counted as not uploaded now, as a dropped batch, before the stop goes on to the last
// metrics and the final notice; its call may still end, and store it, later. An upload that has just
// returned and counts its own outcome is waited for, briefly.
void give_up_uploads_under_way(nb::handle self, TaskState &st) {
    std::vector<std::size_t> given_up;
    {
        auto lock = lock_released(st.upload_mutex);
        for (auto &[number, under_way] : st.uploads_under_way) {
            if (under_way.state != TaskState::UploadUnderWay::State::running)
                continue;
            under_way.state = TaskState::UploadUnderWay::State::given_up;
            given_up.push_back(under_way.annotations);
        }
    }
    nb::object collector = self.attr("metrics_collector");
    for (std::size_t n : given_up) {
        st.annotations_lost += n;
        collector.attr("record_batch_dropped")(n);
    }
    auto counted = [&] {
        for (const auto &[number, under_way] : st.uploads_under_way)
            if (under_way.state == TaskState::UploadUnderWay::State::counting)
                return false;
        return true;
    };
    glue::wait_until(
        st.upload_mutex, st.upload_cv, [&] { return counted() || glue::exiting(); },
        glue::deadline_after(kCountingLimit));
}

// Every batch that the task thread's batcher still holds, taken out of it.
std::vector<nb::object> take_held_batches(TaskState &st) {
    std::vector<nb::object> held;
    if (!st.batcher.is_valid())
        return held;
    for (;;) {
        nb::object batch;
        {
            auto lock = lock_released(st.batch_mutex);
            batch = st.batcher.attr("get")(nb::arg("force") = true);
        }
        if (batch.is_none() || nb::len(batch) == 0)
            return held;
        held.push_back(std::move(batch));
    }
}

// What the task thread's batcher still holds, dropped: each batch through the pool's drop callback,
// which counts it (or hands it to the final uploads while they collect).
void drop_what_the_batcher_holds(nb::handle self, TaskState &st) {
    std::vector<nb::object> held = take_held_batches(st);
    if (held.empty())
        return;
    nb::object drop = self.attr("_on_upload_queue_full_drop");
    for (const nb::object &batch : held)
        drop(nb::none(), nb::make_tuple(batch), nb::dict());
}

// The final uploads, on the calling thread: the batch in hand, then the batches that were queued, then
// those handed over meanwhile, one at a time, until the uploads' deadline.
void final_uploads(nb::handle self, TaskState &st, nb::handle executor) {
    nb::object logger = self.attr("logger");
    std::vector<nb::object> in_hand = take_held_batches(st);
    st.collecting = true;
    struct StopCollecting {
        TaskState &st;
        ~StopCollecting() { st.collecting = false; }
    } stop_collecting{st};
    executor.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = false);
    take_pending(executor);
    // The upload in progress ends by the deadline: its call's deadline is no later.
    std::optional<double> deadline;
    {
        auto lock = lock_released(st.upload_mutex);
        deadline = st.upload_deadline;
    }
    wait_for_pool(executor, st, deadline, false);

    size_t next_in_hand = 0, next_taken = 0;
    auto next_batch = [&]() -> nb::object {
        if (next_in_hand < in_hand.size())
            return in_hand[next_in_hand++];
        if (next_taken < st.taken_batches.size())
            return st.taken_batches[next_taken++];
        return nb::object();
    };
    for (;;) {
        if (!uploads_go_on(st))
            break;
        nb::object batch = next_batch();
        if (!batch.is_valid())
            break;
        glue::carry_on([&] { upload(self, batch); },
                       [&](nb::python_error &) { logger.attr("exception")("failed to upload annotations"); });
    }
    st.collecting = false;

    // What is left is given up.
    size_t batches = 0, annotations = 0;
    nb::object collector = self.attr("metrics_collector");
    for (nb::object batch = next_batch(); batch.is_valid(); batch = next_batch()) {
        const size_t n = nb::len(batch);
        ++batches;
        annotations += n;
        collector.attr("record_batch_dropped")(n);
    }
    st.taken_batches.clear();
    if (batches > 0) {
        st.annotations_lost += annotations;
        logger.attr("warning")("%d annotations in %d batches were not uploaded within the stop time-out of %s",
                               annotations, batches, nb::str(g_module.attr("STOP_TIMEOUT")));
    }
    // The pool's upload that the deadline cut (its worker stops waiting for it a moment later).
    give_up_uploads_under_way(self, st);
}

} // namespace

bool uploads_given_up(TaskState &st) {
    auto lock = lock_released(st.upload_mutex);
    return st.uploads_abandoned;
}

void give_up_uploads(nb::handle self) {
    TaskState &st = state(self);
    // The queued batches reach the pool's drop callback, which counts them; then no batch reaches the
    // pool's worker any more.
    nb::object executor = self.attr("executor");
    executor.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
    {
        auto lock = lock_released(st.upload_mutex);
        st.uploads_abandoned = true;
    }
    wake_uploads(st);
    drop_what_the_batcher_holds(self, st);
    // The worker's upload ends at once now (its call, if any, is no longer waited for) and counts its
    // batch, also one it took up just before: briefly waited for, so that everything is counted before
    // the last metrics and the final notice. What has not ended by then is counted here.
    wait_for_pool(executor, st, glue::monotonic_seconds() + kCountingLimit, false);
    give_up_uploads_under_way(self, st);
}

void finish_uploads(nb::handle self, bool wait) {
    TaskState &st = state(self);
    nb::object executor = self.attr("executor");
    if (!wait) {
        give_up_uploads(self);
        return;
    }
    // At the task's own end its uploads run to their end, unless a stop begins meanwhile.
    wait_for_pool(executor, st, std::nullopt, true);
    const double deadline = begin_upload_deadline(self);
    bool first;
    {
        auto lock = lock_released(st.upload_mutex);
        first = st.drain == TaskState::Drain::idle;
        if (first)
            st.drain = TaskState::Drain::running;
    }
    if (first) {
        struct Done {
            TaskState &st;
            ~Done() {
                {
                    std::lock_guard<std::mutex> lock(st.upload_mutex);
                    st.drain = TaskState::Drain::done;
                }
                st.upload_cv.notify_all();
            }
        } done{st};
        final_uploads(self, st, executor);
    } else {
        // Another thread makes the final uploads: wait for it, within the same bound.
        glue::wait_until(
            st.upload_mutex, st.upload_cv, [&] { return st.drain == TaskState::Drain::done || glue::exiting(); },
            glue::deadline_after(std::max(0.0, deadline - glue::monotonic_seconds()) + 1.0));
    }
    const bool idle = pool_count(executor, "get_in_progress_size") == 0;
    executor.attr("shutdown")(nb::arg("wait") = idle, nb::arg("cancel_futures") = false);
}

nb::object upload_directly(nb::handle self, nb::handle annotations) {
    TaskState &st = state(self);
    tell_losses_in_final_notice(st, annotations);
    // Sent after the uploads may have been given up (a watchdog's stop): waited for at most STOP_TIMEOUT,
    // and no longer than a stop's deadline.
    const double timeout = stop_timeout_seconds();
    const double end = glue::monotonic_seconds() + timeout;
    auto past_bound = [&] {
        auto lock = lock_released(st.upload_mutex);
        const double bound = st.upload_deadline ? std::min(end, *st.upload_deadline) : end;
        return glue::monotonic_seconds() >= bound;
    };
    if (past_bound())
        raise(PyExc_TimeoutError, "no time left to upload the annotations");
    glue::DaemonCallResult call =
        call_upload_annotations(self, annotations, show_log(self.attr("logger")), past_bound);
    if (!call.done)
        raise(PyExc_TimeoutError,
              nb::str("stopped waiting for the upload of the annotations at the stop time-out of {}")
                  .format(g_module.attr("STOP_TIMEOUT")));
    return call.value();
}

} // namespace auto_annotation_task

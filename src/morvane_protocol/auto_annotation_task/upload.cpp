// Batched annotation upload: batches released by the batcher go to the task's upload pool, whose one
// worker uploads them through the client, resets the watchdog, paces live streams and counts.
//
// The client's upload call takes no deadline: it runs on a daemon thread of its own, and the uploads wait
// for it as long as the task runs. Once a stop has given the uploads a deadline (or gives them up), a
// call that has not ended by then is no longer waited for: the stop goes on, the batch counts as not
// uploaded (the call may still store it), and the call's thread holds neither the stop nor the process's
// exit. A transient failure is retried after a pause, as long as the retry fits before the uploads'
// deadline. At the task's end (finish_uploads, upload_end.cpp) the batch in hand and the queued batches are
// uploaded until that deadline; what is left then is given up and counted.
#include "morvane_protocol/auto_annotation_task/upload.hpp"
#include "glue/checks.hpp"
#include "glue/daemon_call.hpp"
#include "glue/exit.hpp"
#include "glue/handling_exception.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/utils/batch_buffer.hpp"
#include "morvane_protocol/utils/thread_pool_state.hpp"

#include <algorithm>
#include <chrono>

namespace auto_annotation_task {

namespace uploads {

double stop_timeout_seconds() {
    return duration_seconds(g_module.attr("STOP_TIMEOUT"));
}

void wake_uploads(TaskState &st) {
    {
        auto lock = lock_released(st.upload_mutex);
        ++st.upload_wakes;
    }
    st.upload_cv.notify_all();
}

} // namespace uploads

using namespace uploads;

namespace {

using glue::truthy;

// Retries of an upload that failed with a transient error: at most this many, the first after this
// pause, each further one after twice the pause before it.
constexpr int kMaxRetries = 4;
constexpr double kFirstPause = 0.5;

// Whether an upload call may still be started: the uploads were not given up, and a stop's deadline,
// if any, leaves time for one.
bool call_may_start(TaskState &st) {
    auto lock = lock_released(st.upload_mutex);
    if (st.uploads_abandoned)
        return false;
    return !st.upload_deadline || *st.upload_deadline - glue::monotonic_seconds() >= kShortestCall;
}

// Whether a stop no longer waits for the upload call under way: it gave the uploads up, or their
// deadline has passed.
bool call_given_up(TaskState &st) {
    auto lock = lock_released(st.upload_mutex);
    return st.uploads_abandoned || (st.upload_deadline && glue::monotonic_seconds() >= *st.upload_deadline);
}

// Whether a retry after `pause` seconds may still be made: the uploads were not given up and the
// retry starts early enough before their deadline.
bool retry_fits(TaskState &st, double pause) {
    auto lock = lock_released(st.upload_mutex);
    if (st.uploads_abandoned)
        return false;
    return !st.upload_deadline || glue::monotonic_seconds() + pause + kShortestCall <= *st.upload_deadline;
}

// The pause before a retry. A stop that begins meanwhile wakes it: it then ends early when the retry
// no longer fits. Returns whether the retry is to be made.
bool pause_before_retry(TaskState &st, double pause) {
    const double end = glue::monotonic_seconds() + pause;
    for (;;) {
        std::uint64_t seen;
        {
            auto lock = lock_released(st.upload_mutex);
            seen = st.upload_wakes;
        }
        const double left = end - glue::monotonic_seconds();
        if (left <= 0)
            return retry_fits(st, 0.0);
        if (!retry_fits(st, left))
            return false;
        glue::wait_until(
            st.upload_mutex, st.upload_cv, [&] { return st.upload_wakes != seen || glue::exiting(); },
            glue::deadline_after(left));
        if (glue::exiting())
            return false;
    }
}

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

nb::str lost_text(std::size_t count) {
    if (count == 1)
        return nb::str("1 annotation was not uploaded.");
    return nb::str("{} annotations were not uploaded.").format(count);
}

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

// Sends one batch, retrying transient failures; returns the annotations that were not uploaded.
nb::object send_batch(nb::handle self, TaskState &st, nb::handle annotations, nb::handle logger,
                      nb::handle max_frame_time) {
    double pause = kFirstPause;
    for (int attempt = 0;; ++attempt) {
        if (!call_may_start(st)) {
            logger.attr("error")("no time left to upload batch of %d annotations", nb::len(annotations),
                                 nb::arg("frame_time") = max_frame_time);
            return nb::borrow(annotations);
        }
        glue::DaemonCallResult call =
            call_upload_annotations(self, annotations, show_log(logger), [&] { return call_given_up(st); });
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
            glue::carry_on([&] { self.attr("watchdog").attr("reset")(); },
                           [&](nb::python_error &) {
                               logger.attr("exception")("failed to upload annotations",
                                                        nb::arg("frame_time") = max_frame_time);
                               failed = nb::borrow(annotations);
                           });
            return failed;
        }
        std::optional<std::string> code = transient_code(*error);
        if (code && attempt < kMaxRetries && retry_fits(st, pause)) {
            logger.attr("warning")("failed to upload annotations (%s), retrying in %s s", code->c_str(),
                                   nb::float_(pause), nb::arg("frame_time") = max_frame_time);
            if (pause_before_retry(st, pause)) {
                pause *= 2;
                continue;
            }
        }
        glue::HandlingException handling(*error);
        logger.attr("exception")("failed to upload annotations", nb::arg("frame_time") = max_frame_time);
        return nb::borrow(annotations);
    }
}

} // namespace

namespace uploads {

// How often a wait for an upload call looks whether a stop gave the call up.
constexpr std::chrono::milliseconds kCallPoll{50};

glue::DaemonCallResult call_upload_annotations(nb::handle self, nb::handle annotations, bool show,
                                               const std::function<bool()> &give_up) {
    // A partial of the client's method, not a function of ours: the call's thread then has no frame of
    // the binding layer on its stack, which the interpreter's exit could unwind through (the call may still
    // be under way then, given up by a stop).
    nb::dict keywords;
    keywords["show_log"] = nb::bool_(show);
    nb::object call = glue::steal_or_raise(PyObject_Call(
        glue::import("functools").attr("partial").ptr(),
        nb::make_tuple(self.attr("client").attr("upload_annotations"), annotations).ptr(), keywords.ptr()));
    return glue::call_on_daemon_thread_until(call, "auto-annotation-upload", give_up, kCallPoll);
}

void tell_losses_in_final_notice(TaskState &st, nb::handle annotations) {
    if (st.annotations_lost == 0)
        return;
    nb::str key("runner_notice");
    nb::str details_key("details");
    for (nb::handle annotation : annotations) {
        nb::object metadata = annotation.attr("data").attr("metadata");
        if (glue::check(PySequence_Contains(metadata.ptr(), key.ptr())) != 1)
            continue;
        nb::object notice = metadata[key];
        if (!notice.equal(nb::str("task-completed")) && !notice.equal(nb::str("task-failed")))
            continue;
        nb::str text = lost_text(st.annotations_lost);
        if (glue::check(PySequence_Contains(metadata.ptr(), details_key.ptr())) == 1) {
            nb::str details(metadata[details_key]);
            if (details.equal(nb::str("All predicted annotations failed.")))
                continue;
            // Its own sentence, after details that may not end with a full stop ("... for 0:00:05").
            std::string said = nb::cast<std::string>(nb::str(details.attr("rstrip")()));
            const bool ended = !said.empty() && (said.back() == '.' || said.back() == '!' || said.back() == '?');
            text = nb::str(ended ? "{} {}" : "{}. {}").format(details.attr("rstrip")(), text);
        }
        metadata[details_key] = text;
    }
}

bool show_log(nb::handle logger) {
    return truthy(logger.attr("isEnabledFor")(10));
}

void upload(nb::handle self, nb::handle annotations) {
    TaskState &st = state(self);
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
    tell_losses_in_final_notice(st, annotations);
    // Under way from here on: a stop that no longer waits for it counts it as not uploaded itself.
    std::uint64_t number;
    {
        auto lock = lock_released(st.upload_mutex);
        number = ++st.last_upload_number;
        st.uploads_under_way[number].annotations = n;
    }
    struct Ended {
        TaskState &st;
        std::uint64_t number;
        ~Ended() {
            {
                std::lock_guard<std::mutex> lock(st.upload_mutex);
                st.uploads_under_way.erase(number);
            }
            st.upload_cv.notify_all();
        }
    } ended{st, number};
    const auto start = glue::Clock::now();
    nb::object failed = send_batch(self, st, annotations, logger, max_frame_time);
    {
        auto lock = lock_released(st.upload_mutex);
        TaskState::UploadUnderWay &under_way = st.uploads_under_way[number];
        if (under_way.state == TaskState::UploadUnderWay::State::given_up)
            return; // counted by the stop that gave it up
        under_way.state = TaskState::UploadUnderWay::State::counting;
    }
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(glue::Clock::now() - start).count();
    nb::object latency = duration_from_us(micros_from_seconds(static_cast<double>(ns) / 1e9));
    const size_t n_failed = nb::len(failed);
    if (n_failed == 0) {
        collector.attr("record_annotations_uploaded")(n, latency);
    } else {
        st.annotations_lost += n_failed;
        if (!failed.is(annotations))
            logger.attr("error")("failed to upload %d of %d annotations", n_failed, n,
                                 nb::arg("frame_time") = max_frame_time);
        // The annotations of a partly failed batch that the API stored count as uploaded.
        const size_t uploaded = n_failed < n ? n - n_failed : 0;
        collector.attr("record_annotations_failed")(n_failed, latency, nb::arg("uploaded_count") = uploaded);
    }
    // A prediction stored by the API, in a batch uploaded in full or in part.
    if (predictions(annotations) > (n_failed == 0 ? 0 : predictions(failed)))
        self.attr("_at_least_one_prediction_uploaded").attr("set")();
}

} // namespace uploads

bool refused_by_shut_pool(nb::handle executor, nb::python_error &e) {
    nb::object refusal =
        glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque").attr("SubmitAfterShutdownError");
    return e.matches(refusal) && truthy(executor.attr("is_shutdown")());
}

namespace {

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
    cls.def("_async_upload_annotations", &auto_annotation_task::async_upload_annotations, nb::arg("batcher"),
            nb::arg("force") = false)
        .def("_on_upload_queue_full_block", &on_upload_queue_full_block, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none())
        .def("_on_upload_queue_full_drop", &on_upload_queue_full_drop, nb::arg("fn").none(), nb::arg("args"),
             nb::arg("kwargs").none());
}

} // namespace auto_annotation_task

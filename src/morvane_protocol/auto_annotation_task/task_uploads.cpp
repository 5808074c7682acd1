// The states of a task's uploads and their end: the phase's transitions, the waits of the uploads, the
// deadline of a stop that waits, the final uploads within it, what is given up, and the counts of what did
// not reach the API (task_uploads.hpp).
#include "morvane_protocol/auto_annotation_task/task_uploads.hpp"
#include "glue/checks.hpp"
#include "glue/exit.hpp"
#include "glue/handling_exception.hpp"
#include "glue/locks.hpp"
#include "glue/waits.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"

#include <algorithm>
#include <chrono>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

// How long a stop waits for an upload that has returned to count its own outcome.
constexpr double kCountingLimit = 1.0;

long pool_count(nb::handle executor, const char *name) {
    return nb::cast<long>(executor.attr(name)());
}

// "3 annotations and 1 notice were", "1 annotation was", "2 notices were".
std::string counted(const Lost &lost) {
    auto some = [](std::size_t n, const char *what) {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::string text;
    if (lost.annotations > 0)
        text = some(lost.annotations, "annotation");
    if (lost.notices > 0)
        text += (text.empty() ? "" : " and ") + some(lost.notices, "notice");
    return text + (lost.total() == 1 ? " was" : " were");
}

nb::str not_uploaded_text(const Lost &lost) {
    return nb::str((counted(lost) + " not uploaded.").c_str());
}

nb::str not_confirmed_text(const Lost &lost) {
    return nb::str((counted(lost) + " not confirmed by the API (it may have stored " +
                    (lost.total() == 1 ? "it" : "them") + ").")
                       .c_str());
}

} // namespace

TaskUploads::BatchLock::BatchLock(utils::Mutex &mutex) : lock_(glue::lock_released(mutex.native())) {}

// ---- the phase -------------------------------------------------------------------------------------

bool TaskUploads::enter(Phase to) {
    bool follows = false;
    switch (to) {
    case Phase::open:
        break;
    case Phase::bounded:
        follows = phase_ == Phase::open;
        break;
    case Phase::final_uploads:
        follows = phase_ == Phase::bounded;
        break;
    case Phase::ended:
        follows = phase_ == Phase::final_uploads;
        break;
    case Phase::given_up:
        follows = true; // from every phase, itself included (a repeated give_up)
        break;
    }
    if (follows) {
        phase_ = to;
        ++wakes_;
        changed_.notify_all();
    }
    return follows;
}

bool TaskUploads::reached(Awaited what, std::uint64_t seen) {
    switch (what) {
    case Awaited::wake:
        return wakes_ != seen;
    case Awaited::timer_stop:
        return timer_stopped_;
    case Awaited::counted:
        for (const auto &[number, upload] : under_way_)
            if (upload.state == UnderWay::State::counting)
                return false;
        return true;
    case Awaited::final_uploads_over:
        return phase_ != Phase::final_uploads;
    }
    return true;
}

bool TaskUploads::wait_for(Awaited what, std::optional<double> seconds, std::uint64_t seen) {
    // The exit hook does not wake this condition: off the main thread the wait looks at `exiting()` in slices.
    auto step = [&](std::optional<glue::Clock::time_point> until) {
        utils::MutexLock held(mutex_);
        for (;;) {
            if (reached(what, seen) || glue::exiting())
                return true;
            if (!until)
                changed_.wait(held.unique());
            else if (changed_.wait_until(held.unique(), *until) == std::cv_status::timeout)
                return reached(what, seen) || glue::exiting();
        }
    };
    glue::WaitSlices slices;
    slices.off_main = std::chrono::milliseconds(50);
    glue::timed_wait(
        step, glue::deadline_after(seconds), [] { return false; }, slices);
    utils::MutexLock held(mutex_);
    return reached(what, seen);
}

void TaskUploads::wake() {
    utils::MutexLock held(mutex_);
    ++wakes_;
    changed_.notify_all();
}

// ---- what the calls may do -------------------------------------------------------------------------

namespace {

// With less time than this left before the deadline, no call is started.
constexpr double kShortestCall = 0.05;

} // namespace

// In one step with the check, so that a stop that counts the upload meanwhile counts it as what it is: not
// uploaded before this, not confirmed after.
bool TaskUploads::begin_call(std::uint64_t number) {
    utils::MutexLock held(mutex_);
    auto upload = under_way_.find(number);
    if (phase_ == Phase::given_up || upload == under_way_.end() ||
        upload->second.state != UnderWay::State::running)
        return false;
    if (deadline_ && *deadline_ - glue::monotonic_seconds() < kShortestCall)
        return false;
    upload->second.calling = true;
    return true;
}

bool TaskUploads::count_own_outcome(std::uint64_t number) {
    utils::MutexLock held(mutex_);
    UnderWay &upload = under_way_[number];
    if (upload.state == UnderWay::State::given_up)
        return false;
    upload.state = UnderWay::State::counting;
    return true;
}

bool TaskUploads::call_given_up(std::uint64_t number) {
    utils::MutexLock held(mutex_);
    if (phase_ == Phase::given_up || (deadline_ && glue::monotonic_seconds() >= *deadline_))
        return true;
    auto upload = under_way_.find(number);
    return upload != under_way_.end() && upload->second.state == UnderWay::State::given_up;
}

bool TaskUploads::final_uploads_go_on() {
    utils::MutexLock held(mutex_);
    return phase_ == Phase::final_uploads && deadline_ && *deadline_ - glue::monotonic_seconds() >= kShortestCall;
}

// ---- the deadline, the end guard ---------------------------------------------------------------------

double TaskUploads::begin_deadline() {
    const double timeout = duration_seconds(g_module.attr("STOP_TIMEOUT"));
    utils::MutexLock held(mutex_);
    if (!limit_) {
        limit_ = glue::monotonic_seconds() + timeout;
        deadline_ = *limit_ - std::min(kLastMetricsShare, timeout / 4);
    }
    enter(Phase::bounded);
    ++wakes_;
    changed_.notify_all();
    return *deadline_;
}

std::optional<double> TaskUploads::time_left() {
    utils::MutexLock held(mutex_);
    if (!limit_)
        return std::nullopt;
    return *limit_ - glue::monotonic_seconds();
}

bool TaskUploads::given_up() {
    utils::MutexLock held(mutex_);
    return phase_ == Phase::given_up;
}

bool TaskUploads::settled() {
    utils::MutexLock held(mutex_);
    return under_way_.empty();
}

void TaskUploads::release() {
    // Taken out under the locks, dropped after them: dropping a reference may run the interpreter's code.
    nb::object batcher, timer_thread;
    std::vector<nb::object> taken;
    {
        BatchLock batch(batch_mutex_);
        batcher = std::move(batcher_);
    }
    {
        utils::MutexLock held(mutex_);
        taken.swap(taken_);
        timer_thread = std::move(timer_thread_);
    }
}

bool TaskUploads::enter_inactive_callback() {
    utils::MutexLock held(mutex_);
    if (final_cleanup_started_)
        return false;
    inactive_callback_running_ = true;
    return true;
}

void TaskUploads::leave_inactive_callback() {
    utils::MutexLock held(mutex_);
    inactive_callback_running_ = false;
}

bool TaskUploads::begin_final_cleanup() {
    utils::MutexLock held(mutex_);
    final_cleanup_started_ = true;
    return inactive_callback_running_;
}

// ---- counts ------------------------------------------------------------------------------------------

Lost lost_in(nb::handle annotations) {
    nb::str key("runner_notice");
    Lost lost;
    for (nb::handle annotation : annotations) {
        nb::object metadata = annotation.attr("data").attr("metadata");
        (glue::check(PySequence_Contains(metadata.ptr(), key.ptr())) == 1 ? lost.notices : lost.annotations) += 1;
    }
    return lost;
}

void TaskUploads::count_lost(const Lost &lost) {
    utils::MutexLock held(mutex_);
    not_uploaded_ += lost;
}

bool TaskUploads::take_over(nb::handle batch) {
    utils::MutexLock held(mutex_);
    if (phase_ != Phase::final_uploads)
        return false;
    taken_.push_back(nb::borrow(batch));
    return true;
}

void TaskUploads::tell_losses_in_final_notice(nb::handle annotations) {
    Lost not_uploaded, not_confirmed;
    {
        utils::MutexLock held(mutex_);
        not_uploaded = not_uploaded_;
        not_confirmed = not_confirmed_;
    }
    if (not_uploaded.total() == 0 && not_confirmed.total() == 0)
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
        nb::str text =
            not_uploaded.total() > 0 && not_confirmed.total() > 0
                ? nb::str("{} {}").format(not_uploaded_text(not_uploaded), not_confirmed_text(not_confirmed))
            : not_uploaded.total() > 0 ? not_uploaded_text(not_uploaded)
                                       : not_confirmed_text(not_confirmed);
        if (glue::check(PySequence_Contains(metadata.ptr(), details_key.ptr())) == 1) {
            nb::str details(metadata[details_key]);
            if (details.equal(nb::str("All predicted annotations failed.")))
                continue;
            // Its own sentence, after details that may not end with a full stop ("... for 0:00:05").
            nb::str stripped(details.attr("rstrip")());
            std::string said = nb::cast<std::string>(stripped);
            const bool ended = !said.empty() && (said.back() == '.' || said.back() == '!' || said.back() == '?');
            text = nb::str(ended ? "{} {}" : "{}. {}").format(stripped, text);
        }
        metadata[details_key] = text;
    }
}

// ---- the end of the uploads --------------------------------------------------------------------------

// Waits until the pool has no batch pending and none in progress, at most until `deadline` (monotonic
// seconds); with `until_stop`, also until a stop gives the uploads a deadline or gives them up; with
// `idle_limit`, also until no upload has ended for that long.
bool TaskUploads::wait_for_pool(nb::handle executor, std::optional<double> deadline, bool until_stop,
                                std::optional<double> idle_limit) {
    const double start = glue::monotonic_seconds();
    for (;;) {
        if (glue::exiting())
            return true;
        std::uint64_t seen;
        std::optional<double> idle_end;
        {
            utils::MutexLock held(mutex_);
            if (until_stop && phase_ != Phase::open)
                return true;
            seen = wakes_;
            if (idle_limit)
                idle_end = std::max(start, last_end_.value_or(start)) + *idle_limit;
        }
        if (pool_count(executor, "get_pending_queue_size") == 0 &&
            pool_count(executor, "get_in_progress_size") == 0)
            return true;
        // Each upload that ends wakes the wait; the pool's own count of uploads in progress follows a moment
        // later, so the wait also looks again after a short slice.
        double slice = 0.05;
        const double now = glue::monotonic_seconds();
        if (deadline) {
            const double left = *deadline - now;
            if (left <= 0)
                return true;
            slice = std::min(slice, left);
        }
        if (idle_end) {
            if (*idle_end <= now)
                return false;
            slice = std::min(slice, *idle_end - now);
        }
        wait_for(Awaited::wake, slice, seen);
    }
}

std::vector<nb::object> TaskUploads::take_held_batches() {
    std::vector<nb::object> held;
    BatchLock lock(batch_mutex_);
    if (!batcher_.is_valid())
        return held;
    for (;;) {
        nb::object batch = batcher_.attr("get")(nb::arg("force") = true);
        if (batch.is_none() || nb::len(batch) == 0)
            return held;
        held.push_back(std::move(batch));
    }
}

// What the task thread's batcher still holds, dropped: each batch through the pool's drop callback, which
// counts it (or hands it to the final uploads while they run).
void TaskUploads::drop_held_batches(nb::handle task) {
    std::vector<nb::object> held = take_held_batches();
    if (held.empty())
        return;
    nb::object drop = task.attr("_on_upload_queue_full_drop");
    for (const nb::object &batch : held)
        drop(nb::none(), nb::make_tuple(batch), nb::dict());
}

// The uploads under way that a stop no longer waits for (it gave the uploads up, or their deadline has
// passed): each is counted now, as a dropped batch, before the stop goes on to the last metrics and the final
// notice: as not confirmed once its call has begun (the call may still end, and store it, later), else as not
// uploaded. An upload that has just returned and counts its own outcome is waited for, briefly.
void TaskUploads::give_up_under_way(nb::handle task, nb::handle idle_interval) {
    std::vector<std::pair<std::size_t, bool>> given_up; // annotations, whether its call had begun
    {
        utils::MutexLock held(mutex_);
        for (auto &[number, upload] : under_way_) {
            if (upload.state != UnderWay::State::running)
                continue;
            upload.state = UnderWay::State::given_up;
            given_up.emplace_back(upload.annotations, upload.calling);
            (upload.calling ? not_confirmed_ : not_uploaded_) += upload.content;
        }
    }
    nb::object collector = task.attr("metrics_collector");
    for (auto [n, calling] : given_up) {
        collector.attr("record_batch_dropped")(n);
        // One that had not begun its call logs its own line when it gets there (it makes none).
        if (calling)
            log_left_waiting(task.attr("logger"), n, nb::none(), idle_interval);
    }
    wait_for(Awaited::counted, kCountingLimit);
}

// The final uploads, on the calling thread: the batch in hand, then the batches that were queued, then those
// handed over meanwhile, one at a time, until the deadline. The pool is shut first: a submit that waits for
// room in it (holding the batcher's lock) is refused, and its batch taken over.
void TaskUploads::final_uploads(nb::handle task, nb::handle executor) {
    nb::object logger = task.attr("logger");
    executor.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = false);
    std::vector<nb::object> in_hand = take_held_batches();
    // Every pending batch reaches the drop callback, which hands it over here.
    while (pool_count(executor, "get_pending_queue_size") > 0) {
        try {
            executor.attr("_drop_one")();
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_IndexError)) // the pool's consumer took the last one meanwhile
                break;
            throw;
        }
    }
    // The upload in progress ends by the deadline: its call's deadline is no later.
    std::optional<double> deadline;
    {
        utils::MutexLock held(mutex_);
        deadline = deadline_;
    }
    wait_for_pool(executor, deadline, false);

    std::size_t next_in_hand = 0;
    auto next_batch = [&]() -> nb::object {
        if (next_in_hand < in_hand.size())
            return in_hand[next_in_hand++];
        utils::MutexLock held(mutex_);
        if (taken_.empty())
            return nb::object();
        nb::object batch = std::move(taken_.front());
        taken_.erase(taken_.begin());
        return batch;
    };
    while (final_uploads_go_on()) {
        nb::object batch = next_batch();
        if (!batch.is_valid())
            break;
        glue::carry_on([&] { upload(task, batch); },
                       [&](nb::python_error &) { logger.attr("exception")("failed to upload annotations"); });
    }
    // What is left is given up; from now on the drop callback counts what reaches it.
    std::vector<nb::object> left(in_hand.begin() + static_cast<std::ptrdiff_t>(next_in_hand), in_hand.end());
    {
        utils::MutexLock held(mutex_);
        enter(Phase::ended);
        left.insert(left.end(), std::make_move_iterator(taken_.begin()), std::make_move_iterator(taken_.end()));
        taken_.clear();
    }
    std::size_t annotations = 0;
    Lost lost;
    nb::object collector = task.attr("metrics_collector");
    for (const nb::object &batch : left) {
        const std::size_t n = nb::len(batch);
        annotations += n;
        lost += lost_in(batch);
        collector.attr("record_batch_dropped")(n);
    }
    if (!left.empty()) {
        count_lost(lost);
        logger.attr("warning")("%d annotations in %d batches were not uploaded within the stop time-out of %s",
                               annotations, left.size(), nb::str(g_module.attr("STOP_TIMEOUT")));
    }
    // The pool's upload that the deadline cut (its worker stops waiting for it a moment later).
    give_up_under_way(task, nb::none());
}

void TaskUploads::give_up(nb::handle task) {
    // The queued batches reach the pool's drop callback, which counts them; then no batch reaches the pool's
    // worker any more.
    nb::object executor = task.attr("executor");
    executor.attr("shutdown")(nb::arg("wait") = false, nb::arg("cancel_futures") = true);
    {
        utils::MutexLock held(mutex_);
        enter(Phase::given_up);
    }
    drop_held_batches(task);
    // The worker's upload ends at once now (its call, if any, is no longer waited for) and counts its batch,
    // also one it took up just before: briefly waited for, so that everything is counted before the last
    // metrics and the final notice. What has not ended by then is counted here.
    wait_for_pool(executor, glue::monotonic_seconds() + kCountingLimit, false);
    give_up_under_way(task, nb::none());
}

void TaskUploads::finish(nb::handle task, bool wait) {
    nb::object executor = task.attr("executor");
    if (!wait) {
        give_up(task);
        return;
    }
    // At the task's own end its uploads run to their end, unless a stop begins meanwhile, for as long as they
    // return: the watchdog that guarded them while the task ran has stopped, and this wait keeps its watch.
    // Once no upload has returned for the watchdog's interval, the call under way is given up (counted as not
    // confirmed; its thread stops waiting for it) and the rest goes on as after a stop that waits: what the
    // pool still holds, the final notice among it, is uploaded within the stop's bound.
    nb::object watchdog = nb::getattr(task, "watchdog", nb::none());
    nb::object interval = watchdog.is_none() ? nb::none() : nb::getattr(watchdog, "interval", nb::none());
    std::optional<double> idle_limit;
    if (!interval.is_none())
        idle_limit = duration_seconds(interval);
    if (!wait_for_pool(executor, std::nullopt, true, idle_limit))
        give_up_under_way(task, interval);
    const double deadline = begin_deadline();
    Phase found;
    {
        utils::MutexLock held(mutex_);
        found = phase_;
        if (enter(Phase::final_uploads))
            found = Phase::final_uploads;
        else if (found == Phase::final_uploads)
            found = Phase::bounded; // another thread makes them
    }
    if (found == Phase::final_uploads) {
        try {
            final_uploads(task, executor);
        } catch (...) {
            utils::MutexLock held(mutex_);
            enter(Phase::ended);
            throw;
        }
    } else if (found == Phase::bounded) {
        // Another thread makes the final uploads: wait for it, within the same bound.
        wait_for(Awaited::final_uploads_over, std::max(0.0, deadline - glue::monotonic_seconds()) + 1.0);
    } else if (found == Phase::given_up) {
        // A stop gave the uploads up: what came to the batcher since is counted.
        drop_held_batches(task);
    }
    const bool idle = pool_count(executor, "get_in_progress_size") == 0;
    executor.attr("shutdown")(nb::arg("wait") = idle, nb::arg("cancel_futures") = false);
}

nb::object TaskUploads::upload_directly(nb::handle task, nb::handle annotations) {
    tell_losses_in_final_notice(annotations);
    // What fails is counted in the metrics, as a batch of the pool would be (the last metrics upload of a task
    // that stopped itself comes after this).
    const std::int64_t start_us = monotonic_us();
    auto count_failed = [&](std::size_t n) {
        task.attr("metrics_collector")
            .attr("record_annotations_failed")(n, duration_from_us(monotonic_us() - start_us));
    };
    nb::object failed;
    try {
        failed = send_directly(task, annotations);
    } catch (nb::python_error &e) {
        if (e.matches(PyExc_Exception)) {
            glue::HandlingException handling(e);
            count_failed(nb::len(annotations));
        }
        throw;
    }
    if (nb::len(failed) > 0) {
        count_failed(nb::len(failed));
        task.attr("logger").attr("error")("failed to upload %d of %d annotations", nb::len(failed),
                                          nb::len(annotations));
    }
    return failed;
}

nb::object TaskUploads::send_directly(nb::handle task, nb::handle annotations) {
    // Sent after the uploads may have been given up (a watchdog's stop): waited for at most STOP_TIMEOUT, and
    // no longer than the deadline.
    const double end = glue::monotonic_seconds() + duration_seconds(g_module.attr("STOP_TIMEOUT"));
    auto past_bound = [&] {
        std::optional<double> left = time_left();
        const double bound = left ? std::min(end, glue::monotonic_seconds() + *left) : end;
        return glue::monotonic_seconds() >= bound;
    };
    if (past_bound())
        glue::raise(PyExc_TimeoutError, "no time left to upload the annotations");
    nb::object logger = task.attr("logger");
    ClientCall made = call_client(
        task, annotations, glue::truthy(logger.attr("isEnabledFor")(10)), [] { return true; }, past_bound);
    if (made.outcome != ClientCall::Outcome::made)
        glue::raise(PyExc_TimeoutError,
                    nb::str("an earlier upload call had not returned at the stop time-out of {}")
                        .format(g_module.attr("STOP_TIMEOUT")));
    glue::DaemonCallResult &call = made.call;
    if (!call.done)
        glue::raise(PyExc_TimeoutError,
                    nb::str("stopped waiting for the upload of the annotations at the stop time-out of {}")
                        .format(g_module.attr("STOP_TIMEOUT")));
    nb::object failed = call.value();
    (void)nb::len(failed); // only their number is read
    return failed;
}

} // namespace morvane_protocol::auto_annotation_task

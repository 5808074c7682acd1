// The road of a task's annotations from its batcher to the API, and the end of that road, in one owner:
// the task thread's batcher, the hand-over of the batches it releases to the upload pool, the upload of
// one batch with the client's call, the batch timer, a stop's deadline, the final
// uploads, giving the uploads up, and the count of the annotations that did not reach the API. The task
// thread, the stop and the task's bindings reach it only through its public operations. Its sources:
// task_uploads.cpp (the states, the end of the uploads, the counts), hand_over.cpp (the batcher, the
// hand-over and the pool's callbacks), upload.cpp (one batch), upload_calls.cpp (the client's upload call),
// batch_timer.cpp.
//
// A failed call is not made again: the API may have stored the batch although its answer was lost, and the
// client's interface offers no key by which it could tell a batch it already holds. What did not reach the
// API is counted in two kinds: "not uploaded" (refused by the API, dropped, given up before its call) and
// "not confirmed" (its call failed without a refusal, or a stop no longer waited for it: the API may have
// stored it); each kind counts the task's annotations (its predictions) and its notices apart.
//
// States (Phase; each change is made by enter(), in task_uploads.cpp):
//
//     open ──begin_deadline──> bounded ──finish(wait), first caller──> final_uploads ──> ended
//       │                        │                                         │              │
//       └────────────────────────┴──────────────── give_up ────────────────┴──────────────┴──> given_up
//
//   open           batches are uploaded as they come, without a deadline; the batch timer may run. At the
//                  task's own end the uploads still under way are waited for as long as they return: once
//                  none has for the watchdog's interval (the watchdog stops with the clean-up, and this wait
//                  keeps its watch), the call under way is given up and counted as not confirmed, and the
//                  rest goes on as after a stop that waits (bounded).
//   bounded        a stop that waits (or the task's own end, once its uploads have finished) set the stop's
//                  limit, STOP_TIMEOUT from then, and the uploads' deadline before it: the last part of the
//                  limit (a quarter, at most kLastMetricsShare) is kept for the task's last metrics upload,
//                  which carries the count of what the stop could not upload. A later stop keeps both.
//   final_uploads  one thread uploads the batch in hand and the queued batches, one at a time, until the
//                  deadline; a batch that the shut pool refuses meanwhile is taken over by it.
//   ended          the final uploads are over; what they left was counted.
//   given_up       a stop that does not wait: no upload starts any more, the call under way is no longer
//                  waited for, and everything not uploaded is counted. A repeated give_up counts only what
//                  came since.
//
// Beside the phase, under the same lock: the uploads under way (each counts its own outcome unless a stop
// gave it up first), the batch timer's stop, the counts of what did not reach the API, and the end guard
// that keeps the task thread's final clean-up and the refresher's inactive callback from waiting for each
// other.
//
// Locks, taken in this order, never the reverse:
//   1. batch_mutex_: the batcher's calls, and the hand-over of what it releases, so that batches reach the
//      pool in the order in which they left the batcher. Held across a submit that waits for room in the
//      pool (a stop's shutdown of the pool ends that wait). Taken with the GIL released while contended;
//      never taken by a thread that holds mutex_.
//   2. mutex_: everything else. A leaf: nothing under it calls into the interpreter or takes a lock, so it
//      is taken without releasing the GIL. `changed_` wakes every wait of the uploads when it changes.
#pragma once

#include "glue/daemon_call.hpp"
#include "glue/glue.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace morvane_protocol::auto_annotation_task {

// A count of what did not reach the API: the task's annotations (made from predictions) and its notices apart.
struct Lost {
    std::size_t annotations = 0;
    std::size_t notices = 0;

    std::size_t total() const { return annotations + notices; }
    Lost &operator+=(const Lost &other) {
        annotations += other.annotations;
        notices += other.notices;
        return *this;
    }
};
// What a list of annotations holds, counted so: a notice is one whose data.metadata holds "runner_notice".
Lost lost_in(nanobind::handle annotations);

class TaskUploads {
public:
    enum class Phase { open, bounded, final_uploads, ended, given_up };

    // ---- the batcher and the hand-over (task thread, refresher thread, batch timer) ----

    // Runs `fn` with the batcher's lock held (its calls from the task thread and the refresher thread
    // must not overlap).
    void with_batcher(const std::function<void()> &fn) MORVANE_EXCLUDES(batch_mutex_, mutex_);
    // Hands every batch that `batcher` releases (everything it holds with `force`) to the upload pool,
    // oldest first. A batch that the pool refuses after a stop shut it down is taken over by the final
    // uploads, or counted as dropped and the refusal raised.
    void hand_over(nanobind::handle task, nanobind::handle batcher, bool force)
        MORVANE_EXCLUDES(batch_mutex_, mutex_);
    // The pool's callbacks for a batch that waits for room in its queue, and for one it drops.
    void on_queue_full_block(nanobind::handle task, nanobind::handle batch);
    void on_queue_full_drop(nanobind::handle task, nanobind::handle batch) MORVANE_EXCLUDES(mutex_);

    // Registers the task thread's batcher (what it holds at the end is the final uploads' batch in hand) and
    // starts the batch timer, which hands over a batch that has grown old while no frame came; unless the
    // timer was already stopped. stop_timer: `wait` waits a bounded time for its thread.
    void start_timer(nanobind::handle task, nanobind::handle batcher) MORVANE_EXCLUDES(batch_mutex_, mutex_);
    void stop_timer(bool wait) MORVANE_EXCLUDES(mutex_);

    // ---- the end ----

    // A stop that waits: its limit is STOP_TIMEOUT from now (the first stop's limit stands). Returns the
    // uploads' deadline (monotonic seconds), which leaves the last part of the limit to the last metrics.
    double begin_deadline() MORVANE_EXCLUDES(mutex_);
    // The seconds left before the stop's limit (negative once it has passed); std::nullopt before there is one.
    std::optional<double> time_left() MORVANE_EXCLUDES(mutex_);

    // The longest part of the stop's limit kept for the last metrics upload (seconds); a quarter of the limit
    // when that is less.
    static constexpr double kLastMetricsShare = 5.0;
    // The upload pool's part of the clean-up. With `wait`: once the uploads have finished (or a stop gave
    // them a deadline), the batch in hand and the queued batches are uploaded until the deadline, and what is
    // left then is given up and counted. Without: give_up().
    void finish(nanobind::handle task, bool wait) MORVANE_EXCLUDES(batch_mutex_, mutex_);
    // A stop that does not wait: no upload starts any more, the queued batches and what the batcher holds are
    // dropped, and the upload under way is given up; each is counted as not uploaded, before this returns.
    void give_up(nanobind::handle task) MORVANE_EXCLUDES(batch_mutex_, mutex_);
    bool given_up() MORVANE_EXCLUDES(mutex_);
    // The annotations sent by the client outside the pool (the notice of a task whose pool is shut), waited
    // for at most STOP_TIMEOUT and no longer than the deadline (TimeoutError, also when an earlier call still
    // holds the call slot then); returns those that failed.
    // What fails is counted in the metrics, and a partial failure logged.
    nanobind::object upload_directly(nanobind::handle task, nanobind::handle annotations) MORVANE_EXCLUDES(mutex_);

    // The end guard. The refresher's inactive callback enters (false: the task thread's final clean-up has
    // begun, and the callback must not start a stop) and leaves; the task thread's final clean-up begins,
    // learning whether the callback is running (its clean-up then must not wait for the refresher).
    bool enter_inactive_callback() MORVANE_EXCLUDES(mutex_);
    void leave_inactive_callback() MORVANE_EXCLUDES(mutex_);
    bool begin_final_cleanup() MORVANE_EXCLUDES(mutex_);

    // ---- an ended task ----

    // Whether no upload is under way (one that a stop gave up may still return later and count its outcome).
    bool settled() MORVANE_EXCLUDES(mutex_);
    // Lets go of what the uploads held for a task that has ended: the batcher, the batches taken over and the
    // batch timer's thread object.
    void release() MORVANE_EXCLUDES(batch_mutex_, mutex_);

    // The upload of one batch on the calling thread (the pool's worker, or the final uploads): counts its
    // outcome and resets the watchdog.
    void upload(nanobind::handle task, nanobind::handle annotations) MORVANE_EXCLUDES(mutex_);

private:
    // An upload under way has ended (its outcome counted, or given up): it leaves the list, and the waits look
    // again.
    void end_under_way(std::uint64_t number) MORVANE_EXCLUDES(mutex_);

    // What a wait of the uploads waits for (tested under mutex_).
    enum class Awaited {
        wake,       // any change since `seen` (wakes_)
        timer_stop, // the batch timer is to stop
        counted,    // no upload that has returned is still counting its outcome
        final_uploads_over,
    };

    // Holds batch_mutex_, taken with the GIL released while it is contended.
    class MORVANE_SCOPED_CAPABILITY BatchLock {
    public:
        explicit BatchLock(utils::Mutex &mutex) MORVANE_ACQUIRE(mutex);
        ~BatchLock() MORVANE_RELEASE() {}
        BatchLock(const BatchLock &) = delete;
        BatchLock &operator=(const BatchLock &) = delete;

    private:
        std::unique_lock<std::mutex> lock_;
    };

    // The one place where the phase changes; returns whether the change was made (it is not when `to` does
    // not follow the current phase). Wakes the waits.
    bool enter(Phase to) MORVANE_REQUIRES(mutex_);
    bool reached(Awaited what, std::uint64_t seen) MORVANE_REQUIRES(mutex_);
    // Waits, the GIL released, until `what` holds, the deadline passes or the interpreter's exit begins.
    // Returns whether `what` holds.
    bool wait_for(Awaited what, std::optional<double> seconds, std::uint64_t seen = 0) MORVANE_EXCLUDES(mutex_);
    void wake() MORVANE_EXCLUDES(mutex_);

    // task_uploads.cpp
    // The upload `number` begins its call, unless a stop gave it up or its deadline is too close: a stop that
    // gives it up from then on counts it as not confirmed.
    bool begin_call(std::uint64_t number) MORVANE_EXCLUDES(mutex_);
    // The upload `number` counts its own outcome from now on, unless a stop gave it up first (false: the stop
    // counted it, and said so).
    bool count_own_outcome(std::uint64_t number) MORVANE_EXCLUDES(mutex_);
    // Whether the call of the upload `number` is no longer waited for: a stop gave the uploads (or this one)
    // up, or their deadline has passed.
    bool call_given_up(std::uint64_t number) MORVANE_EXCLUDES(mutex_);
    bool final_uploads_go_on() MORVANE_EXCLUDES(mutex_);
    // Returns false when it stopped waiting because no upload had ended for `idle_limit` seconds (counted
    // from the wait's start at the earliest).
    bool wait_for_pool(nanobind::handle executor, std::optional<double> deadline, bool until_stop,
                       std::optional<double> idle_limit = std::nullopt) MORVANE_EXCLUDES(mutex_);
    std::vector<nanobind::object> take_held_batches() MORVANE_EXCLUDES(batch_mutex_, mutex_);
    void drop_held_batches(nanobind::handle task) MORVANE_EXCLUDES(batch_mutex_, mutex_);
    void final_uploads(nanobind::handle task, nanobind::handle executor) MORVANE_EXCLUDES(batch_mutex_, mutex_);
    // `idle_interval`: none when a stop gives them up, else the interval without an upload after which the
    // task's own end gave them up (said in the log line).
    void give_up_under_way(nanobind::handle task, nanobind::handle idle_interval) MORVANE_EXCLUDES(mutex_);
    // Whether a batch refused by the shut pool, or dropped from it, is taken over by the final uploads.
    bool take_over(nanobind::handle batch) MORVANE_EXCLUDES(mutex_);
    void count_lost(const Lost &lost) MORVANE_EXCLUDES(mutex_);
    // The notice that ends a task ("task-completed", "task-failed") tells in its details how many annotations
    // (and, apart, how many notices) were not uploaded and how many were not confirmed before it; "All predicted
    // annotations failed." says enough.
    void tell_losses_in_final_notice(nanobind::handle annotations) MORVANE_EXCLUDES(mutex_);

    // upload_calls.cpp: sends one batch (the upload `number` under way) through the client, once, and resets
    // the watchdog when the call returns. `failed`: the annotations that did not reach the API; `confirmed`:
    // whether that is sure (the API answered, or refused the batch, or no call was made).
    struct Sent {
        nanobind::object failed;
        bool confirmed = true;
    };
    Sent send_batch(nanobind::handle task, std::uint64_t number, nanobind::handle annotations,
                    nanobind::handle logger, nanobind::handle max_frame_time);
    // The error line of a call that is no longer waited for, said by whoever counts it: at the stop time-out,
    // or (`idle_interval` not none) after that long without an upload at the task's end.
    static void log_left_waiting(nanobind::handle logger, std::size_t annotations, nanobind::handle frame_time,
                                 nanobind::handle idle_interval);
    // The one upload call of the task that may be under way: held from a call's start until that call has
    // ended, also when nobody waits for it any more. Shared with the call's thread, which gives it back when
    // the call ends, possibly after the task is gone.
    struct CallSlot {
        utils::Mutex mutex;
        std::condition_variable cv;
        bool busy MORVANE_GUARDED_BY(mutex) = false;
        void free() MORVANE_EXCLUDES(mutex);
    };
    // Takes the call slot, waiting (the GIL released) while an earlier call holds it, until `give_up()` (asked
    // at least every few hundredths of a second) or the interpreter's exit begins: false then.
    bool take_call_slot(const std::function<bool()> &give_up);
    struct ClientCall {
        enum class Outcome {
            made,      // the call was made: `call` tells how it ended, or that it was given up
            slot_held, // given up while an earlier call still held the slot: no call made
            not_begun, // `begin()` said no: no call made
        } outcome = Outcome::slot_held;
        glue::DaemonCallResult call;
    };
    // Calls the client's `upload_annotations(annotations, show_log=show)` on a daemon thread, once the call slot
    // is free and `begin()` agrees, and waits for it until `give_up()`; a call given up goes on by itself. The
    // call's value: the annotations that failed. Raises what looking up the client's method raises.
    // The call of upload_directly, within its bound.
    nanobind::object send_directly(nanobind::handle task, nanobind::handle annotations) MORVANE_EXCLUDES(mutex_);
    ClientCall call_client(nanobind::handle task, nanobind::handle annotations, bool show,
                           const std::function<bool()> &begin, const std::function<bool()> &give_up);

    // hand_over.cpp: `only_when_free` gives up at once when another thread is handing batches over (the
    // batch timer: that thread takes whatever is due as well).
    void hand_over(nanobind::handle task, nanobind::handle batcher, bool force, bool only_when_free)
        MORVANE_EXCLUDES(batch_mutex_, mutex_);
    void hand_over_locked(nanobind::handle task, nanobind::handle batcher, bool force)
        MORVANE_REQUIRES(batch_mutex_);

    // batch_timer.cpp
    static void timer_loop(nanobind::handle ref, nanobind::handle batcher);

    utils::Mutex batch_mutex_ MORVANE_ACQUIRED_BEFORE(mutex_);
    nanobind::object batcher_ MORVANE_GUARDED_BY(batch_mutex_);

    utils::Mutex mutex_;
    std::condition_variable changed_;
    Phase phase_ MORVANE_GUARDED_BY(mutex_) = Phase::open;
    // The stop's limit and the uploads' deadline before it (monotonic seconds).
    std::optional<double> limit_ MORVANE_GUARDED_BY(mutex_);
    std::optional<double> deadline_ MORVANE_GUARDED_BY(mutex_);
    std::uint64_t wakes_ MORVANE_GUARDED_BY(mutex_) = 0;
    // The uploads under way, by a number of their own: how many annotations each sends, and who counts its
    // outcome. A stop that no longer waits for one counts it itself (given_up), so that the count is complete
    // when the stop's clean-up goes on to the last metrics and the final notice; one that returned first
    // counts its own (counting).
    struct UnderWay {
        std::size_t annotations = 0;
        Lost content; // the same, annotations and notices apart
        enum class State { running, counting, given_up } state = State::running;
        bool calling = false; // its call has begun
    };
    std::map<std::uint64_t, UnderWay> under_way_ MORVANE_GUARDED_BY(mutex_);
    std::uint64_t last_number_ MORVANE_GUARDED_BY(mutex_) = 0;
    // When an upload last ended (monotonic seconds): the watch of the uploads at the task's own end.
    std::optional<double> last_end_ MORVANE_GUARDED_BY(mutex_);
    // The batches that the final uploads take over from the pool.
    std::vector<nanobind::object> taken_ MORVANE_GUARDED_BY(mutex_);
    // The annotations that did not reach the API: surely not (refused, dropped, given up before their call),
    // and not confirmed (their call failed without a refusal, or was given up: the API may have stored them).
    Lost not_uploaded_ MORVANE_GUARDED_BY(mutex_);
    Lost not_confirmed_ MORVANE_GUARDED_BY(mutex_);
    bool timer_stopped_ MORVANE_GUARDED_BY(mutex_) = false;
    nanobind::object timer_thread_ MORVANE_GUARDED_BY(mutex_);
    bool final_cleanup_started_ MORVANE_GUARDED_BY(mutex_) = false;
    bool inactive_callback_running_ MORVANE_GUARDED_BY(mutex_) = false;
    // Set at construction, never replaced.
    const std::shared_ptr<CallSlot> call_slot_ = std::make_shared<CallSlot>();
};

// Whether `e` is the upload pool's refusal of a batch after the pool was shut down (by a stop).
bool refused_by_shut_pool(nanobind::handle executor, nanobind::python_error &e);

// The annotations' largest frame time (a timedelta), or None when none has a frame.
nanobind::object get_annotations_batch_max_frame_time(nanobind::handle annotations);

} // namespace morvane_protocol::auto_annotation_task

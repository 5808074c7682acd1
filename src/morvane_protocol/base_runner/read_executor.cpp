// The read executor of a polling loop: one worker that performs the blocking reads of the loop's work
// stream, behind the interface of the interpreter's thread pools (submit gives a concurrent.futures.Future,
// shutdown without waiting, a refused submission says "cannot schedule new futures after ..."). The work
// stream's own reads take a PendingRead instead of a future: a native slot that the worker fills and the
// loop waits on, with no interpreter object, callback or extra thread switch per read.
//
// Its worker is a daemon thread. A read given up on a call whose connection is gone may stay blocked in
// gRPC; such a stranded worker must never keep the process from exiting, and the interpreter joins every
// non-daemon thread at exit. The worker's own frames hold no interpreter reference in an object with a
// destructor while it runs a read: should finalization end the thread inside the read, unwinding through
// them releases nothing.
#include "morvane_protocol/base_runner/read_executor.hpp"
#include "glue/daemon_call.hpp"

#include "glue/errors.hpp"

#include "glue/interned.hpp"
#include "morvane_protocol/base_runner/idle_read_slack.hpp"
#include "morvane_protocol/base_runner/runner.hpp"

#include <atomic>
#include <deque>
#include <utility>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

namespace {

constexpr const char *kCapsuleName = "morvane_protocol.base_runner.ReadWorker";

const glue::InternedName kInitialMetadata("initial_metadata");

} // namespace

struct PendingRead::Slot {
    enum class State { Queued, Running, Done, Cancelled };
    utils::Mutex mutex;
    std::condition_variable cv;
    std::atomic<int> refs{1};
    State state MORVANE_GUARDED_BY(mutex) = State::Queued;
    PyObject *value MORVANE_GUARDED_BY(mutex) = nullptr; // owned, once done
    PyObject *error MORVANE_GUARDED_BY(mutex) = nullptr; // owned, once done with an exception
    bool call_ended MORVANE_GUARDED_BY(mutex) = false;   // the call read has ended, the read may not
    // The worker to wake for this read, until its waiter releases the GIL (set and taken with the GIL held):
    // woken then, it does not wake only to wait for the GIL that the submitting thread still holds.
    std::condition_variable *kick = nullptr;
    std::shared_ptr<void> kick_owner;

    // Drops one reference; the last one frees the slot (no other thread uses it any more). Needs the GIL.
    static void release(Slot *slot) MORVANE_NO_THREAD_SAFETY_ANALYSIS {
        if (slot && slot->refs.fetch_sub(1) == 1) {
            Py_XDECREF(slot->value);
            Py_XDECREF(slot->error);
            delete slot;
        }
    }
    static Slot *retain(Slot *slot) {
        if (slot)
            slot->refs.fetch_add(1);
        return slot;
    }
    bool finished() const MORVANE_REQUIRES(mutex) { return state == State::Done || state == State::Cancelled; }
    // Wakes the worker for this read now, unless done already (GIL held).
    void kick_now() {
        if (std::condition_variable *cv = std::exchange(kick, nullptr))
            cv->notify_all();
        kick_owner.reset();
    }
};

PendingRead::PendingRead(const PendingRead &other) : slot_(Slot::retain(other.slot_)) {}

PendingRead::~PendingRead() {
    if (slot_)
        slot_->kick_now(); // never waited for: the worker must still run it
    Slot::release(slot_);
}

bool PendingRead::done() const {
    utils::MutexLock lock(slot_->mutex);
    return slot_->finished();
}

bool PendingRead::wait(std::optional<glue::Clock::time_point> deadline, bool until_call_end) const {
    // The worker is woken once this thread has released the GIL, from inside the wait.
    std::condition_variable *kick = std::exchange(slot_->kick, nullptr);
    std::shared_ptr<void> kick_owner = std::move(slot_->kick_owner);
    if (done()) {
        if (kick)
            kick->notify_all();
        return true;
    }
    return glue::wait_until(
               slot_->mutex, slot_->cv,
               [&]() MORVANE_REQUIRES(slot_->mutex) {
                   if (kick)
                       std::exchange(kick, nullptr)->notify_all();
                   return slot_->finished() || (until_call_end && slot_->call_ended);
               },
               deadline) &&
           done();
}

void PendingRead::call_ended() const {
    {
        utils::MutexLock lock(slot_->mutex);
        slot_->call_ended = true;
    }
    slot_->cv.notify_all();
}

bool PendingRead::has_call_ended() const {
    utils::MutexLock lock(slot_->mutex);
    return slot_->call_ended;
}

nb::object PendingRead::result() const {
    Slot::State state;
    PyObject *value, *error;
    {
        utils::MutexLock lock(slot_->mutex);
        state = slot_->state;
        value = slot_->value;
        error = slot_->error;
    }
    if (state == Slot::State::Cancelled)
        glue::raise_object(glue::import("concurrent.futures").attr("CancelledError")());
    if (state != Slot::State::Done)
        glue::raise_object(glue::import("concurrent.futures").attr("InvalidStateError")("read pending"));
    if (error)
        glue::raise_object(nb::borrow(error));
    return nb::borrow(value);
}

void PendingRead::cancel() const {
    bool cancelled = false;
    {
        utils::MutexLock lock(slot_->mutex);
        if (slot_->state == Slot::State::Queued) {
            slot_->state = Slot::State::Cancelled;
            cancelled = true;
        }
    }
    if (cancelled)
        slot_->cv.notify_all();
}

namespace {

// One submitted read: owned references, and raw slots (the worker's frames hold nothing with a destructor).
struct Job {
    PyObject *fn = nullptr;
    PyObject *arg = nullptr;                    // may be null: fn()
    PyObject *future = nullptr;                 // a submit(): the future to complete
    PyObject *method = nullptr;                 // a PendingRead of arg.<method>() (borrowed, interned): fn is null
    PendingRead::Slot *slot = nullptr;          // a PendingRead: where the result goes
    PendingRead::Slot *then_metadata = nullptr; // after a message: arg.initial_metadata() goes here
};

void drop(Job &job) {
    Py_XDECREF(job.fn);
    Py_XDECREF(job.arg);
    Py_XDECREF(job.future);
    PendingRead::Slot::release(job.slot);
    PendingRead::Slot::release(job.then_metadata);
    job = Job{};
}

// Marks a slot's read as begun; false when it was cancelled before.
bool begin(PendingRead::Slot *slot) {
    utils::MutexLock lock(slot->mutex);
    if (slot->state != PendingRead::Slot::State::Queued)
        return false;
    slot->state = PendingRead::Slot::State::Running;
    return true;
}

// Hands a read's outcome (owned references) to its slot; its waiter is woken once the worker has released
// the GIL (take), so that it does not wake only to wait for the GIL.
void finish(PendingRead::Slot *slot, PyObject *value, PyObject *error, std::vector<PendingRead::Slot *> &to_wake) {
    {
        utils::MutexLock lock(slot->mutex);
        slot->value = value;
        slot->error = error;
        slot->state = PendingRead::Slot::State::Done;
    }
    to_wake.push_back(PendingRead::Slot::retain(slot));
}

// A read that never runs (its executor was shut down with it queued) counts as cancelled.
void cancel_slot(PendingRead::Slot *slot) {
    if (!slot)
        return;
    {
        utils::MutexLock lock(slot->mutex);
        if (slot->state != PendingRead::Slot::State::Queued)
            return;
        slot->state = PendingRead::Slot::State::Cancelled;
    }
    slot->cv.notify_all();
}

} // namespace

struct ReadExecutor::State {
    utils::Mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs MORVANE_GUARDED_BY(mutex);
    bool shut MORVANE_GUARDED_BY(mutex) = false;
    std::vector<PendingRead::Slot *> to_wake; // finished reads whose waiters are not woken yet (worker only)

    // By the last owner: no other thread uses the state any more.
    ~State() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
        for (PendingRead::Slot *slot : to_wake) {
            slot->cv.notify_all();
            PendingRead::Slot::release(slot);
        }
        // Destroyed with the GIL held (by the capsule's destructor or the executor's last owner).
        for (Job &job : jobs) {
            cancel_slot(job.slot);
            cancel_slot(job.then_metadata);
            drop(job);
        }
    }
};

namespace {

// The next job; false when the worker ends (shut down with nothing queued, or the interpreter exits).
bool take(ReadExecutor::State *st, Job &job) {
    // The waiters of the reads just finished are woken here, with the GIL released.
    std::vector<PendingRead::Slot *> to_wake;
    to_wake.swap(st->to_wake);
    bool woken = false;
    auto wake = [&] {
        if (!std::exchange(woken, true))
            for (PendingRead::Slot *slot : to_wake)
                slot->cv.notify_all();
    };
    struct Release {
        std::vector<PendingRead::Slot *> &slots;
        decltype(wake) &wake_first;
        ~Release() {
            wake_first(); // in case the wait below did not begin
            for (PendingRead::Slot *slot : slots)
                PendingRead::Slot::release(slot);
        }
    } release{to_wake, wake};
    glue::wait_until(
        st->mutex, st->cv,
        [&]() MORVANE_REQUIRES(st->mutex) {
            wake();
            return !st->jobs.empty() || st->shut || glue::exiting();
        },
        [&]() MORVANE_REQUIRES(st->mutex) {
            if (!st->jobs.empty() && !glue::exiting()) {
                job = st->jobs.front();
                st->jobs.pop_front();
            }
        },
        std::nullopt);
    return job.fn != nullptr || job.slot != nullptr;
}

void call_method(PyObject *obj, const char *name, PyObject *arg) {
    PyObject *method_name = PyUnicode_FromString(name);
    if (!method_name) {
        PyErr_Clear();
        return;
    }
    PyObject *r =
        arg ? PyObject_CallMethodOneArg(obj, method_name, arg) : PyObject_CallMethodNoArgs(obj, method_name);
    Py_DECREF(method_name);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear(); // the future was cancelled meanwhile: nothing waits for this result
}

// Runs a job of a PendingRead.
void run_native(Job &job, std::vector<PendingRead::Slot *> &to_wake) {
    if (!begin(job.slot)) {
        cancel_slot(job.then_metadata);
        return;
    }
    PyObject *value =
        job.fn ? PyObject_CallOneArg(job.fn, job.arg) : PyObject_CallMethodNoArgs(job.arg, job.method);
    PyObject *error = value ? nullptr : glue::take_raised_exception();
    finish(job.slot, value, error, to_wake);
    if (!job.then_metadata)
        return;
    if (!value || !begin(job.then_metadata)) {
        cancel_slot(job.then_metadata);
        return;
    }
    value = PyObject_CallMethodNoArgs(job.arg, kInitialMetadata.ptr());
    error = value ? nullptr : glue::take_raised_exception();
    finish(job.then_metadata, value, error, to_wake);
}

// Runs one job with raw references only (see the file's head).
void run(ReadExecutor::State *st, Job &job) {
    if (job.slot) {
        run_native(job, st->to_wake);
        return;
    }
    PyObject *r = PyObject_CallMethod(job.future, "set_running_or_notify_cancel", nullptr);
    const int running = r ? PyObject_IsTrue(r) : -1;
    Py_XDECREF(r);
    if (running != 1) {
        PyErr_Clear();
        return;
    }
    PyObject *result = job.arg ? PyObject_CallOneArg(job.fn, job.arg) : PyObject_CallNoArgs(job.fn);
    if (result) {
        call_method(job.future, "set_result", result);
        Py_DECREF(result);
        return;
    }
    PyObject *error = glue::take_raised_exception();
    call_method(job.future, "set_exception", error);
    Py_XDECREF(error);
}

PyObject *worker_main(PyObject *capsule, PyObject *) {
    auto *st = glue::native_thread_state<ReadExecutor::State>(capsule);
    // base_runner._IDLE_READ_SLACK = True (set before the loops start) turns the idle slack on, to compare.
    PyObject *enabled = g_module ? PyObject_GetAttrString(g_module.get().ptr(), "_IDLE_READ_SLACK") : nullptr;
    const bool slack_enabled = enabled != nullptr && PyObject_IsTrue(enabled) == 1;
    Py_XDECREF(enabled);
    PyErr_Clear();
    IdleReadSlack slack(slack_enabled);
    for (;;) {
        Job job;
        try {
            if (!take(st, job))
                break;
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
        slack.before_read();
        run(st, job);
        slack.after_read();
        drop(job);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_worker_def = {"_read_worker", reinterpret_cast<PyCFunction>(&worker_main), METH_NOARGS,
                            "Runs the reads of one polling loop."};

} // namespace

ReadExecutor::ReadExecutor() : state_(std::make_shared<State>()) {
    glue::start_native_daemon_thread(state_, g_worker_def, kCapsuleName, "runner-read");
}

ReadExecutor::~ReadExecutor() {
    try {
        shutdown(false);
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("shutting down a read executor");
    }
}

void ReadExecutor::refuse_when_shut() {
    const char *refusal = nullptr;
    {
        utils::MutexLock lock(state_->mutex);
        if (state_->shut)
            refusal = "cannot schedule new futures after shutdown";
    }
    if (!refusal && glue::exiting())
        refusal = "cannot schedule new futures after interpreter shutdown";
    if (refusal)
        glue::raise(g_module.attr("_ExecutorShutdownError"), refusal);
}

nb::object ReadExecutor::submit(nb::handle fn, nb::handle arg) {
    refuse_when_shut();
    nb::object future = glue::import("concurrent.futures").attr("Future")();
    Job job;
    job.fn = nb::borrow(fn).release().ptr();
    job.arg = arg.is_valid() ? nb::borrow(arg).release().ptr() : nullptr;
    job.future = nb::borrow(future).release().ptr();
    {
        utils::MutexLock lock(state_->mutex);
        state_->jobs.push_back(job);
    }
    state_->cv.notify_all();
    return future;
}

namespace {

// builtins.next, kept for the process.
nb::handle builtin_next() {
    static glue::ProcessRef next;
    if (!next)
        next.set(glue::import("builtins").attr("next"));
    return next.get();
}

// Queues a read without waking the worker: its waiter wakes it once the GIL is released (PendingRead::wait),
// or when the read is dropped without a wait.
void queue_read(const std::shared_ptr<ReadExecutor::State> &st, Job &job) {
    job.slot->kick = &st->cv;
    job.slot->kick_owner = st;
    utils::MutexLock lock(st->mutex);
    st->jobs.push_back(job);
}

} // namespace

PendingRead ReadExecutor::read_next(nb::handle call, PendingRead &metadata) {
    refuse_when_shut();
    Job job;
    job.fn = nb::borrow(builtin_next()).release().ptr();
    job.arg = nb::borrow(call).release().ptr();
    job.slot = new PendingRead::Slot;
    job.then_metadata = new PendingRead::Slot;
    PendingRead read(PendingRead::Slot::retain(job.slot));
    metadata = PendingRead(PendingRead::Slot::retain(job.then_metadata));
    queue_read(state_, job);
    return read;
}

PendingRead ReadExecutor::read_metadata(nb::handle call) {
    refuse_when_shut();
    Job job;
    job.arg = nb::borrow(call).release().ptr();
    job.method = kInitialMetadata.ptr();
    job.slot = new PendingRead::Slot;
    PendingRead read(PendingRead::Slot::retain(job.slot));
    queue_read(state_, job);
    return read;
}

void ReadExecutor::shutdown(bool cancel_futures) {
    std::deque<Job> dropped;
    {
        utils::MutexLock lock(state_->mutex);
        state_->shut = true;
        if (cancel_futures)
            dropped.swap(state_->jobs);
    }
    state_->cv.notify_all();
    for (Job &job : dropped) {
        if (job.future)
            call_method(job.future, "cancel", nullptr);
        cancel_slot(job.slot);
        cancel_slot(job.then_metadata);
        drop(job);
    }
}

} // namespace morvane_protocol::base_runner::polling

// The read executor of a polling loop: one worker that performs the blocking reads of the loop's work
// stream, behind the interface of the interpreter's thread pools (submit gives a concurrent.futures.Future,
// shutdown without waiting, a refused submission says "cannot schedule new futures after ...").
//
// Its worker is a daemon thread. A read given up on a call whose connection is gone may stay blocked in
// gRPC; such a stranded worker must never keep the process from exiting, and the interpreter joins every
// non-daemon thread at exit. The worker's own frames hold no interpreter reference in an object with a
// destructor while it runs a read: should finalization end the thread inside the read, unwinding through
// them releases nothing.
#include "morvane_protocol/base_runner/read_executor.hpp"
#include "glue/daemon_call.hpp"

#include "glue/errors.hpp"

#include <deque>

namespace base_runner::polling {

namespace {

constexpr const char *kCapsuleName = "morvane_protocol.base_runner.ReadWorker";

// One submitted read: owned references.
struct Job {
    PyObject *fn = nullptr;
    PyObject *arg = nullptr; // may be null: fn()
    PyObject *future = nullptr;
};

void drop(Job &job) {
    Py_XDECREF(job.fn);
    Py_XDECREF(job.arg);
    Py_XDECREF(job.future);
    job = Job{};
}

} // namespace

struct ReadExecutor::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<Job> jobs;
    bool shut = false;

    ~State() {
        // Destroyed with the GIL held (by the capsule's destructor or the executor's last owner).
        for (Job &job : jobs)
            drop(job);
    }
};

namespace {

// The next job; false when the worker ends (shut down with nothing queued, or the interpreter exits).
bool take(ReadExecutor::State *st, Job &job) {
    glue::wait_until(
        st->mutex, st->cv, [&] { return !st->jobs.empty() || st->shut || glue::exiting(); },
        [&] {
            if (!st->jobs.empty() && !glue::exiting()) {
                job = st->jobs.front();
                st->jobs.pop_front();
            }
        },
        std::nullopt);
    return job.fn != nullptr;
}

void call_method(PyObject *obj, const char *name, PyObject *arg) {
    PyObject *method_name = PyUnicode_FromString(name);
    if (!method_name) {
        PyErr_Clear();
        return;
    }
    PyObject *r = arg ? PyObject_CallMethodOneArg(obj, method_name, arg) : PyObject_CallMethodNoArgs(obj, method_name);
    Py_DECREF(method_name);
    if (r)
        Py_DECREF(r);
    else
        PyErr_Clear(); // the future was cancelled meanwhile: nothing waits for this result
}

// Runs one job with raw references only (see the file's head).
void run(Job &job) {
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
    for (;;) {
        Job job;
        try {
            if (!take(st, job))
                break;
        } catch (nb::python_error &e) {
            e.restore();
            return nullptr;
        }
        run(job);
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

nb::object ReadExecutor::submit(nb::handle fn, nb::handle arg) {
    const char *refusal = nullptr;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        if (state_->shut)
            refusal = "cannot schedule new futures after shutdown";
    }
    if (!refusal && glue::exiting())
        refusal = "cannot schedule new futures after interpreter shutdown";
    if (refusal)
        glue::raise(PyExc_RuntimeError, refusal);
    nb::object future = glue::import("concurrent.futures").attr("Future")();
    Job job;
    job.fn = nb::borrow(fn).release().ptr();
    job.arg = arg.is_valid() ? nb::borrow(arg).release().ptr() : nullptr;
    job.future = nb::borrow(future).release().ptr();
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->jobs.push_back(job);
    }
    state_->cv.notify_all();
    return future;
}

void ReadExecutor::shutdown(bool cancel_futures) {
    std::deque<Job> dropped;
    {
        std::lock_guard<std::mutex> lock(state_->mutex);
        state_->shut = true;
        if (cancel_futures)
            dropped.swap(state_->jobs);
    }
    state_->cv.notify_all();
    for (Job &job : dropped) {
        call_method(job.future, "cancel", nullptr);
        drop(job);
    }
}

} // namespace base_runner::polling

#include "glue/daemon_call.hpp"
#include "glue/threads.hpp"

#include "glue/errors.hpp"

#include <memory>
#include <utility>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

using namespace nb::literals;

// Shared by the waiting caller and the daemon thread; raw references only (see the header). The
// function, the result and the error are released by the thread's own function or by the caller, never by
// this destructor: it runs where the last owner lets the state go, which may be the deallocation of the
// thread's target at the thread's end, a destructor that must not run interpreter code (freeing an error
// may run a library's finalizer, which re-takes the GIL; during the interpreter's exit that ends the
// thread by unwinding it, which a destructor turns into std::terminate).
struct DaemonCall {
    utils::Mutex mutex;
    std::condition_variable cv;
    bool done MORVANE_GUARDED_BY(mutex) = false;
    bool abandoned MORVANE_GUARDED_BY(mutex) = false; // the caller no longer waits: the thread drops the outcome
    PyObject *fn = nullptr;                           // set before the thread starts, taken by the thread
    PyObject *result MORVANE_GUARDED_BY(mutex) = nullptr;
    PyObject *error MORVANE_GUARDED_BY(mutex) = nullptr;
    std::function<void()> on_end; // set before the thread starts; runs once the call has returned
    // The last owner only: nothing else uses the call any more.
    ~DaemonCall() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
        Py_XDECREF(fn);
        Py_XDECREF(result);
        Py_XDECREF(error);
    }
};

constexpr const char *kCapsuleName = "morvane_protocol.glue.DaemonCall";

PyObject *run_call(PyObject *capsule, PyObject *) {
    DaemonCall *call = native_thread_state<DaemonCall>(capsule);
    PyObject *fn = std::exchange(call->fn, nullptr); // set before the thread started
    PyObject *result = PyObject_CallNoArgs(fn);
    PyObject *error = result ? nullptr : take_raised_exception();
    Py_DECREF(fn);
    if (call->on_end)
        call->on_end();
    bool kept;
    {
        utils::MutexLock lock(call->mutex);
        kept = !call->abandoned;
        if (kept) {
            call->result = result;
            call->error = error;
        }
        call->done = true;
    }
    call->cv.notify_all();
    if (!kept) {
        Py_XDECREF(result);
        Py_XDECREF(error);
    }
    Py_RETURN_NONE;
}

// The caller's end of a call: takes the outcome over when the call is done, else leaves the call to drop
// it.
DaemonCallResult finish(DaemonCall &call) {
    DaemonCallResult out;
    PyObject *result = nullptr, *error = nullptr;
    {
        utils::MutexLock lock(call.mutex);
        out.done = call.done;
        if (call.done) {
            result = std::exchange(call.result, nullptr);
            error = std::exchange(call.error, nullptr);
        } else {
            call.abandoned = true;
        }
    }
    if (out.done) {
        out.result = nb::steal(result);
        out.error = nb::steal(error);
    }
    return out;
}

PyMethodDef g_run_call_def = {"run", run_call, METH_NOARGS, nullptr};

std::shared_ptr<DaemonCall> start(nb::handle fn, const char *thread_name, std::function<void()> on_end = {}) {
    auto call = std::make_shared<DaemonCall>();
    call->fn = nb::borrow(fn).release().ptr();
    call->on_end = std::move(on_end);
    try {
        start_native_daemon_thread(call, g_run_call_def, kCapsuleName, thread_name);
    } catch (...) {
        // No call was made: it has ended as far as `on_end` is concerned.
        if (call->on_end)
            call->on_end();
        throw;
    }
    return call;
}

} // namespace

// Shared by the owner and the worker's thread; raw references only (see the header). `mutex` is held
// only with the GIL released, or with it held for a few field accesses, and never while the GIL is
// awaited.
struct DaemonWorker::State {
    std::string thread_name;
    utils::Mutex mutex;
    std::condition_variable cv;
    bool started MORVANE_GUARDED_BY(mutex) = false;    // the thread was started
    bool running MORVANE_GUARDED_BY(mutex) = false;    // the thread has not yet left its loop
    bool closed MORVANE_GUARDED_BY(mutex) = false;     // calls are refused
    bool abandoned MORVANE_GUARDED_BY(mutex) = false;  // the owner no longer waits for the call under way
    PyObject *job MORVANE_GUARDED_BY(mutex) = nullptr; // the call handed over, until the thread takes it
    bool finished MORVANE_GUARDED_BY(mutex) = false;   // the outcome of the last call is there
    PyObject *result MORVANE_GUARDED_BY(mutex) = nullptr;
    PyObject *error MORVANE_GUARDED_BY(mutex) = nullptr;
    // The last owner only: nothing else uses the state any more.
    ~State() MORVANE_NO_THREAD_SAFETY_ANALYSIS {
        Py_XDECREF(job);
        Py_XDECREF(result);
        Py_XDECREF(error);
    }
};

namespace {

constexpr const char *kWorkerCapsuleName = "morvane_protocol.glue.DaemonWorker";

// The next call to make (a new reference), or null once the worker is closed or abandoned, or the exit
// has begun, while no call is handed over; the thread then ends. Never raises.
PyObject *next_job(DaemonWorker::State &w) {
    PyObject *job = nullptr;
    try {
        wait_until(
            w.mutex, w.cv, [&]() MORVANE_REQUIRES(w.mutex) { return w.job || w.closed || exiting(); },
            [&]() MORVANE_REQUIRES(w.mutex) { job = std::exchange(w.job, nullptr); }, std::nullopt);
    } catch (...) {
        if (forced_unwinding())
            throw;
    }
    bool abandoned;
    {
        utils::MutexLock lock(w.mutex);
        abandoned = w.abandoned;
        if (!job || abandoned)
            w.running = false;
    }
    if (job && !abandoned)
        return job;
    Py_XDECREF(job);
    w.cv.notify_all();
    return nullptr;
}

// Hands the outcome of a call to the owner, or drops it when the owner gave the call up.
void put_outcome(DaemonWorker::State &w, PyObject *result, PyObject *error) {
    bool kept;
    {
        utils::MutexLock lock(w.mutex);
        kept = !w.abandoned;
        if (kept) {
            w.result = result;
            w.error = error;
            w.finished = true;
        }
    }
    if (!kept) {
        Py_XDECREF(result);
        Py_XDECREF(error);
    }
    w.cv.notify_all();
}

// The worker's thread. While a call runs, no C++ object lives on this frame.
PyObject *run_worker(PyObject *capsule, PyObject *) {
    DaemonWorker::State *w = native_thread_state<DaemonWorker::State>(capsule);
    for (;;) {
        PyObject *job = next_job(*w);
        if (!job)
            break;
        PyObject *result = PyObject_CallNoArgs(job);
        PyObject *error = result ? nullptr : take_raised_exception();
        Py_DECREF(job);
        put_outcome(*w, result, error);
    }
    Py_RETURN_NONE;
}

PyMethodDef g_run_worker_def = {"run", run_worker, METH_NOARGS, nullptr};

} // namespace

DaemonWorker::DaemonWorker(std::string thread_name) : state_(std::make_shared<State>()) {
    state_->thread_name = std::move(thread_name);
}

DaemonWorker::~DaemonWorker() {
    abandon();
}

void DaemonWorker::close() {
    {
        utils::MutexLock lock(state_->mutex);
        state_->closed = true;
    }
    state_->cv.notify_all();
}

void DaemonWorker::abandon() {
    {
        utils::MutexLock lock(state_->mutex);
        state_->closed = true;
        state_->abandoned = true;
    }
    state_->cv.notify_all();
}

DaemonCallResult DaemonWorker::call(nb::handle fn) {
    State &w = *state_;
    enum class Thread { Runs, Start, Ended } thread;
    {
        utils::MutexLock lock(w.mutex);
        if (w.closed)
            return {};
        if (w.started && !w.running) {
            thread = Thread::Ended;
        } else {
            thread = w.started ? Thread::Runs : Thread::Start;
            w.started = w.running = true;
            w.job = nb::borrow(fn).release().ptr();
            w.finished = false;
        }
    }
    if (thread == Thread::Ended)
        raise(PyExc_RuntimeError, "cannot make the call: the interpreter is exiting");
    if (thread == Thread::Start) {
        try {
            start_native_daemon_thread(state_, g_run_worker_def, kWorkerCapsuleName, w.thread_name.c_str());
        } catch (...) {
            PyObject *job;
            {
                utils::MutexLock lock(w.mutex);
                w.running = false;
                job = std::exchange(w.job, nullptr);
            }
            Py_XDECREF(job);
            throw;
        }
    }
    w.cv.notify_all();
    DaemonCallResult out;
    PyObject *result = nullptr, *error = nullptr;
    bool ended = false;
    try {
        wait_until(
            w.mutex, w.cv, [&]() MORVANE_REQUIRES(w.mutex) { return w.finished || w.abandoned || !w.running; },
            [&]() MORVANE_REQUIRES(w.mutex) {
                if (w.finished) {
                    w.finished = false;
                    out.done = true;
                    result = std::exchange(w.result, nullptr);
                    error = std::exchange(w.error, nullptr);
                } else {
                    ended = !w.abandoned;
                }
            },
            std::nullopt);
    } catch (...) {
        abandon();
        throw;
    }
    if (out.done) {
        out.result = nb::steal(result);
        out.error = nb::steal(error);
    } else if (ended) {
        raise(PyExc_RuntimeError, "cannot make the call: the interpreter is exiting");
    }
    return out;
}

PyObject *take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
    return PyErr_GetRaisedException();
#else
    PyObject *type, *error, *traceback;
    PyErr_Fetch(&type, &error, &traceback);
    PyErr_NormalizeException(&type, &error, &traceback);
    if (error && traceback)
        PyException_SetTraceback(error, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    return error;
#endif
}

void start_native_daemon_thread_with(nb::handle capsule, PyMethodDef &def, const char *thread_name) {
    PyObject *target = PyCFunction_New(&def, capsule.ptr());
    if (!target)
        throw nb::python_error();
    make_thread(nb::steal(target), thread_name, true).attr("start")();
}

nb::object DaemonCallResult::value() const {
    if (error.is_valid())
        raise_object(error);
    return result;
}

DaemonCallResult call_on_daemon_thread(nb::handle fn, const char *thread_name, double seconds) {
    std::shared_ptr<DaemonCall> call = start(fn, thread_name);
    try {
        wait_until(
            call->mutex, call->cv, [&]() MORVANE_REQUIRES(call->mutex) { return call->done; },
            deadline_after(seconds));
    } catch (...) {
        finish(*call);
        throw;
    }
    return finish(*call);
}

DaemonCallResult call_on_daemon_thread_until(nb::handle fn, const char *thread_name,
                                             const std::function<bool()> &give_up, std::chrono::milliseconds poll,
                                             std::function<void()> on_end) {
    std::shared_ptr<DaemonCall> call = start(fn, thread_name, std::move(on_end));
    try {
        for (;;) {
            // Ends when the call is done, or the exit began (then it is no longer waited for).
            if (wait_until(
                    call->mutex, call->cv, [&]() MORVANE_REQUIRES(call->mutex) { return call->done || exiting(); },
                    deadline_after(poll.count() / 1e3)))
                break;
            if (give_up())
                break;
        }
    } catch (...) {
        finish(*call);
        throw;
    }
    return finish(*call);
}

} // namespace morvane_protocol::glue

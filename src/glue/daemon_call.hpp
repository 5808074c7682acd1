// A call run on a daemon thread and waited for with a time limit.
//
// The call runs on a threading.Thread(daemon=True) whose stack holds no frame of nanobind and no C++
// object with a destructor: if it still runs when the interpreter finalises and the thread is ended,
// nothing on its stack turns that into a crash. A caller that stops waiting simply leaves it; its result
// is dropped whenever it comes.
//
//     glue::DaemonCallResult r = glue::call_on_daemon_thread(fn, "stub-update", 10.0);
//     if (!r.done) ...               // timed out: abandoned
//     nanobind::object value = r.value();  // raises what the call raised
#pragma once

#include "glue/glue.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace morvane_protocol::glue {

struct DaemonCallResult {
    bool done = false;
    nanobind::object result; // when done without error
    nanobind::object error;  // the exception the call raised, when done with one
    // The result; raises the call's exception.
    nanobind::object value() const;
};

// Starts fn() on a new daemon thread named `thread_name` and waits (GIL released, sliced on the main
// thread) at most `seconds` for it to end.
DaemonCallResult call_on_daemon_thread(nanobind::handle fn, const char *thread_name, double seconds);

// Starts fn() on a new daemon thread named `thread_name` and waits for it to end, as above, for as long as
// `give_up()` returns false: it is asked with the GIL held, at least every `poll` (a bound that a caller
// sets or moves while the call runs is seen within that time). A call given up (or still running when the
// interpreter's exit begins) goes on; its outcome is dropped whenever it comes. `on_end`, when given, runs
// once the call has returned (or could not be started), before the waiter learns of it, whether or not it is
// still waited for: on the call's thread with the GIL held; it must neither touch the interpreter nor raise.
// A call that the interpreter's exit ends never returns, and never runs it.
DaemonCallResult call_on_daemon_thread_until(nanobind::handle fn, const char *thread_name,
                                             const std::function<bool()> &give_up, std::chrono::milliseconds poll,
                                             std::function<void()> on_end = {});

// A daemon thread that runs calls one at a time for its owner, who waits for each until it returns or
// until the owner gives it up: a call that may never return (a model's) then stays on a thread that
// the interpreter does not join, with nothing on its stack that finalization could not end, while the
// owner's own thread goes on. The thread starts with the first call and ends once the worker is closed
// (when its call under way has returned) or the interpreter's exit begins while it is idle.
//
//     glue::DaemonWorker worker("model-calls");
//     glue::DaemonCallResult r = worker.call(fn);  // on the owner's thread, one call at a time
//     if (!r.done) ...                              // closed before it started, or abandoned
//     worker.abandon();                             // from any thread: the owner stops waiting
class DaemonWorker {
public:
    explicit DaemonWorker(std::string thread_name);
    ~DaemonWorker();
    DaemonWorker(const DaemonWorker &) = delete;
    DaemonWorker &operator=(const DaemonWorker &) = delete;

    // Runs fn() on the worker's thread and waits for it, the GIL released (in slices that run the
    // signal handlers on the main thread; their exception abandons the call). Returns with `done` false
    // at once when the worker is closed, and as soon as it is abandoned while the call runs: the call
    // goes on and its outcome is dropped. Raises RuntimeError when the worker's thread cannot run any
    // more (the interpreter is exiting). Needs the GIL; one caller at a time.
    DaemonCallResult call(nanobind::handle fn);
    // Later calls return at once without running; a call under way is still waited for. Any thread;
    // needs no GIL.
    void close();
    // close(), and the owner stops waiting for the call under way. Any thread; needs no GIL.
    void abandon();

    struct State;

private:
    std::shared_ptr<State> state_;
};

// Native daemon threads: a threading.Thread(daemon=True) whose target is the C function of `def`, called
// with a capsule that shares `state`. No frame of nanobind is on that thread's stack; the function must
// keep only raw references while it runs (see above). Both the daemon call and the polling loops' read
// executors run this way.
void start_native_daemon_thread_with(nanobind::handle capsule, PyMethodDef &def, const char *thread_name);

template <typename T>
void start_native_daemon_thread(std::shared_ptr<T> state, PyMethodDef &def, const char *capsule_name,
                                const char *thread_name) {
    auto *holder = new std::shared_ptr<T>(std::move(state));
    PyObject *capsule = PyCapsule_New(holder, capsule_name, [](PyObject *cap) {
        delete static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
    });
    if (!capsule) {
        delete holder;
        throw nanobind::python_error();
    }
    start_native_daemon_thread_with(nanobind::steal(capsule), def, thread_name);
}

// The state that the capsule given to a native daemon thread's function shares.
template <typename T> T *native_thread_state(PyObject *capsule) {
    return static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)))->get();
}

// The raised exception, taken from the error indicator (a new reference; null when none), on every
// supported Python version.
PyObject *take_raised_exception();

} // namespace morvane_protocol::glue

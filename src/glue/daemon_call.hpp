// A call run on a daemon thread and waited for with a time limit.
//
// The call runs on a threading.Thread(daemon=True) whose stack holds no frame of nanobind and no C++
// object with a destructor: if it still runs when the interpreter finalises and the thread is ended,
// nothing on its stack turns that into a crash. A caller that stops waiting simply leaves it; its result
// is dropped whenever it comes.
//
//     glue::DaemonCallResult r = glue::call_on_daemon_thread(fn, "stub-update", 10.0);
//     if (!r.done) ...               // timed out: abandoned
//     nb::object value = r.value();  // raises what the call raised
#pragma once

#include "glue/glue.hpp"

#include <memory>

namespace glue {

struct DaemonCallResult {
    bool done = false;
    nb::object result; // when done without error
    nb::object error;  // the exception the call raised, when done with one
    // The result; raises the call's exception.
    nb::object value() const;
};

// Starts fn() on a new daemon thread named `thread_name` and waits (GIL released, sliced on the main
// thread) at most `seconds` for it to end.
DaemonCallResult call_on_daemon_thread(nb::handle fn, const char *thread_name, double seconds);

// Native daemon threads: a threading.Thread(daemon=True) whose target is the C function of `def`, called
// with a capsule that shares `state`. No frame of nanobind is on that thread's stack; the function must
// keep only raw references while it runs (see above). Both the daemon call and the polling loops' read
// executors run this way.
void start_native_daemon_thread_with(nb::handle capsule, PyMethodDef &def, const char *thread_name);

template <typename T>
void start_native_daemon_thread(std::shared_ptr<T> state, PyMethodDef &def, const char *capsule_name,
                                const char *thread_name) {
    auto *holder = new std::shared_ptr<T>(std::move(state));
    PyObject *capsule = PyCapsule_New(holder, capsule_name, [](PyObject *cap) {
        delete static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(cap, PyCapsule_GetName(cap)));
    });
    if (!capsule) {
        delete holder;
        throw nb::python_error();
    }
    start_native_daemon_thread_with(nb::steal(capsule), def, thread_name);
}

// The state that the capsule given to a native daemon thread's function shares.
template <typename T> T *native_thread_state(PyObject *capsule) {
    return static_cast<std::shared_ptr<T> *>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)))->get();
}

// The raised exception, taken from the error indicator (a new reference; null when none), on every
// supported Python version.
PyObject *take_raised_exception();

} // namespace glue

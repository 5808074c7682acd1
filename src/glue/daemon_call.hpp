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

} // namespace glue

// The GIL and signals: releasing the GIL for a scope, the main thread, running pending signal handlers.
#pragma once

#include "glue/exit.hpp"

#include <nanobind/nanobind.h>

namespace morvane_protocol::glue {

// Releases the GIL for a scope. A thread that wants the GIL back after the interpreter began to
// finalise parks for good (see exit.hpp): it is never unwound through the frames of this scope.
class ReleaseGil {
public:
    ReleaseGil() : state_(PyEval_SaveThread()) {}
    ~ReleaseGil() { restore_thread(state_); }
    ReleaseGil(const ReleaseGil &) = delete;
    ReleaseGil &operator=(const ReleaseGil &) = delete;

private:
    PyThreadState *state_;
};

// True on the interpreter's main thread (where Python signal handlers run). Needs the GIL.
bool is_main_thread();

// Runs pending Python signal handlers; throws nanobind::python_error with their exception. Needs the GIL.
void check_signals();

} // namespace morvane_protocol::glue

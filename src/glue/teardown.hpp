// What a destructor checks before it touches the interpreter.
//
// A thread that the interpreter's finalisation unwinds runs its destructors without the GIL: nothing may
// touch Python any more, not even a reference count. Such a destructor lets go of what it holds without
// releasing it and returns:
//
//     ~Holder() {
//         if (glue::unwound_without_gil(lock_, owner_))
//             return;
//         ...  // the ordinary clean-up, with the GIL
//     }
#pragma once

#include <Python.h>

namespace morvane_protocol::glue {

// Whether the calling thread does not hold the GIL (it is being unwound by the interpreter's
// finalisation). When so, each of `holders` (an nanobind::object, a std::unique_ptr, ...) is let go through
// its release(), so that its own destructor touches nothing.
template <typename... Holders> bool unwound_without_gil(Holders &...holders) {
    if (PyGILState_Check())
        return false;
    ((void)holders.release(), ...);
    return true;
}

} // namespace morvane_protocol::glue

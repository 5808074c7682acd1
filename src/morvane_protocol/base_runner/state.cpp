// The runner's native state.
#include "morvane_protocol/base_runner/state.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner {

StateRef state_of(nb::handle runner) {
    StateRef ref;
    // The generic lookup skips any custom attribute hook of the runner's class, so only a real
    // `_lifecycle_state` attribute is found.
    PyObject *obj = PyObject_GenericGetAttr(runner.ptr(), nb::str(kStateAttr).ptr());
    if (!obj) {
        // The lookup error is cleared so the caller gets a null ref with no Python error pending.
        PyErr_Clear();
        return ref;
    }
    ref.holder = nb::steal(obj);
    if (nb::isinstance<RunnerState>(ref.holder))
        ref.state = nb::inst_ptr<RunnerState>(ref.holder);
    return ref;
}

} // namespace morvane_protocol::base_runner

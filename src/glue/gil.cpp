#include "glue/gil.hpp"
#include "glue/module_registry.hpp"

#include <pthread.h>

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

// Whether this thread is the main one, once asked (-1: not yet). A thread never changes; a forked child's
// only thread (the one that forked) asks again.
thread_local int t_is_main = -1;

void forget_in_child() {
    t_is_main = -1;
}

} // namespace

bool is_main_thread() {
    if (t_is_main < 0) {
        static bool at_fork = (::pthread_atfork(nullptr, nullptr, forget_in_child), true);
        (void)at_fork;
        nb::object threading = glue::import("threading");
        t_is_main = threading.attr("current_thread")().is(threading.attr("main_thread")()) ? 1 : 0;
    }
    return t_is_main == 1;
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

} // namespace morvane_protocol::glue

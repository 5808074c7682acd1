#include "glue/gil.hpp"

namespace glue {

bool is_main_thread() {
    nb::object threading = nb::module_::import_("threading");
    return threading.attr("current_thread")().is(threading.attr("main_thread")());
}

void check_signals() {
    if (PyErr_CheckSignals() != 0)
        throw nb::python_error();
}

} // namespace glue

// What the model methods give, checked where it leaves the model (so that a wrong value fails with a text that
// names the method, rather than somewhere inside the handling of outputs): a RunnerItemOutput, or an iterable of
// them from a streaming method, closed before its end when the item is over.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

std::string type_name_of(nb::handle value) {
    PyTypeObject *type = Py_TYPE(value.ptr());
    nb::object name = glue::steal_or_raise(PyType_GetQualName(type));
    std::string text = nb::cast<std::string>(name);
    nb::object module = nb::getattr(nb::handle(reinterpret_cast<PyObject *>(type)), "__module__", nb::none());
    if (nb::isinstance<nb::str>(module)) {
        std::string m = nb::cast<std::string>(module);
        if (m != "builtins")
            text = m + "." + text;
    }
    return text;
}

// Raises TypeError unless `value` is a RunnerItemOutput; `how` is "returned" or "yielded".
void check_model_output(Loop &loop, nb::handle value, const char *method, const char *how) {
    if (PyObject_TypeCheck(value.ptr(), reinterpret_cast<PyTypeObject *>(loop.output_cls.ptr())))
        return;
    glue::raise(PyExc_TypeError,
                std::string(method) + " " + how + " " + type_name_of(value) + ", expected a RunnerItemOutput");
}

// An iterator over what a streaming model method returned; TypeError when that is not iterable, or is a text,
// bytes or a mapping (iterable, but of characters or keys, never of outputs).
nb::object model_output_stream(nb::handle outputs, const char *method) {
    PyObject *o = outputs.ptr();
    if ((!Py_TYPE(o)->tp_iter && !PySequence_Check(o)) || PyUnicode_Check(o) || PyBytes_Check(o) ||
        PyByteArray_Check(o) || PyDict_Check(o))
        glue::raise(PyExc_TypeError, std::string(method) + " returned " + type_name_of(outputs) +
                                         ", expected an iterable of RunnerItemOutput");
    nb::object it = glue::steal_or_raise(PyObject_GetIter(o));
    return it;
}

void close_model_outputs(Loop &loop, nb::handle outputs, const char *method, nb::handle item_id) {
    try {
        close_iterable(outputs);
    } catch (nb::python_error &e) {
        if (!e.matches(PyExc_Exception))
            throw;
        glue::log_with_exception(loop.logger, "warning", e, "Closing the outputs of %s for item %s failed", method,
                                 item_id);
    }
}

} // namespace morvane_protocol::base_runner::polling

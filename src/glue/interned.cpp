/*
 * Interns a name's text at its first use and looks attributes up by that interned str; a failed C
 * API call is thrown as python_error.
 */
#include "glue/interned.hpp"

namespace nb = nanobind;

namespace morvane_protocol::glue {

void InternedName::intern() const {
    // A null result means the interpreter has set an error, which python_error then captures.
    nb::object name = nb::steal(PyUnicode_InternFromString(text_));
    if (!name.is_valid())
        throw nb::python_error();
    ref_.set(name);
}

nb::object get_attr(nb::handle obj, const InternedName &name) {
    PyObject *value = PyObject_GetAttr(obj.ptr(), name.ptr());
    if (!value)
        throw nb::python_error();
    return nb::steal(value);
}

} // namespace morvane_protocol::glue

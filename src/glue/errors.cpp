#include "glue/errors.hpp"

#include <exception>
#include <new>
#include <stdexcept>
#include <typeinfo>

namespace nb = nanobind;

namespace morvane_protocol::glue {

void raise(nb::handle type, const std::string &text) {
    PyErr_SetString(type.ptr(), text.c_str());
    throw nb::python_error();
}

void raise(nb::handle type, nb::handle text) {
    PyErr_SetObject(type.ptr(), nb::str(text).ptr());
    throw nb::python_error();
}

void raise(nb::handle type) {
    PyErr_SetNone(type.ptr());
    throw nb::python_error();
}

void raise_from(nb::handle type, const std::string &text, nb::handle cause) {
    nb::object exc = nb::borrow(type)(nb::str(text.c_str(), text.size()));
    PyException_SetCause(exc.ptr(), nb::borrow(cause).release().ptr());
    PyErr_SetObject(type.ptr(), exc.ptr());
    throw nb::python_error();
}

void raise_object(nb::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject *>(Py_TYPE(exc.ptr())), exc.ptr());
    throw nb::python_error();
}

void raise_errno(int error, const char *filename) {
    errno = error;
    if (filename)
        PyErr_SetFromErrnoWithFilename(PyExc_OSError, filename);
    else
        PyErr_SetFromErrno(PyExc_OSError);
    throw nb::python_error();
}

namespace {

PyObject *builtin_exception_type(nb::exception_type type) {
    switch (type) {
    case nb::exception_type::stop_iteration:
        return PyExc_StopIteration;
    case nb::exception_type::index_error:
        return PyExc_IndexError;
    case nb::exception_type::key_error:
        return PyExc_KeyError;
    case nb::exception_type::value_error:
        return PyExc_ValueError;
    case nb::exception_type::type_error:
        return PyExc_TypeError;
    case nb::exception_type::buffer_error:
        return PyExc_BufferError;
    case nb::exception_type::import_error:
        return PyExc_ImportError;
    case nb::exception_type::attribute_error:
        return PyExc_AttributeError;
    default:
        return PyExc_RuntimeError;
    }
}

// The text of a C++ error for its interpreter exception. Some standard errors carry only their class's
// name ("std::bad_cast", "bad_function_call"): a user could not read that, so such a text is replaced by
// `instead`, which says what went wrong.
const char *readable(const std::exception &e, const char *instead) {
    const char *text = e.what();
    if (!text || !*text)
        return instead;
    for (const char *c = text; *c; ++c)
        if (*c == ' ')
            return text;
    return instead; // one word, no sentence: a C++ name
}

constexpr const char *kInternal = "internal error in the native code of morvane_protocol";

} // namespace

void set_error_from_current_exception() {
    // A thread's forced unwinding is no C++ exception: it carries no object, so binding it to a catch clause's
    // reference binds a null pointer. It goes on untouched.
    if (forced_unwinding())
        throw;
    try {
        throw;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const nb::builtin_exception &e) {
        PyErr_SetString(builtin_exception_type(e.type()), e.what());
    } catch (const std::bad_alloc &) {
        PyErr_SetString(PyExc_MemoryError, "out of memory");
    } catch (const std::out_of_range &e) {
        PyErr_SetString(PyExc_IndexError, readable(e, "index out of range"));
    } catch (const std::overflow_error &e) {
        PyErr_SetString(PyExc_OverflowError, readable(e, "value too large"));
    } catch (const std::invalid_argument &e) {
        PyErr_SetString(PyExc_ValueError, readable(e, "invalid value"));
    } catch (const std::domain_error &e) {
        PyErr_SetString(PyExc_ValueError, readable(e, "invalid value"));
    } catch (const std::length_error &e) {
        PyErr_SetString(PyExc_ValueError, readable(e, "value too long"));
    } catch (const std::range_error &e) {
        PyErr_SetString(PyExc_ValueError, readable(e, "value out of range"));
    } catch (const std::bad_cast &) {
        // nanobind's cast error: an interpreter value could not be converted to the C++ type needed.
        PyErr_SetString(PyExc_TypeError, "a value of the wrong type was given: it could not be converted to the "
                                         "type needed here");
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_RuntimeError, readable(e, kInternal));
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
    }
}

namespace {

void translate_for_bindings(const std::exception_ptr &error, void *) {
    // The binding layer's dispatcher caught something that is no C++ exception: the interpreter ending this
    // thread by unwinding it (it re-took the GIL once finalization had begun, inside a bound function that a
    // thread of its own called: a daemon thread in stop()). The dispatcher can neither translate nor pass that
    // on, so the thread parks here until the process ends, as it would have in the glue's own waits.
    if (!error)
        park_forever();
    try {
        std::rethrow_exception(error);
    } catch (...) {
        set_error_from_current_exception();
    }
}

} // namespace

void install_translator() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    nb::register_exception_translator(translate_for_bindings);
}

nb::python_error python_error_from_current_exception() {
    set_error_from_current_exception();
    return nb::python_error();
}

} // namespace morvane_protocol::glue

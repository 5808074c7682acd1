// References that live until the process ends: the handle of each module of the package, and every
// interpreter object that C++ keeps in a global (a class made at load, an imported base class).
//
// A static nanobind::object would be released by a static destructor, after the interpreter has gone; a
// raw PyObject* global leaves every file to decide what a repeated load does with the old value.
// ProcessRef is constant-initialised, has no destructor, and does the same thing everywhere: set()
// takes the new value first and then releases the earlier one, so a module body that runs again
// (a retried or repeated import) simply makes the new objects current.
//
//     glue::ProcessRef g_module;               // at namespace scope
//     void body(nanobind::module_ &m) { g_module.set(m); ... }
//     double timeout() { return nanobind::cast<double>(g_module.attr("TIMEOUT")); }  // read at use time
#pragma once

#include "glue/glue.hpp"

namespace morvane_protocol::glue {

class ProcessRef {
public:
    constexpr ProcessRef() = default;
    ProcessRef(const ProcessRef &) = delete;
    ProcessRef &operator=(const ProcessRef &) = delete;

    // Holds `value` from now on (needs the GIL); the earlier value, if any, is released afterwards.
    void set(nanobind::handle value) {
        PyObject *old = ptr_;
        ptr_ = Py_XNewRef(value.ptr());
        Py_XDECREF(old);
    }

    // Whether a value is held (the module has been loaded).
    explicit operator bool() const { return ptr_ != nullptr; }

    // The held object, borrowed. Raises RuntimeError when nothing is held yet.
    nanobind::handle get() const {
        if (!ptr_)
            raise_unset();
        return ptr_;
    }

    // get().attr(name): a module's names are read at use time, so that what tests patch there counts.
    auto attr(const char *name) const { return get().attr(name); }

private:
    [[noreturn]] static void raise_unset();

    PyObject *ptr_ = nullptr;
};

} // namespace morvane_protocol::glue

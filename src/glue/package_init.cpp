// The extension's init, written by hand around nanobind's public `register_module`.
//
// The module is made by multi-phase initialisation from a module definition of our own; its exec step
// hands the new module to nanobind (`nb::register_module`) and then runs the package body. Unlike
// nanobind's module macro, which turns any error of the module body into ImportError and leaves
// whatever the body registered in sys.modules, a failed load raises the body's own exception and
// removes every module of the package first.
#include "glue/package_init.hpp"

#include "glue/errors.hpp"
#include "glue/exit.hpp"

namespace nb = nanobind;

namespace morvane_protocol::glue {

namespace {

ModuleBody g_body = nullptr;

int exec_package(PyObject *module) {
    if (!nb::register_module(module))
        return -1;
    try {
        install_translator();
        nb::module_ m = nb::borrow<nb::module_>(module);
        // A package: children are found by the package's own finder.
        m.attr("__path__") = nb::list();
        nb::object spec = m.attr("__spec__");
        if (!spec.is_none())
            spec.attr("submodule_search_locations") = nb::list();
        install_finder();
        install_exit_hook();
        g_body(m);
        return 0;
    } catch (...) {
        set_error_from_current_exception();
    }
    // Keep the original exception while the half-loaded modules are removed.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        purge_package_modules();
        uninstall_finder();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("morvane_protocol load clean-up");
    }
    PyErr_Restore(type, value, traceback);
    return -1;
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, (void *)exec_package},
#if PY_VERSION_HEX >= 0x030C0000
    // The package keeps process-wide state (signal handlers, exit hooks, module references).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    nullptr, // m_name, set by package_init
    nullptr, // m_doc
    0,       // m_size
    nullptr, // m_methods
    g_slots,
    nullptr,
    nullptr,
    nullptr,
};

} // namespace

PyObject *package_init(const char *name, ModuleBody body) {
    g_body = body;
    g_module_def.m_name = name;
    return PyModuleDef_Init(&g_module_def);
}

} // namespace morvane_protocol::glue

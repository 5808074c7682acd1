// The extension's init, written by hand.
//
// It mirrors the expansion of nanobind's NB_MODULE macro (include/nanobind/nb_defs.h, NB_MODULE_IMPL2)
// of nanobind 3.1.0, the exact version pinned in pyproject.toml and scripts/setup.sh, and uses the
// same internal names (nb::detail::init_singletons, nb_backend_init, nb_module_init, module_new,
// NB_DOMAIN_STR, NB_ABI_MINOR_TAG). It differs from the macro in one way: the macro turns any error
// of the module body into ImportError and leaves whatever the body registered in sys.modules; this
// init raises the body's own exception and removes every module of the package first.
//
// These are nanobind internals: check this file against the macro whenever the pinned version moves.
#include "glue/package_init.hpp"

#include "glue/errors.hpp"
#include "glue/exit.hpp"

namespace glue {

namespace {

ModuleBody g_body = nullptr;
// The module definition made by nanobind; like the macro's, it is made once and kept for the process.
PyObject *g_module_def = nullptr;

// The macro's nanobind_<name>_exec.
int exec_package(PyObject *module) {
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
    if (!nb::detail::internals)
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

} // namespace

// The macro's PyInit_<name>.
PyObject *package_init(const char *name, ModuleBody body) {
    g_body = body;
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init(name))
        return nullptr;
    if (!g_module_def)
        g_module_def = NB_CALL(module_new)(name, nullptr, (void *)exec_package, NB_ABI_MINOR_TAG);
    return g_module_def;
}

} // namespace glue

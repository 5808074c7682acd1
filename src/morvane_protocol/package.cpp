// The extension module is the package `morvane_protocol` itself. Its init is written by hand so that
// a failed load raises the original exception (a malformed environment value raises its ValueError,
// a failed timing check its AssertionError) and leaves no module of the package in sys.modules.
#include "glue/glue.hpp"

namespace {

void package_body(nb::module_ &m) {
    // Loads the runner module, which loads everything else in order; the package exposes exactly
    // these four of its names.
    static const char *const names[] = {"BaseRunner", "get_item_id", "register_item_abort_callback",
                                        "shutdown_abort_executor"};
    nb::list all;
    for (const char *name : names) {
        m.attr(name) = glue::from_import("morvane_protocol.base_runner", name);
        all.append(nb::str(name));
    }
    m.attr("__all__") = all;
}

glue::ModuleRegistrar reg_package("morvane_protocol", true, &package_body);
glue::ModuleRegistrar reg_utils("morvane_protocol.utils", true, [](nb::module_ &) {});
glue::ModuleRegistrar reg_aat_pkg("morvane_protocol.utils.auto_annotation_task", true, [](nb::module_ &) {});

int exec_package(PyObject *module) {
    nb::detail::internals = NB_CALL(nb_module_init)(NB_DOMAIN_STR, module);
    if (!nb::detail::internals)
        return -1;
    try {
        nb::module_ m = nb::borrow<nb::module_>(module);
        // A package: children are found by the package's own finder.
        m.attr("__path__") = nb::list();
        nb::object spec = m.attr("__spec__");
        if (!spec.is_none())
            spec.attr("submodule_search_locations") = nb::list();
        glue::install_finder();
        glue::install_exit_hook();
        package_body(m);
        return 0;
    } catch (nb::python_error &e) {
        e.restore();
    } catch (const std::exception &e) {
        PyErr_SetString(PyExc_ImportError, e.what());
    }
    // Keep the original exception while the half-loaded modules are removed.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    try {
        glue::purge_package_modules();
        glue::uninstall_finder();
    } catch (nb::python_error &e) {
        e.discard_as_unraisable("morvane_protocol load clean-up");
    }
    PyErr_Restore(type, value, traceback);
    return -1;
}

PyObject *g_module_def = nullptr;

} // namespace

extern "C" NB_EXPORT PyObject *PyInit_morvane_protocol(void) {
    nb::detail::init_singletons();
    if (!nb::detail::nb_backend_init("morvane_protocol"))
        return nullptr;
    if (!g_module_def)
        g_module_def = NB_CALL(module_new)("morvane_protocol", nullptr, (void *)exec_package, NB_ABI_MINOR_TAG);
    return g_module_def;
}

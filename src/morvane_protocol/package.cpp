// The extension module is the package `morvane_protocol` itself; its init (glue/package_init.cpp)
// runs package_body. Every other module of the package registers its own body and loads on import.
#include "glue/glue.hpp"
#include "glue/package_init.hpp"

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

} // namespace

extern "C" NB_EXPORT PyObject *PyInit_morvane_protocol(void) {
    return glue::package_init("morvane_protocol", &package_body);
}

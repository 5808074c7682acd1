// The extension module is the package `morvane_protocol` itself; its init (glue/package_init.cpp)
// runs package_body. Every other module of the package registers its own body and loads on import.
#include "glue/glue.hpp"
#include "glue/package_init.hpp"
#include "glue/signatures.hpp"

namespace nb = nanobind;

// The distribution's version, given by the build (CMakeLists.txt) from pyproject.toml.
#ifndef MORVANE_PROTOCOL_VERSION
#define MORVANE_PROTOCOL_VERSION "0+unknown"
#endif

namespace morvane_protocol {
namespace {

void package_body(nb::module_ &m) {
    m.attr("__doc__") =
        "Turns a machine-learning model into a runner of the platform's model-serving API.\n\n"
        "Subclass BaseRunner, implement its four model methods (runner_item_predict, runner_item_generate, "
        "runner_item_stream, get_runner_item_output_for_status), construct it with the runner's ids and "
        "credentials and call start(). get_item_id, register_item_abort_callback and shutdown_abort_executor "
        "serve the cancellation of work items. Hosting code finds the health probes in "
        "morvane_protocol.utils.health and the gRPC server wrapper in morvane_protocol.utils.grpc_server.";
    m.attr("__version__") = MORVANE_PROTOCOL_VERSION;
    glue::install_signatures();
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
    nb::dict declared;
    declared["__all__"] = "list[str]";
    m.attr("__annotations__") = declared;
}

glue::ModuleRegistrar reg_utils("morvane_protocol.utils", true, [](nb::module_ &) {});
glue::ModuleRegistrar reg_aat_pkg("morvane_protocol.utils.auto_annotation_task", true, [](nb::module_ &) {});

} // namespace
} // namespace morvane_protocol

extern "C" NB_EXPORT PyObject *PyInit_morvane_protocol(void) {
    return morvane_protocol::glue::package_init("morvane_protocol", &morvane_protocol::package_body);
}

// The health-probe HTTP server: liveness, readiness and startup endpoints.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    // Least stand-in until the health-probe server is in place: the handler class with its
    // process-wide flags, and a server that never runs.
    glue::PyClass(m, "HealthProbeRequestHandler", {glue::from_import("http.server", "BaseHTTPRequestHandler")})
        .attr("is_alive", nb::bool_(false))
        .attr("is_ready", nb::bool_(false))
        .attr("is_startup", nb::bool_(false))
        .finish();
    m.def("is_server_running", [] { return false; });
}

glue::ModuleRegistrar reg("morvane_protocol.utils.health", false, &body);

} // namespace

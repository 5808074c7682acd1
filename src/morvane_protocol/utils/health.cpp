// The health-probe HTTP server: liveness, readiness and startup endpoints.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.health", false, &body);

} // namespace

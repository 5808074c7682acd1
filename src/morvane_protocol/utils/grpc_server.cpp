// A gRPC server with the runner's message-size, keep-alive, compression and TLS settings.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.grpc_server", false, &body);

} // namespace

// The interface to the platform's runner API: the runner, its lifecycle and its work polling.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    glue::import("grpc");
    glue::import("morvane.client.base");
    glue::import("morvane.utils.logging");
    glue::import("morvane_grpc.grpc.api.resources_pb2");
    glue::import("morvane_grpc.grpc.api.service_pb2");
    glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    glue::import("morvane_grpc.grpc.api.status.status_pb2");
    glue::import("morvane_protocol.auto_annotation_task");
    glue::import("morvane_protocol.utils.buffered_stream");
    glue::import("morvane_protocol.utils.constants");
    glue::import("morvane_protocol.utils.health");
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.base_runner", false, &body);

} // namespace

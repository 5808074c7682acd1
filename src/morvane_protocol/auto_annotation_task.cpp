// One running auto-annotation task.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    glue::import("morvane.client.input");
    glue::import("morvane_grpc.grpc.api.resources_pb2");
    glue::import("morvane_grpc.grpc.api.service_pb2");
    glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    glue::import("morvane_protocol.utils.auto_annotation_task.concept_filter");
    glue::import("morvane_protocol.utils.auto_annotation_task.frame_drop_chance");
    glue::import("morvane_protocol.utils.auto_annotation_task.logger");
    glue::import("morvane_protocol.utils.auto_annotation_task.metrics");
    glue::import("morvane_protocol.utils.batcher");
    glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque");
    glue::import("morvane_protocol.utils.watchdog");
    glue::import("morvane_protocol.utils.ffmpeg");
    glue::import("morvane_protocol.utils.video_metadata");
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.auto_annotation_task", false, &body);

} // namespace

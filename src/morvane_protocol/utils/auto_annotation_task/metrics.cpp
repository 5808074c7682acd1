// The body of the module morvane_protocol.utils.auto_annotation_task.metrics: its settings and the
// bindings of the task metrics record, its collector and uploader (metrics.hpp lists their files).
#include "morvane_protocol/utils/auto_annotation_task/metrics.hpp"
#include "glue/modules.hpp"

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::metrics {

// The module object of the latest load: settings and the live-uploader registry are read from it at
// use time.
glue::ProcessRef g_module;

namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.metrics";

void body(nb::module_ &m) {
    g_module.set(m);

    nb::list attrs;
    for (const char *name :
         {"frames_processed", "frames_dropped", "frames_skipped", "annotations_uploaded", "annotations_failed",
          "annotations_dropped", "avg_upload_latency_str", "max_upload_latency_str", "last_upload_latency_str",
          "avg_stream_delay_str", "max_stream_delay_str", "last_stream_delay_str", "upload_in_progress_size",
          "upload_queue_size", "current_frame_drop_chance_str"})
        attrs.append(nb::str(name));
    m.attr("METRICS_DESIRED_ATTRS") = attrs;
    // The declared type of the module's list, for type checkers.
    nb::dict module_attributes;
    module_attributes["METRICS_DESIRED_ATTRS"] = "list[str]";
    m.attr("__annotations__") = module_attributes;
    // Deadline of one PostRunnerReplicaTaskMetrics call, in seconds.
    m.attr("_UPLOAD_CALL_TIMEOUT_SECONDS") = 5.0;

    bind_record(m);
    bind_collector(m);
    bind_uploader(m);
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

} // namespace morvane_protocol::utils::auto_annotation_task::metrics

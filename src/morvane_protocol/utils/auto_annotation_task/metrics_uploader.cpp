// MetricsUploader: sends the collector's snapshot to the API at a fixed interval, from a daemon thread.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/utils/auto_annotation_task/metrics.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <optional>
#include <string>

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::metrics {

namespace {

// The shortest deadline worth a call.
constexpr double kShortestCall = 0.05;

// The upload interval in seconds: a duration, or a plain number of seconds.
double interval_seconds(nb::handle interval) {
    if (auto_annotation_task::is_timedelta(interval))
        return auto_annotation_task::duration_seconds(interval);
    return nb::cast<double>(nb::float_(interval));
}

void uploader_init(nb::handle self, nb::handle metrics_collector, nb::handle client, nb::handle input_id,
                   nb::handle task_id, nb::handle model_version_id, nb::handle upload_interval,
                   nb::handle logger) {
    self.attr("_mc") = metrics_collector;
    self.attr("_client") = client;
    self.attr("_input_id") = input_id;
    self.attr("_task_id") = task_id;
    self.attr("_model_version_id") = model_version_id;
    self.attr("_upload_interval") = upload_interval;
    self.attr("_logger") = logger;
    self.attr("_stop_event") = glue::import("threading").attr("Event")();
    self.attr("_thread") = nb::none();
    // When set (a monotonic time in seconds), no upload call outlives it: the owner's stop has a bound.
    self.attr("_last_call_deadline") = nb::none();
}

void stop_uploader(nb::handle self) {
    self.attr("stop")(nb::arg("wait") = false);
}

// At exit, every upload thread makes its final upload: the uploaders together get two call deadlines
// and a second for it.
double exit_budget() {
    return 2.0 * nb::cast<double>(nb::float_(g_module.attr("_UPLOAD_CALL_TIMEOUT_SECONDS"))) + 1.0;
}

constexpr glue::Component kUploader{&stop_uploader, &exit_budget};

void uploader_start(nb::handle self) {
    nb::object thread = self.attr("_thread");
    if (!thread.is_none() && glue::truthy(thread.attr("is_alive")()))
        return;
    // Once the interpreter is shutting down no new upload thread starts: it would outlive the exit hook
    // that ends the others.
    if (glue::components_stopping())
        return;
    self.attr("_stop_event").attr("clear")();
    thread = glue::make_thread(self.attr("_upload_loop"), nullptr, true);
    self.attr("_thread") = thread;
    glue::list_component(self, thread, kUploader);
    thread.attr("start")();
}

void uploader_stop(nb::handle self, nb::handle wait, nb::handle timeout) {
    self.attr("_stop_event").attr("set")();
    if (!glue::truthy(wait))
        return;
    nb::object thread = self.attr("_thread");
    if (thread.is_none() || !glue::truthy(thread.attr("is_alive")()))
        return;
    // The upload thread itself (a log handler that stops the task, say) cannot wait for its own end.
    if (thread.is(glue::import("threading").attr("current_thread")()))
        return;
    glue::join(thread,
               timeout.is_none() ? std::nullopt : std::optional<double>(nb::cast<double>(nb::float_(timeout))));
}

// The debug line of one upload: "task metrics: " and name=value for each of METRICS_DESIRED_ATTRS whose
// text is not "N/A" (a text property shown without its "_str").
void log_summary(nb::handle snapshot, nb::handle logger, nb::handle end_frame_time) {
    nb::list parts;
    nb::str absent("N/A");
    for (nb::handle name : g_module.attr("METRICS_DESIRED_ATTRS")) {
        nb::str text = nb::str(nb::getattr(snapshot, name));
        if (text.equal(absent))
            continue;
        nb::object shown = name.attr("removesuffix")("_str");
        parts.append(nb::str("{}={}").format(shown, text));
    }
    nb::str summary = nb::str("task metrics: {}").format(nb::str(", ").attr("join")(parts));
    logger.attr("debug")(summary, nb::arg("frame_time") = end_frame_time);
}

// The RunnerReplicaTaskMetrics message of a snapshot; a field whose value is None stays unset.
nb::object metrics_message(nb::handle self, nb::handle snapshot) {
    nb::dict fields;
    auto put = [&](const char *name, nb::object value) {
        if (!value.is_none())
            fields[name] = value;
    };
    auto get = [&](const char *name) {
        return snapshot.attr(name);
    };
    put("task_id", self.attr("_task_id"));
    put("start_time", get("start_time_proto"));
    put("end_time", get("end_time_proto"));
    put("start_frame_time", get("start_frame_time_proto"));
    put("end_frame_time", get("end_frame_time_proto"));
    put("frames_processed", get("frames_processed"));
    put("frames_dropped", get("frames_dropped"));
    put("frames_skipped", get("frames_skipped"));
    put("annotations_uploaded", get("annotations_uploaded"));
    // Annotations of dropped batches never reached the API either.
    put("annotations_failed", get("annotations_failed") + get("annotations_dropped"));
    for (const TimingSpec &t : kTimings)
        put(t.name, get(t.proto_name));
    put("upload_queue_size", get("upload_queue_size"));
    put("current_frame_drop_chance", get("current_frame_drop_chance"));

    nb::object resources = glue::import("morvane_grpc.grpc.api.resources_pb2");
    nb::object message = glue::steal_or_raise(
        PyObject_Call(resources.attr("RunnerReplicaTaskMetrics").ptr(), nb::tuple().ptr(), fields.ptr()));
    return message;
}

// Posts one metrics message; returns the API's response.
nb::object post_metrics(nb::handle self, nb::handle message) {
    nb::object service = glue::import("morvane_grpc.grpc.api.service_pb2");
    nb::list metrics;
    metrics.append(message);
    nb::object client = self.attr("_client");
    nb::object request = service.attr("PostRunnerReplicaTaskMetricsRequest")(
        nb::arg("user_app_id") = client.attr("user_app_id"), nb::arg("runner_replica_task_metrics") = metrics);

    // The call has a deadline: an API that never answers must not hold the upload thread (and a stop
    // that waits for it) for ever. A stop's own limit shortens it.
    double timeout = nb::cast<double>(nb::float_(g_module.attr("_UPLOAD_CALL_TIMEOUT_SECONDS")));
    nb::object last_call_deadline = self.attr("_last_call_deadline");
    if (!last_call_deadline.is_none()) {
        const double left = nb::cast<double>(last_call_deadline) - glue::monotonic_seconds();
        if (left < kShortestCall)
            glue::raise(PyExc_TimeoutError, "no time left for the last upload within the stop's limit");
        timeout = std::min(timeout, left);
    }
    return client.attr("STUB").attr("PostRunnerReplicaTaskMetrics")(request, nb::arg("timeout") = timeout);
}

// A response whose status is not SUCCESS is logged as a warning, with the status as text.
void warn_unless_success(nb::handle response, nb::handle logger, nb::handle end_frame_time) {
    nb::object status = response.attr("status");
    nb::object success = glue::from_import("morvane_grpc.grpc.api.status.status_code_pb2", "SUCCESS");
    if (!status.attr("code").equal(success)) {
        nb::object text = glue::from_import("google.protobuf.text_format", "MessageToString")(status);
        logger.attr("warning")(nb::str("Failed to upload task metrics: {}").format(text),
                               nb::arg("frame_time") = end_frame_time);
    }
}

// One upload: the interval's snapshot is taken from the collector, logged and posted.
void upload_metrics(nb::handle self) {
    nb::object snapshot = self.attr("_mc").attr("pop")();
    nb::object logger = self.attr("_logger");
    nb::object end_frame_time = snapshot.attr("end_frame_time");
    log_summary(snapshot, logger, end_frame_time);
    nb::object message = metrics_message(self, snapshot);
    nb::object response = post_metrics(self, message);
    warn_unless_success(response, logger, end_frame_time);
}

// One upload attempt; its failure is logged and the loop goes on.
void upload_attempt(nb::handle self) {
    glue::carry_on(
        [&] { self.attr("_upload_metrics")(); },
        [&](nb::python_error &) { self.attr("_logger").attr("exception")("Failed to upload task metrics"); });
}

void upload_loop(nb::handle self) {
    for (;;) {
        double interval = interval_seconds(self.attr("_upload_interval"));
        bool stop = glue::truthy(self.attr("_stop_event").attr("wait")(interval));
        upload_attempt(self);
        if (stop)
            return;
    }
}

} // namespace

void bind_uploader(nb::module_ &m) {
    // The client is the task's Inputs object of the platform's client library: its STUB and user_app_id
    // serve the upload. A stop's `timeout` of None waits for the last upload without a limit.
    glue::PyClass(m, "MetricsUploader", {}, "Uploads a task's metrics to the API at a fixed interval.")
        .def("__init__", &uploader_init, nb::arg("metrics_collector"), nb::arg("client"), nb::arg("input_id"),
             nb::arg("task_id"), nb::arg("model_version_id"), nb::arg("upload_interval"), nb::arg("logger"),
             nb::sig("def __init__(self, metrics_collector: "
                     "morvane_protocol.utils.auto_annotation_task.metrics.MetricsCollector, "
                     "client: morvane.client.input.Inputs, input_id: str, task_id: str, model_version_id: str, "
                     "upload_interval: datetime.timedelta, "
                     "logger: morvane_protocol.utils.auto_annotation_task.logger.Logger) -> None"))
        .def("start", &uploader_start, nb::sig("def start(self) -> None"), "Starts the upload thread.")
        .def("stop", &uploader_stop, nb::arg("wait") = true, nb::arg("timeout").none() = 10.0,
             nb::sig("def stop(self, wait: bool = True, timeout: float | None = 10.0) -> None"),
             "Stops the upload thread after a last upload; waits for it (at most `timeout` seconds) when `wait`.")
        .def("_upload_loop", &upload_loop)
        .def("_upload_metrics", &upload_metrics)
        .finish();
}

} // namespace morvane_protocol::utils::auto_annotation_task::metrics

// Construction and validation of a task, the choice of its mode after probing, is_done and refresh.
#include "glue/checks.hpp"
#include "glue/interned.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/child_wait.hpp"
#include "morvane_protocol/utils/input_source.hpp"

#include <algorithm>
#include <string>
#include <string_view>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

using glue::truthy;

// The steps of construction, in the order in which the request is checked: each step checks what it
// reads and sets the task's fields it makes.

// The work item's ids, the task logger, the one video input and who runs the model.
nb::object read_item(nb::handle self, nb::str item_id, nb::handle request, nb::handle runner) {
    self.attr("item_id") = item_id;
    nb::str task_id = extract_task_id_from_runner_item_id(item_id);
    self.attr("task_id") = task_id;
    nb::object task = request.attr("task");
    if (!task_id.equal(task.attr("id")))
        raise(PyExc_ValueError, nb::str("Mismatched task ID in auto annotation request. item_id is '{}', but "
                                        "request.task.id is '{}'.")
                                    .format(item_id, task.attr("id")));
    nb::object logger = glue::import("morvane_protocol.utils.auto_annotation_task.logger")
                            .attr("Logger")(runner.attr("logger"), nb::arg("task_id") = task_id);
    self.attr("logger") = logger;
    nb::object inputs = request.attr("post_model_outputs_request").attr("inputs");
    if (nb::len(inputs) != 1)
        raise(PyExc_ValueError, "Expected exactly one input for auto-annotation task.");
    nb::object video = nb::object(inputs[0]).attr("data").attr("video");
    nb::object video_url = video.attr("url");
    if (!truthy(video_url))
        raise(PyExc_ValueError, "Input video URL is missing.");
    self.attr("video_url") = video_url;
    self.attr("video_crossorigin") = video.attr("hosted").attr("crossorigin");
    self.attr("authorization_value") = request.attr("authorization_value");
    self.attr("runner") = runner;
    return task;
}

// The concept filter (at least one concept) and its time-of-day refresher.
void make_concept_filter(nb::handle self, nb::handle task) {
    nb::object logger = self.attr("logger");
    nb::object cf_mod = glue::import("morvane_protocol.utils.auto_annotation_task.concept_filter");
    nb::object concept_filter = cf_mod.attr("ConceptFilter")(task.attr("concepts"), nb::arg("logger") = logger);
    self.attr("concept_filter") = concept_filter;
    if (truthy(concept_filter.attr("is_empty")()))
        raise(PyExc_ValueError, "At least one task concept must be provided");
    self.attr("concept_filter_refresher") = cf_mod.attr("ConceptFilterRefresher")(
        nb::arg("concept_filter") = concept_filter, nb::arg("logger") = logger,
        nb::arg("interval") = g_module.attr("TIME_OF_DAY_REFRESH_INTERVAL"));
}

// The platform client of the task's application, with the constructor's further keyword arguments.
void make_client(nb::handle self, nb::handle task, nb::handle request, nb::kwargs kwargs) {
    nb::object user_id = task.attr("user_id");
    if (!truthy(user_id))
        raise(PyExc_ValueError, "User ID is missing in auto-annotation request.");
    nb::object app_id = task.attr("app_id");
    if (!truthy(app_id))
        raise(PyExc_ValueError, "App ID is missing in auto-annotation request.");
    nb::dict client_kwargs;
    client_kwargs["user_id"] = user_id;
    client_kwargs["app_id"] = app_id;
    client_kwargs["pat"] = request.attr("authorization_value");
    for (auto [key, value] : kwargs) {
        if (client_kwargs.contains(key))
            raise(PyExc_TypeError,
                  nb::str("AutoAnnotationTask() got multiple values for keyword argument '{}'").format(key));
        client_kwargs[key] = value;
    }
    nb::object client = g_module.attr("Inputs")(**client_kwargs);
    client.attr("logger") = self.attr("logger");
    self.attr("client") = client;
}

// The input the annotations belong to, the model version that makes them and the sampling interval.
void read_input_source(nb::handle self, nb::handle task) {
    nb::object source = task.attr("input_source");
    nb::object input_type =
        glue::import("morvane_grpc.grpc.api.resources_pb2").attr("TaskInputSource").attr("INPUT");
    if (!source.attr("type").equal(input_type))
        raise(PyExc_NotImplementedError,
              nb::str("Input source type {} not supported.").format(nb::int_(source.attr("type"))));
    nb::object input_id = source.attr("id");
    if (!truthy(input_id))
        raise(PyExc_ValueError, "Input ID is missing in auto-annotation request.");
    self.attr("input_id") = input_id;
    nb::object workers = task.attr("worker").attr("workers");
    nb::object model_version_id = nb::object(workers[0]).attr("model").attr("model_version").attr("id");
    if (!truthy(model_version_id))
        raise(PyExc_ValueError, "Model version ID is missing in auto-annotation request.");
    self.attr("model_version_id") = model_version_id;
    self.attr("sample_ms") = task.attr("sample_ms");
}

// The upload pool: one worker, a bounded queue, and the task's callbacks for a full queue.
nb::object make_upload_pool(nb::handle self) {
    nb::object pool_mod = glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque");
    nb::object executor = pool_mod.attr("ThreadPoolExecutorLimitedDeque")(
        nb::arg("max_workers") = 1, nb::arg("max_queue_size") = g_module.attr("ANNOTATIONS_UPLOAD_QUEUE_SIZE"),
        nb::arg("block_callback") = weak_method(self, "_on_upload_queue_full_block"),
        nb::arg("drop_callback") = weak_method(self, "_on_upload_queue_full_drop"));
    self.attr("executor") = executor;
    return executor;
}

// The metrics collector and uploader, the frame logger and the watchdog.
void make_building_blocks(nb::handle self, nb::handle executor) {
    nb::object logger = self.attr("logger");
    nb::object metrics = glue::import("morvane_protocol.utils.auto_annotation_task.metrics");
    nb::object collector = metrics.attr("MetricsCollector")(nb::arg("upload_executor") = executor);
    self.attr("metrics_collector") = collector;
    self.attr("metrics_uploader") = metrics.attr("MetricsUploader")(
        nb::arg("metrics_collector") = collector, nb::arg("client") = self.attr("client"),
        nb::arg("input_id") = self.attr("input_id"), nb::arg("task_id") = self.attr("task_id"),
        nb::arg("model_version_id") = self.attr("model_version_id"),
        nb::arg("upload_interval") = g_module.attr("METRICS_UPLOAD_INTERVAL"), nb::arg("logger") = logger);
    self.attr("frame_drop_chance_controller") = nb::none();
    self.attr("frame_logger") = glue::import("morvane_protocol.utils.auto_annotation_task.logger")
                                    .attr("FrameLogger")(logger, nb::arg("metrics_collector") = collector);
    self.attr("watchdog") = glue::import("morvane_protocol.utils.watchdog")
                                .attr("Watchdog")(nb::arg("interval") = g_module.attr("FRAME_DELAY_STOP"),
                                                  nb::arg("function") = weak_method(self, "_watchdog_timeout"));
}

// The fields of the run: no child and no thread yet, the events clear, fixed-size until probed.
void set_run_fields(nb::handle self) {
    self.attr("ffmpeg") = nb::none();
    self.attr("thread") = nb::none();
    nb::object event = glue::import("threading").attr("Event");
    self.attr("_stop") = event();
    self.attr("_done") = event();
    self.attr("_is_livestream") = false;
    self.attr("_at_least_one_prediction_uploaded") = event();
}

// Checks the work item and builds the task's parts. The upload pool is the first part with a thread of
// its own: a construction that fails after the pool was made shuts it down again.
void init(nb::handle self, nb::str item_id, nb::handle request, nb::handle runner, nb::kwargs kwargs) {
    // The native state first: stop() may be called on any object that exists.
    self.attr("_native_state") = nb::type<TaskState>()();
    nb::object task = read_item(self, item_id, request, runner);
    make_concept_filter(self, task);
    make_client(self, task, request, kwargs);
    read_input_source(self, task);
    nb::object executor = make_upload_pool(self);
    try {
        make_building_blocks(self, executor);
        set_run_fields(self);
    } catch (nb::python_error &) {
        // A building block refused its settings: leave no pool thread behind.
        try {
            executor.attr("shutdown")(nb::arg("wait") = true, nb::arg("cancel_futures") = true);
        } catch (nb::python_error &e) {
            e.discard_as_unraisable("auto-annotation task construction clean-up");
        }
        throw;
    }
}

// Whether the probe found the source to be one body of a known size, as a file served over HTTP with its length
// is: its frames end where the body does. The size of a playlist or a session's description (HLS, DASH, RTSP, RTP,
// SDP) says nothing of the frames, which come from elsewhere for as long as the source sends them.
bool sized_body(nb::handle video_metadata) {
    if (nb::getattr(video_metadata, "_size_bytes", nb::none()).is_none())
        return false;
    std::string format;
    if (!nb::try_cast<std::string>(video_metadata.attr("format_name"), format))
        return false;
    static constexpr std::string_view kDescriptions[] = {"hls", "applehttp", "dash", "rtsp", "rtp", "sdp"};
    std::size_t from = 0;
    while (from <= format.size()) {
        std::size_t end = format.find(',', from);
        if (end == std::string::npos)
            end = format.size();
        const std::string_view name(format.data() + from, end - from);
        if (std::find(std::begin(kDescriptions), std::end(kDescriptions), name) != std::end(kDescriptions))
            return false;
        from = end + 1;
    }
    return !format.empty();
}

void setup_based_on_video_metadata(nb::handle self, nb::handle video_metadata) {
    double duration = nb::cast<double>(video_metadata.attr("duration_seconds"));
    // A live source has no length: ffprobe reports "N/A" (-1.0), or nothing, an empty or a non-positive
    // duration (0.0 stays then), as for HLS being written or MPEG-TS over HTTP. A local file is read as a
    // file whatever its container says of its length (a raw stream has none): its size is fixed. So is a body
    // whose server announced its length, when the probe found no duration at all (a file over HTTP whose damaged
    // container lost its duration); a source that the probe marked live ("N/A") stays live.
    const bool has_length = duration > 0.0;
    const bool local_file =
        utils::input_source::is_fixed_size_file(utils::child_wait::os_arg(self.attr("video_url")));
    const bool file = !has_length && (local_file || (duration == 0.0 && sized_body(video_metadata)));
    bool live = !has_length && !file;
    self.attr("_is_livestream") = live;
    nb::object logger = self.attr("logger");
    nb::object behavior =
        glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque").attr("QueueFullBehavior");
    nb::object executor = self.attr("executor");
    if (live) {
        logger.attr("info")("Livestream video detected");
        self.attr("frame_drop_chance_controller") =
            glue::import("morvane_protocol.utils.auto_annotation_task.frame_drop_chance")
                .attr("FrameDropChanceController")(nb::arg("executor") = executor,
                                                   nb::arg("update_interval") =
                                                       g_module.attr("FRAME_DROP_CHANCE_UPDATE_INTERVAL"));
        executor.attr("_queue_full_behavior") = behavior.attr("DROP");
    } else {
        if (has_length)
            logger.attr("info")(
                nb::str("Fixed-size video detected (duration={:.2f}s)").format(nb::float_(duration)));
        else if (local_file)
            logger.attr("info")("Fixed-size video detected (a local file without a duration)");
        else
            logger.attr("info")("Fixed-size video detected (a body of a known size without a duration)");
        executor.attr("_queue_full_behavior") = behavior.attr("BLOCK");
    }
}

} // namespace

namespace {

// Read for every frame.
const glue::InternedName kNativeState("_native_state");

} // namespace

TaskState &state(nb::handle self) {
    nb::object obj = glue::steal_or_raise(PyObject_GenericGetAttr(self.ptr(), kNativeState.ptr()));
    return nb::cast<TaskState &>(obj);
}

void add_construction(glue::PyClass &cls) {
    cls.def("__init__", &init, nb::arg("item_id"), nb::arg("request"), nb::arg("runner"), nb::arg("kwargs"),
            nb::sig("def __init__(self, item_id: str, request: "
                    "morvane_grpc.grpc.api.service_pb2.AutoAnnotationRequest, "
                    "runner: morvane_protocol.base_runner.BaseRunner, **kwargs: typing.Any) -> None"))
        .def("_setup_based_on_video_metadata", &setup_based_on_video_metadata, nb::arg("video_metadata"))
        .def("is_done", &task_is_done, nb::sig("def is_done(self) -> bool"),
             "Returns True if the task has completed, either successfully or due to an error.")
        .def(
            "refresh", [](nb::handle, nb::handle, nb::handle) {}, nb::arg("item_id"), nb::arg("request"),
            nb::sig("def refresh(self, item_id: str, request: "
                    "morvane_grpc.grpc.api.service_pb2.AutoAnnotationRequest) "
                    "-> None"),
            "Called when the runner receives a new auto-annotation task request for this task ID.");
}

} // namespace morvane_protocol::auto_annotation_task

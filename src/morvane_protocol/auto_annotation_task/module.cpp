// The auto-annotation task module: the task settings read at load, `_args_from_env`, the class
// `AutoAnnotationTask` (assembled from the sources under auto_annotation_task/) and the module
// functions.
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/read_setting.hpp"

#include <cstdio>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

glue::ProcessRef g_module;

void set_module(nb::handle module) {
    g_module.set(module);
}

namespace {

nb::handle kept_module(glue::ProcessRef &ref, const char *name) {
    if (!ref)
        ref.set(glue::import(name));
    return ref.get();
}

} // namespace

nb::handle service_pb2() {
    static glue::ProcessRef ref;
    return kept_module(ref, "morvane_grpc.grpc.api.service_pb2");
}

nb::handle resources_pb2() {
    static glue::ProcessRef ref;
    return kept_module(ref, "morvane_grpc.grpc.api.resources_pb2");
}

nb::handle status_pb2() {
    static glue::ProcessRef ref;
    return kept_module(ref, "morvane_grpc.grpc.api.status.status_pb2");
}

nb::handle status_code_pb2() {
    static glue::ProcessRef ref;
    return kept_module(ref, "morvane_grpc.grpc.api.status.status_code_pb2");
}

nb::object weak_method(nb::handle self, const char *name) {
    nb::object ref = glue::import("weakref").attr("ref")(self);
    std::string method = name;
    return nb::cpp_function(
        [ref, method](nb::args args, nb::kwargs kwargs) -> nb::object {
            nb::object target = ref();
            if (target.is_none())
                return nb::none();
            return target.attr(method.c_str())(*args, **kwargs);
        },
        nb::name(name));
}

nb::str extract_task_id_from_runner_item_id(nb::str item_id) {
    auto text = nb::cast<std::string>(item_id);
    static const std::string prefix = "task-";
    if (text.rfind(prefix, 0) != 0)
        raise(PyExc_ValueError, "item_id for auto annotation task must start with 'task-'.");
    std::string rest = text.substr(prefix.size());
    std::string task_id = rest.substr(0, rest.find('-'));
    if (task_id.empty())
        raise(PyExc_ValueError,
              nb::str("Invalid format for auto annotation task item id '{}'; missing task ID.").format(item_id));
    return nb::str(task_id.c_str(), task_id.size());
}

nb::str format_time_of_day(nb::handle tod) {
    long long hours = nb::cast<long long>(tod.attr("hours"));
    long long minutes = nb::cast<long long>(tod.attr("minutes"));
    long long seconds = nb::cast<long long>(tod.attr("seconds"));
    long long nanos = nb::cast<long long>(tod.attr("nanos"));
    char buf[64];
    std::string text;
    std::snprintf(buf, sizeof buf, "%lld:%02lld", hours, minutes);
    text = buf;
    if (seconds != 0 || nanos != 0) {
        std::snprintf(buf, sizeof buf, ":%02lld", seconds);
        text += buf;
    }
    if (nanos != 0) {
        std::snprintf(buf, sizeof buf, "%09lld", nanos);
        std::string frac = buf;
        while (!frac.empty() && frac.back() == '0')
            frac.pop_back();
        text += "." + frac;
    }
    return nb::str(text.c_str(), text.size());
}

} // namespace morvane_protocol::auto_annotation_task

namespace morvane_protocol {
namespace settings = utils::settings;
namespace {

// The words of an environment variable, split like a POSIX shell; `default_` itself when unset.
nb::object args_from_env(nb::str name, nb::object default_) {
    if (auto words = settings::read_words(nb::cast<std::string>(name).c_str()))
        return *words;
    return default_;
}

void body(nb::module_ &m) {
    auto_annotation_task::set_module(m);
    glue::import("datetime");
    glue::import("weakref");
    glue::import("logging");
    glue::import("threading");

    // Imports: the client's Inputs, the message modules, the building blocks, the bounded pool and
    // the video tools.
    m.attr("Inputs") = glue::from_import("morvane.client.input", "Inputs");
    m.attr("resources_pb2") = glue::import("morvane_grpc.grpc.api.resources_pb2");
    m.attr("service_pb2") = glue::import("morvane_grpc.grpc.api.service_pb2");
    m.attr("status_code_pb2") = glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    m.attr("status_pb2") = glue::import("morvane_grpc.grpc.api.status.status_pb2");
    glue::import("morvane_protocol.utils.auto_annotation_task.concept_filter");
    glue::import("morvane_protocol.utils.auto_annotation_task.frame_drop_chance");
    glue::import("morvane_protocol.utils.auto_annotation_task.logger");
    glue::import("morvane_protocol.utils.auto_annotation_task.metrics");
    glue::import("morvane_protocol.utils.batcher");
    glue::import("morvane_protocol.utils.watchdog");
    glue::import("morvane_protocol.utils.thread_pool_executor_limited_deque");
    nb::object ffmpeg = glue::import("morvane_protocol.utils.ffmpeg");
    glue::import("morvane_protocol.utils.video_metadata");
    m.attr("DEFAULT_PROTOCOL_WHITELIST") = ffmpeg.attr("DEFAULT_PROTOCOL_WHITELIST");
    m.attr("redact_args") = ffmpeg.attr("redact_args");

    // The thirteen scalar settings, in this order; a value that cannot work stops the load with an
    // error that names the variable and the value, instead of failing (or flooding) a task later.
    m.attr("ANNOTATIONS_UPLOAD_BATCH_SIZE") = settings::read(settings::kAnnotationsUploadBatchSize);
    m.attr("ANNOTATIONS_UPLOAD_BATCH_INTERVAL") = settings::read(settings::kAnnotationsUploadBatchInterval);
    m.attr("ANNOTATIONS_UPLOAD_QUEUE_SIZE") = settings::read(settings::kAnnotationsUploadQueueSize);
    nb::object whitelist = settings::read(settings::kFfmpegProtocolWhitelist);
    m.attr("FFMPEG_PROTOCOL_WHITELIST") = whitelist.is_none() ? m.attr("DEFAULT_PROTOCOL_WHITELIST") : whitelist;
    m.attr("FRAME_DELAY_SYNC_INTERVAL") = settings::read(settings::kFrameDelaySyncInterval);
    m.attr("FRAME_DELAY_SKIP") = settings::read(settings::kFrameDelaySkip);
    m.attr("FRAME_DELAY_STOP") = settings::read(settings::kFrameDelayStop);
    m.attr("FRAME_DROP_CHANCE_UPDATE_INTERVAL") = settings::read(settings::kFrameDropChanceUpdateInterval);
    m.attr("METRICS_UPLOAD_INTERVAL") = settings::read(settings::kMetricsUploadInterval);
    m.attr("TIME_OF_DAY_REFRESH_INTERVAL") = settings::read(settings::kTimeOfDayRefreshInterval);
    m.attr("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL") = settings::read(settings::kTimeOfDayInactiveWaitInterval);
    m.attr("TIME_OF_DAY_INACTIVE_MAX_WAIT") = settings::read(settings::kTimeOfDayInactiveMaxWait);
    // How long a stop of a task may take in all: the batch in hand and the queued uploads get this
    // long, then the rest is given up. Its default leaves room inside an orchestrator's 30 s grace period.
    m.attr("STOP_TIMEOUT") = settings::read(settings::kTaskStopTimeout);
    // How long the source may send nothing (no byte reaches the frames' pipe while they are waited for) before
    // the task ends as failed, saying so: a stream that ended without closing (UDP), a server that stalls.
    m.attr("SOURCE_IDLE_TIMEOUT") = settings::read(settings::kTaskSourceIdleTimeout);

    m.def("_args_from_env", &args_from_env, nb::arg("name"), nb::arg("default"),
          "Parses a list of command arguments from an environment variable.");
    m.attr("FFMPEG_GLOBAL_ARGS") = settings::read(settings::kFfmpegGlobalArgs);
    m.attr("FFMPEG_INPUT_ARGS") = settings::read(settings::kFfmpegInputArgs);
    m.attr("FFMPEG_OUTPUT_ARGS") = settings::read(settings::kFfmpegOutputArgs);

    auto_annotation_task::bind_native_types(m);
    glue::PyClass cls(m, "AutoAnnotationTask", {}, "A class representing an automatic annotation task.");
    auto_annotation_task::add_construction(cls);
    auto_annotation_task::add_lifecycle(cls);
    auto_annotation_task::add_frames(cls);
    auto_annotation_task::add_task_thread(cls);
    auto_annotation_task::add_annotations(cls);
    auto_annotation_task::add_upload(cls);
    nb::object task_class = cls.finish();
    m.attr("AutoAnnotationTask") = task_class;
    // The declared types of a task's main attributes and of the module's lists, for type checkers.
    nb::dict task_attributes;
    task_attributes["item_id"] = "str";
    task_attributes["task_id"] = "str";
    task_attributes["video_url"] = "str";
    task_attributes["runner"] = "morvane_protocol.base_runner.BaseRunner";
    task_attributes["logger"] = "morvane_protocol.utils.auto_annotation_task.logger.Logger";
    nb::setattr(task_class, "__annotations__", task_attributes);
    nb::dict module_attributes;
    for (const char *name : {"FFMPEG_GLOBAL_ARGS", "FFMPEG_INPUT_ARGS", "FFMPEG_OUTPUT_ARGS"})
        module_attributes[name] = "list[str]";
    m.attr("__annotations__") = module_attributes;

    m.def("extract_task_id_from_runner_item_id", &auto_annotation_task::extract_task_id_from_runner_item_id,
          nb::arg("item_id"), nb::sig("def extract_task_id_from_runner_item_id(item_id: str) -> str"),
          "Extracts the task ID from the given item ID.");
    m.def("_format_time_of_day", &auto_annotation_task::format_time_of_day, nb::arg("tod"));
    m.def("_get_annotations_batch_max_frame_time", &auto_annotation_task::get_annotations_batch_max_frame_time,
          nb::arg("annotations"));
}

glue::ModuleRegistrar reg("morvane_protocol.auto_annotation_task", false, &body);

} // namespace
} // namespace morvane_protocol

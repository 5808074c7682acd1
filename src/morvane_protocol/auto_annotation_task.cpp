// The auto-annotation task module: the task settings read at load, `_args_from_env`, the class
// `AutoAnnotationTask` (assembled from the sources under auto_annotation_task/) and the module
// functions.
#include "morvane_protocol/auto_annotation_task/shell_words.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"

#include <cstdio>
#include <memory>
#include <unordered_map>

namespace aat {

namespace {
glue::ProcessRef g_module;
} // namespace

void set_module(nb::handle module) { g_module.set(module); }

nb::object mattr(const char *name) { return g_module.attr(name); }

// Modules are looked up once and kept for the life of the process (their attributes are still read at
// use time); the frame loop asks for the message modules at every frame.
nb::object mod(const char *dotted) {
    static std::unordered_map<std::string, std::unique_ptr<glue::ProcessRef>> cache;
    auto &ref = cache[dotted];
    if (!ref) {
        auto fresh = std::make_unique<glue::ProcessRef>();
        fresh->set(glue::import(dotted));
        ref = std::move(fresh);
    }
    return nb::borrow(ref->get());
}

std::unique_lock<std::mutex> lock_released(std::mutex &mutex) {
    std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        glue::ReleaseGil nogil;
        lock.lock();
    }
    return lock;
}

nb::object weak_method(nb::handle self, const char *name) {
    nb::object ref = mod("weakref").attr("ref")(self);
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

} // namespace aat

namespace {

// The words of an environment variable, split like a POSIX shell; `default_` itself when unset.
nb::object args_from_env(nb::str name, nb::object default_) {
    auto value = glue::env_text(nb::cast<std::string>(name).c_str());
    if (!value)
        return default_;
    std::vector<std::string> words = glue::as_python_errors([&] { return aat::split_shell_words(*value); });
    nb::list out;
    for (const auto &w : words)
        out.append(nb::str(w.c_str(), w.size()));
    return out;
}

nb::list word_list(std::initializer_list<const char *> words) {
    nb::list out;
    for (const char *w : words)
        out.append(nb::str(w));
    return out;
}

void body(nb::module_ &m) {
    aat::set_module(m);
    nb::object builtins = glue::import("builtins");
    nb::object timedelta = glue::from_import("datetime", "timedelta");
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

    // The twelve scalar settings, in this order.
    auto integer = [&](const char *env, long fallback) { return glue::env_int(env, nb::int_(fallback)); };
    auto real_interval = [&](const char *env, double fallback) {
        auto text = glue::env_text(env);
        nb::object seconds = text ? builtins.attr("float")(nb::str(text->c_str(), text->size()))
                                  : nb::object(nb::float_(fallback));
        return timedelta(nb::arg("seconds") = seconds);
    };
    auto whole_interval = [&](const char *env, long fallback) {
        return timedelta(nb::arg("seconds") = integer(env, fallback));
    };
    m.attr("ANNOTATIONS_UPLOAD_BATCH_SIZE") = integer("MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", 128);
    m.attr("ANNOTATIONS_UPLOAD_BATCH_INTERVAL") =
        real_interval("MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", 1.0);
    m.attr("ANNOTATIONS_UPLOAD_QUEUE_SIZE") = integer("MORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", 500);
    if (auto wl = glue::env_text("MORVANE_FFMPEG_PROTOCOL_WHITELIST"))
        m.attr("FFMPEG_PROTOCOL_WHITELIST") = nb::str(wl->c_str(), wl->size());
    else
        m.attr("FFMPEG_PROTOCOL_WHITELIST") = m.attr("DEFAULT_PROTOCOL_WHITELIST");
    m.attr("FRAME_DELAY_SYNC_INTERVAL") = real_interval("MORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", 60.0);
    m.attr("FRAME_DELAY_SKIP") = whole_interval("MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", 30);
    m.attr("FRAME_DELAY_STOP") = whole_interval("MORVANE_TASK_FRAME_DELAY_STOP_SECONDS", 300);
    m.attr("FRAME_DROP_CHANCE_UPDATE_INTERVAL") =
        real_interval("MORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", 5.0);
    m.attr("METRICS_UPLOAD_INTERVAL") = real_interval("MORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", 5.0);
    m.attr("TIME_OF_DAY_REFRESH_INTERVAL") = real_interval("MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", 5.0);
    m.attr("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL") =
        real_interval("MORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", 5.0);
    m.attr("TIME_OF_DAY_INACTIVE_MAX_WAIT") =
        real_interval("MORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", 600.0);

    m.def("_args_from_env", &args_from_env, nb::arg("name"), nb::arg("default"),
          "Parses a list of command arguments from an environment variable.");
    nb::object from_env = m.attr("_args_from_env");
    m.attr("FFMPEG_GLOBAL_ARGS") = from_env("MORVANE_FFMPEG_GLOBAL_ARGS", word_list({"-loglevel", "warning"}));
    m.attr("FFMPEG_INPUT_ARGS") = from_env("MORVANE_FFMPEG_INPUT_ARGS", nb::list());
    m.attr("FFMPEG_OUTPUT_ARGS") = from_env("MORVANE_FFMPEG_OUTPUT_ARGS", word_list({"-write_index", "0"}));

    aat::bind_native_types(m);
    glue::PyClass cls(m, "AutoAnnotationTask", {}, "A class representing an automatic annotation task.");
    aat::add_construction(cls);
    aat::add_lifecycle(cls);
    aat::add_frames(cls);
    aat::add_task_thread(cls);
    aat::add_annotations(cls);
    aat::add_upload(cls);
    m.attr("AutoAnnotationTask") = cls.finish();

    m.def("extract_task_id_from_runner_item_id", &aat::extract_task_id_from_runner_item_id, nb::arg("item_id"),
          "Extracts the task ID from the given item ID.");
    m.def("_format_time_of_day", &aat::format_time_of_day, nb::arg("tod"));
    m.def("_get_annotations_batch_max_frame_time", &aat::get_annotations_batch_max_frame_time,
          nb::arg("annotations"));
}

glue::ModuleRegistrar reg("morvane_protocol.auto_annotation_task", false, &body);

} // namespace

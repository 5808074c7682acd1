// The auto-annotation task module: the task settings read at load, `_args_from_env`, the class
// `AutoAnnotationTask` (assembled from the sources under auto_annotation_task/) and the module
// functions.
#include "morvane_protocol/auto_annotation_task/shell_words.hpp"
#include "morvane_protocol/auto_annotation_task/task.hpp"

#include <cstdio>

namespace aat {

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

    // The thirteen scalar settings, in this order. Each is checked here, so that a value that cannot
    // work stops the load with an error that names the variable and the value, instead of failing
    // (or flooding) a task later. Text that is no number raises ValueError; a number too large for an
    // interval raises OverflowError; a number outside the range a setting can work with raises
    // ValueError.
    auto refuse = [&](PyObject *type, const char *env, const std::string &text, const char *need) {
        glue::raise(type, nb::str("Invalid value for {}: {!r} ({} is needed)")
                              .format(env, nb::str(text.c_str(), text.size()), need));
    };
    // An integer of the interpreter's own forms, from `low` to `high`.
    auto integer = [&](const char *env, long fallback, long long low, long long high, const char *need) {
        auto text = glue::env_text(env);
        if (!text)
            return nb::object(nb::int_(fallback));
        nb::object value;
        try {
            value = glue::env_int(env, nb::int_(fallback));
        } catch (nb::python_error &e) {
            if (!e.matches(PyExc_ValueError))
                throw;
            refuse(PyExc_ValueError, env, *text, need);
        }
        int overflow = 0;
        long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow != 0 || n < low || n > high)
            refuse(PyExc_ValueError, env, *text, need);
        return value;
    };
    // Longer intervals than this are out of range: durations are kept in 64-bit microseconds, and
    // sums of them must not overflow.
    constexpr double kMaxIntervalSeconds = 1e9;
    // A real number of seconds made an interval; `positive`: it must be above zero once rounded to
    // the microsecond (a period that would make its loop spin), else it may be zero.
    auto real_interval = [&](const char *env, double fallback, bool positive) {
        const char *need =
            positive ? "a number of seconds above 0 and at most 1e9" : "a number of seconds from 0 to 1e9";
        auto text = glue::env_text(env);
        if (!text)
            return timedelta(nb::arg("seconds") = nb::float_(fallback));
        nb::object seconds;
        nb::object interval;
        try {
            seconds = builtins.attr("float")(nb::str(text->c_str(), text->size()));
            interval = timedelta(nb::arg("seconds") = seconds);
        } catch (nb::python_error &e) {
            if (e.matches(PyExc_OverflowError))
                refuse(PyExc_OverflowError, env, *text, need);
            if (!e.matches(PyExc_ValueError))
                throw;
            refuse(PyExc_ValueError, env, *text, need);
        }
        const double total = nb::cast<double>(interval.attr("total_seconds")());
        if (total < 0 || total > kMaxIntervalSeconds || (positive && total == 0))
            refuse(PyExc_ValueError, env, *text, need);
        return interval;
    };
    constexpr long long kMaxSize = 2147483647;
    constexpr long long kMaxWholeSeconds = 1000000000;
    auto whole_interval = [&](const char *env, long fallback, long long low, const char *need) {
        return timedelta(nb::arg("seconds") = integer(env, fallback, low, kMaxWholeSeconds, need));
    };
    m.attr("ANNOTATIONS_UPLOAD_BATCH_SIZE") =
        integer("MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE", 128, 1, kMaxSize, "an integer from 1 to 2147483647");
    m.attr("ANNOTATIONS_UPLOAD_BATCH_INTERVAL") =
        real_interval("MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS", 1.0, false);
    m.attr("ANNOTATIONS_UPLOAD_QUEUE_SIZE") =
        integer("MORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", 500, 1, kMaxSize, "an integer from 1 to 2147483647");
    if (auto wl = glue::env_text("MORVANE_FFMPEG_PROTOCOL_WHITELIST"))
        m.attr("FFMPEG_PROTOCOL_WHITELIST") = nb::str(wl->c_str(), wl->size());
    else
        m.attr("FFMPEG_PROTOCOL_WHITELIST") = m.attr("DEFAULT_PROTOCOL_WHITELIST");
    m.attr("FRAME_DELAY_SYNC_INTERVAL") =
        real_interval("MORVANE_TASK_FRAME_DELAY_SYNC_INTERVAL_SECONDS", 60.0, false);
    m.attr("FRAME_DELAY_SKIP") = whole_interval("MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", 30, 0,
                                                "a whole number of seconds from 0 to 1000000000");
    m.attr("FRAME_DELAY_STOP") = whole_interval("MORVANE_TASK_FRAME_DELAY_STOP_SECONDS", 300, 1,
                                                "a whole number of seconds from 1 to 1000000000");
    m.attr("FRAME_DROP_CHANCE_UPDATE_INTERVAL") =
        real_interval("MORVANE_TASK_FRAME_DROP_CHANCE_UPDATE_INTERVAL_SECONDS", 5.0, true);
    m.attr("METRICS_UPLOAD_INTERVAL") = real_interval("MORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", 5.0, true);
    m.attr("TIME_OF_DAY_REFRESH_INTERVAL") =
        real_interval("MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS", 5.0, true);
    m.attr("TIME_OF_DAY_INACTIVE_WAIT_INTERVAL") =
        real_interval("MORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS", 5.0, true);
    m.attr("TIME_OF_DAY_INACTIVE_MAX_WAIT") =
        real_interval("MORVANE_TASK_TIME_OF_DAY_INACTIVE_MAX_WAIT_SECONDS", 600.0, false);
    // How long a stop of a task may take in all: the batch in hand and the queued uploads get this
    // long, then the rest is given up. Its default leaves room inside an orchestrator's 30 s grace period.
    m.attr("STOP_TIMEOUT") = real_interval("MORVANE_TASK_STOP_TIMEOUT_SECONDS", 20.0, true);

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

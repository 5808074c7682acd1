// The task logger and the frame logger.
//
// `Logger` is a logging.LoggerAdapter subclass: the adapter's own level operations check the level,
// call `process` and hand the prefixed message to the wrapped logger. `FrameLogger` counts the frame
// reader's drops, skips and processed frames and logs a summary per period instead of a line per frame.
#include "glue/checks.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <chrono>
#include <cstdint>

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.logger";

// How many characters of the task id the prefix shows.
constexpr Py_ssize_t kShortTaskIdLength = 6;

// Two frame-drop chances closer than this (absolute) belong to one counting period.
constexpr double kChanceAbsTolerance = 0.01;
constexpr double kChanceRelTolerance = 1e-9;

// The adapter base class.
glue::ProcessRef g_adapter;

nb::str concat(nb::handle a, nb::handle b) {
    return glue::steal_or_raise<nb::str>(PyUnicode_Concat(a.ptr(), b.ptr()));
}

// ---------------------------------------------------------------------------------------------
// Logger
// ---------------------------------------------------------------------------------------------

void logger_init(nb::handle self, nb::handle logger, nb::handle task_id) {
    nb::dict extra;
    extra["task_id"] = task_id;
    g_adapter.attr("__init__")(self, logger, extra);
}

// "[<first six characters of the task id>[ <frame time>]] <message>", and the keyword options without
// `frame_time`.
nb::tuple logger_process(nb::handle self, nb::handle msg, nb::object kwargs) {
    nb::str task_id = nb::str(self.attr("extra")["task_id"]);
    nb::object short_id = glue::steal_or_raise(PyUnicode_Substring(task_id.ptr(), 0, kShortTaskIdLength));
    nb::str prefix = concat(nb::str("["), short_id);
    nb::object frame_time = kwargs.attr("pop")("frame_time", nb::none());
    if (!frame_time.is_none())
        prefix = concat(concat(prefix, nb::str(" ")),
                        nb::str(utils::auto_annotation_task::duration_text_of(frame_time).c_str()));
    nb::str message = concat(concat(prefix, nb::str("] ")), nb::str(msg));
    return nb::make_tuple(message, kwargs);
}

// The adapter's one way to the wrapped logger, under every level operation (debug, ..., exception,
// critical): when the wrapped logger is enabled for `level`, the prefixed message goes to its operation of
// that level (debug, info, warning, error, fatal: what the platform's logger offers), with the caller's
// arguments and remaining keyword options. A level between the named ones goes to the one below it.
void logger_log(nb::handle self, nb::handle level, nb::handle msg, nb::args args, nb::kwargs kwargs) {
    nb::object wrapped = self.attr("logger");
    if (!glue::truthy(wrapped.attr("isEnabledFor")(level)))
        return;
    nb::tuple processed = nb::cast<nb::tuple>(self.attr("process")(msg, kwargs));
    const long value = nb::cast<long>(level);
    const char *operation = value >= 50   ? "fatal"
                            : value >= 40 ? "error"
                            : value >= 30 ? "warning"
                            : value >= 20 ? "info"
                                          : "debug";
    nb::object positional =
        glue::steal_or_raise(PySequence_Concat(nb::make_tuple(processed[0]).ptr(), args.ptr()));
    nb::object options = processed[1];
    glue::steal_or_raise(PyObject_Call(wrapped.attr(operation).ptr(), positional.ptr(), options.ptr()));
}

// ---------------------------------------------------------------------------------------------
// FrameLogger
// ---------------------------------------------------------------------------------------------

struct FrameLogger {
    nb::object logger;
    double log_interval_seconds;
    nb::object metrics_collector;
    std::int64_t dropped_count = 0;
    std::int64_t skipped_count = 0;
    std::int64_t processed_count = 0;
    nb::object last_frame_time;
    double last_drop_frame_chance = 0.0;
    double last_flush_time;
    // The chance passed with the latest drop, and the delay passed with the latest skip.
    double last_drop_chance = 0.0;
    nb::object last_skip_delay;

    FrameLogger(nb::object logger_, double interval, nb::object collector)
        : logger(std::move(logger_)), log_interval_seconds(interval), metrics_collector(std::move(collector)),
          last_frame_time(utils::auto_annotation_task::make_timedelta(0)),
          last_flush_time(glue::monotonic_seconds()),
          last_skip_delay(utils::auto_annotation_task::make_timedelta(0)) {}

    void warn(const std::string &message) {
        logger.attr("warning")(nb::str(message.c_str()), nb::arg("frame_time") = last_frame_time);
    }

    void flush() {
        const std::int64_t total = processed_count + dropped_count + skipped_count;
        if (dropped_count > 0) {
            warn("dropped " + std::to_string(dropped_count) + " out of " + std::to_string(total) +
                 " packets due to frame drop chance of " +
                 utils::auto_annotation_task::fixed(last_drop_chance * 100.0, 2) + "%");
            dropped_count = 0;
        }
        if (skipped_count > 0) {
            double delay = utils::auto_annotation_task::total_seconds(
                utils::auto_annotation_task::timedelta_micros(last_skip_delay, "delay"));
            warn("skipped " + std::to_string(skipped_count) + " out of " + std::to_string(total) +
                 " packets due to excessive delay of " + utils::auto_annotation_task::fixed(delay, 3) + "s");
            skipped_count = 0;
        }
        processed_count = 0;
        last_flush_time = glue::monotonic_seconds();
    }

    bool flush_if_frame_drop_chance_changed(double chance) {
        const double old = last_drop_frame_chance;
        last_drop_frame_chance = chance;
        if (utils::auto_annotation_task::is_close(old, chance, kChanceRelTolerance, kChanceAbsTolerance))
            return false;
        flush();
        return true;
    }

    bool flush_if_time_passed() {
        if (glue::monotonic_seconds() - last_flush_time >= log_interval_seconds) {
            flush();
            return true;
        }
        return false;
    }

    void drop(nb::object frame_time, double chance) {
        flush_if_frame_drop_chance_changed(chance);
        last_frame_time = frame_time;
        last_drop_chance = chance;
        ++dropped_count;
        flush_if_time_passed();
        if (!metrics_collector.is_none())
            metrics_collector.attr("record_frame_dropped")(frame_time);
    }

    void skip(nb::object frame_time, nb::object delay, double chance) {
        last_frame_time = frame_time;
        last_skip_delay = delay;
        ++skipped_count;
        if (!flush_if_frame_drop_chance_changed(chance))
            flush_if_time_passed();
        if (!metrics_collector.is_none())
            metrics_collector.attr("record_frame_skipped")(frame_time, delay);
    }

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(logger.ptr());
        Py_VISIT(metrics_collector.ptr());
        Py_VISIT(last_frame_time.ptr());
        Py_VISIT(last_skip_delay.ptr());
        return 0;
    }
    void clear() {
        logger = nb::none();
        metrics_collector = nb::none();
    }

    void process(nb::object frame_time, nb::object delay, double chance) {
        last_frame_time = frame_time;
        ++processed_count;
        if (!flush_if_frame_drop_chance_changed(chance))
            flush_if_time_passed();
        if (!metrics_collector.is_none())
            metrics_collector.attr("record_frame_processed")(frame_time, delay);
    }
};

// The types of the signatures: the task's logger, the logger it wraps (the runner's), the metrics collector,
// and the keyword options of a log call.
#define TASK_LOGGER "morvane_protocol.utils.auto_annotation_task.logger.Logger"
#define WRAPPED_LOGGER "logging.Logger | logging.LoggerAdapter[typing.Any]"
#define COLLECTOR "morvane_protocol.utils.auto_annotation_task.metrics.MetricsCollector"
#define OPTIONS "collections.abc.MutableMapping[str, typing.Any]"

void bind_frame_logger(nb::module_ &m) {
    if (glue::reattach_bound_type<FrameLogger>(m, "FrameLogger"))
        return;
    // The frame logger holds its logger and the task's collector, which reaches the task's upload pool,
    // whose callbacks reach the task: the cycle collector has to see those references.
    nb::class_<FrameLogger>(m, "FrameLogger", nb::type_slots(glue::GcSlots<FrameLogger>::slots),
                            "Aggregates per-frame events and logs a summary per period.\n\n"
                            "drop, skip and process count the frame reader's events (and pass them on to the\n"
                            "metrics collector when one is given); a period ends when the frame-drop chance\n"
                            "changes by more than 0.01 or when log_interval_seconds have passed, and its drops\n"
                            "and skips are then logged as one warning each.")
        .def(nb::init<nb::object, double, nb::object>(), nb::arg("logger"), nb::arg("log_interval_seconds") = 1.0,
             nb::arg("metrics_collector").none() = nb::none(),
             nb::sig("def __init__(self, logger: " TASK_LOGGER ", log_interval_seconds: float = 1.0, "
                     "metrics_collector: " COLLECTOR " | None = None) -> None"))
        .def("drop", &FrameLogger::drop, nb::arg("frame_time"), nb::arg("frame_drop_chance"),
             nb::sig("def drop(self, frame_time: datetime.timedelta, frame_drop_chance: float) -> None"),
             "Counts a frame dropped by the frame-drop chance.")
        .def("skip", &FrameLogger::skip, nb::arg("frame_time"), nb::arg("delay"), nb::arg("frame_drop_chance"),
             nb::sig("def skip(self, frame_time: datetime.timedelta, delay: datetime.timedelta, "
                     "frame_drop_chance: float) -> None"),
             "Counts a frame skipped because the stream lags.")
        .def("process", &FrameLogger::process, nb::arg("frame_time"), nb::arg("delay"),
             nb::arg("frame_drop_chance"),
             nb::sig("def process(self, frame_time: datetime.timedelta, delay: datetime.timedelta, "
                     "frame_drop_chance: float) -> None"),
             "Counts a frame that the model processed.")
        .def("flush", &FrameLogger::flush, nb::sig("def flush(self) -> None"),
             "Logs the summary of the counted frames and starts a new period.")
        .def("_flush_if_frame_drop_chance_changed", &FrameLogger::flush_if_frame_drop_chance_changed,
             nb::arg("frame_drop_chance"))
        .def("_flush_if_time_passed", &FrameLogger::flush_if_time_passed)
        .def_rw("logger", &FrameLogger::logger, nb::for_getter(nb::sig("def logger(self) -> " TASK_LOGGER)),
                nb::for_setter(nb::sig("def logger(self, value: " TASK_LOGGER ", /) -> None")))
        .def_rw("log_interval_seconds", &FrameLogger::log_interval_seconds)
        .def_rw("_metrics_collector", &FrameLogger::metrics_collector)
        .def_rw("_dropped_count", &FrameLogger::dropped_count)
        .def_rw("_skipped_count", &FrameLogger::skipped_count)
        .def_rw("_processed_count", &FrameLogger::processed_count)
        .def_rw("_last_frame_time", &FrameLogger::last_frame_time)
        .def_rw("_last_drop_frame_chance", &FrameLogger::last_drop_frame_chance)
        .def_rw("_last_flush_time", &FrameLogger::last_flush_time);
}

void body(nb::module_ &m) {
    nb::object adapter = glue::from_import("logging", "LoggerAdapter");
    g_adapter.set(adapter);

    nb::object logger_class =
        glue::PyClass(m, "Logger", {adapter},
                      "Task logger: prefixes every message with the short task id and, when a call passes\n"
                      "frame_time, the time of the frame that the line is about.")
            .def("__init__", &logger_init, nb::arg("logger"), nb::arg("task_id"),
                 nb::sig("def __init__(self, logger: " WRAPPED_LOGGER ", task_id: str) -> None"))
            // The message is any object: its text form follows the prefix.
            .def("process", &logger_process, nb::arg("msg"), nb::arg("kwargs"),
                 nb::sig("def process(self, msg: object, kwargs: " OPTIONS ") -> tuple[str, " OPTIONS "]"),
                 "Puts the task's prefix in front of a message (and the frame time, when given).")
            .def("log", &logger_log, nb::arg("level"), nb::arg("msg"), nb::arg("args"), nb::arg("kwargs"),
                 nb::sig("def log(self, level: int, msg: object, *args: object, **kwargs: object) -> None"),
                 "Logs the prefixed message at `level` through the wrapped logger's operation of that level.")
            .finish();
    nb::dict annotations;
    nb::object builtins = glue::import("builtins");
    annotations["extra"] = builtins.attr("dict")[nb::make_tuple(builtins.attr("str"), builtins.attr("str"))];
    logger_class.attr("__annotations__") = annotations;
    m.attr("Logger") = logger_class;

    bind_frame_logger(m);
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace
} // namespace morvane_protocol

// Task metrics: the record, its collector and uploader.
//
// `TaskMetrics` is a native value record of one reporting interval; its durations are read and written
// as datetime.timedelta values and its wall-clock times as datetime.datetime values. `MetricsCollector`
// fills the live record under its own mutex and hands out copies; `MetricsUploader` sends a copy to the
// API at a fixed interval from a daemon thread of the interpreter.
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"
#include "glue/native_types.hpp"
#include "glue/threads.hpp"
#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>

namespace {

using aat::Micros;

constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.metrics";

// The module object of the latest load: settings and the live-uploader registry are read from it at
// use time.
glue::ProcessRef g_module;

nb::object module_attr(const char *name) {
    return g_module.attr(name);
}

// ---------------------------------------------------------------------------------------------
// The record
// ---------------------------------------------------------------------------------------------

// Integer fields, in record order (the two queue sizes come after the six timing statistics).
enum IntField {
    kFramesProcessed,
    kFramesDropped,
    kFramesSkipped,
    kAnnotationsUploaded,
    kAnnotationsFailed,
    kAnnotationsDropped,
    kBatchesUploaded,
    kBatchesFailed,
    kBatchesDropped,
    kUploadQueueSize,
    kUploadInProgressSize,
    kIntFieldCount
};
constexpr int kCounterCount = kBatchesDropped + 1;

// Optional duration fields.
enum DurationField {
    kAvgUploadLatency,
    kMaxUploadLatency,
    kLastUploadLatency,
    kAvgStreamDelay,
    kMaxStreamDelay,
    kLastStreamDelay,
    kStartFrameTime,
    kEndFrameTime,
    kDurationFieldCount
};

enum TimeField { kStartTime, kEndTime, kTimeFieldCount };

struct Record {
    std::array<std::int64_t, kIntFieldCount> ints{};
    std::array<std::optional<Micros>, kDurationFieldCount> durations{};
    double current_frame_drop_chance = 0.0;
    // Each a datetime.datetime, or null for none (datetimes hold no references, so no cycles).
    std::array<nb::object, kTimeFieldCount> times{};
};

enum class Kind { Int, Duration, Real, Time };

struct FieldSpec {
    const char *name;
    Kind kind;
    int index;
};

// The 22 fields in their declared (and positional) order.
constexpr std::array<FieldSpec, 22> kFields{{
    {"frames_processed", Kind::Int, kFramesProcessed},
    {"frames_dropped", Kind::Int, kFramesDropped},
    {"frames_skipped", Kind::Int, kFramesSkipped},
    {"annotations_uploaded", Kind::Int, kAnnotationsUploaded},
    {"annotations_failed", Kind::Int, kAnnotationsFailed},
    {"annotations_dropped", Kind::Int, kAnnotationsDropped},
    {"batches_uploaded", Kind::Int, kBatchesUploaded},
    {"batches_failed", Kind::Int, kBatchesFailed},
    {"batches_dropped", Kind::Int, kBatchesDropped},
    {"avg_upload_latency", Kind::Duration, kAvgUploadLatency},
    {"max_upload_latency", Kind::Duration, kMaxUploadLatency},
    {"last_upload_latency", Kind::Duration, kLastUploadLatency},
    {"avg_stream_delay", Kind::Duration, kAvgStreamDelay},
    {"max_stream_delay", Kind::Duration, kMaxStreamDelay},
    {"last_stream_delay", Kind::Duration, kLastStreamDelay},
    {"upload_queue_size", Kind::Int, kUploadQueueSize},
    {"upload_in_progress_size", Kind::Int, kUploadInProgressSize},
    {"current_frame_drop_chance", Kind::Real, 0},
    {"start_frame_time", Kind::Duration, kStartFrameTime},
    {"end_frame_time", Kind::Duration, kEndFrameTime},
    {"start_time", Kind::Time, kStartTime},
    {"end_time", Kind::Time, kEndTime},
}};

// The six timing statistics with their text and message properties, in declared order.
struct TimingSpec {
    const char *str_name;
    const char *proto_name;
    int index;
};
constexpr std::array<TimingSpec, 6> kTimings{{
    {"avg_upload_latency_str", "avg_upload_latency_proto", kAvgUploadLatency},
    {"max_upload_latency_str", "max_upload_latency_proto", kMaxUploadLatency},
    {"last_upload_latency_str", "last_upload_latency_proto", kLastUploadLatency},
    {"avg_stream_delay_str", "avg_stream_delay_proto", kAvgStreamDelay},
    {"max_stream_delay_str", "max_stream_delay_proto", kMaxStreamDelay},
    {"last_stream_delay_str", "last_stream_delay_proto", kLastStreamDelay},
}};

std::optional<Micros> to_optional_duration(nb::handle value, const char *name) {
    if (value.is_none())
        return std::nullopt;
    return aat::timedelta_micros(value, name);
}

nb::object from_optional_duration(const std::optional<Micros> &value) {
    return value ? aat::make_timedelta(*value) : nb::none();
}

std::int64_t to_int(nb::handle value, const char *name) {
    if (!PyLong_Check(value.ptr())) {
        std::string message = std::string(name) + " must be an integer, not " +
                              nb::cast<std::string>(nb::type_name(value.type()));
        glue::raise(PyExc_TypeError, message);
    }
    long long v = PyLong_AsLongLong(value.ptr());
    if (v == -1 && PyErr_Occurred())
        throw nb::python_error();
    return v;
}

nb::object get_field(const Record &r, const FieldSpec &f) {
    switch (f.kind) {
    case Kind::Int:
        return nb::int_(r.ints[f.index]);
    case Kind::Duration:
        return from_optional_duration(r.durations[f.index]);
    case Kind::Real:
        return nb::float_(r.current_frame_drop_chance);
    case Kind::Time:
        return r.times[f.index].is_valid() ? r.times[f.index] : nb::none();
    }
    return nb::none();
}

void set_field(Record &r, const FieldSpec &f, nb::handle value) {
    switch (f.kind) {
    case Kind::Int:
        r.ints[f.index] = to_int(value, f.name);
        return;
    case Kind::Duration:
        r.durations[f.index] = to_optional_duration(value, f.name);
        return;
    case Kind::Real: {
        double v = PyFloat_AsDouble(value.ptr());
        if (v == -1.0 && PyErr_Occurred())
            throw nb::python_error();
        r.current_frame_drop_chance = v;
        return;
    }
    case Kind::Time:
        if (!value.is_none() && !aat::is_datetime(value)) {
            std::string message = std::string(f.name) + " must be a datetime.datetime or None";
            glue::raise(PyExc_TypeError, message);
        }
        r.times[f.index] = value.is_none() ? nb::object() : nb::borrow(value);
        return;
    }
}

// "N/A" for none, else the length in seconds with three decimals and "s".
std::string seconds_str(const std::optional<Micros> &d) {
    if (!d)
        return "N/A";
    return aat::fixed(aat::total_seconds(*d), 3) + "s";
}

nb::object seconds_str_of(nb::handle duration) {
    return nb::str(seconds_str(to_optional_duration(duration, "duration")).c_str());
}

// A Duration message of exactly the interval: whole seconds toward zero, the rest as nanoseconds of
// the same sign.
nb::object duration_proto(const std::optional<Micros> &d) {
    if (!d)
        return nb::none();
    Micros seconds = *d / aat::kMicrosPerSecond;
    Micros micros = *d - seconds * aat::kMicrosPerSecond;
    return glue::from_import("google.protobuf.duration_pb2", "Duration")(
        nb::arg("seconds") = static_cast<long long>(seconds), nb::arg("nanos") = static_cast<long>(micros * 1000));
}

// A Timestamp message of the instant that the datetime names; one without a time zone is UTC.
nb::object timestamp_proto(nb::handle datetime) {
    if (!datetime.is_valid() || datetime.is_none())
        return nb::none();
    aat::Instant instant = aat::datetime_instant(datetime);
    return glue::from_import("google.protobuf.timestamp_pb2", "Timestamp")(
        nb::arg("seconds") = static_cast<long long>(instant.seconds), nb::arg("nanos") = instant.nanos);
}

// A frame time as whole milliseconds (the seconds as a double, times 1000, cut toward zero). A frame
// time before zero (sources whose first time stamp is negative) is sent as 0.
nb::object frame_time_proto(const std::optional<Micros> &d) {
    if (!d)
        return nb::none();
    double ms = std::trunc(aat::total_seconds(*d) * 1000.0);
    if (ms < 0)
        ms = 0;
    if (ms >= 18446744073709551616.0)
        glue::raise(PyExc_OverflowError, "frame time out of the range of milliseconds");
    return glue::from_import("google.protobuf.wrappers_pb2", "UInt64Value")(
        nb::arg("value") = static_cast<unsigned long long>(ms));
}

bool equal_objects(const nb::object &a, const nb::object &b) {
    bool a_none = !a.is_valid() || a.is_none();
    bool b_none = !b.is_valid() || b.is_none();
    if (a_none || b_none)
        return a_none == b_none;
    int result = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (result < 0)
        throw nb::python_error();
    return result == 1;
}

bool records_equal(const Record &a, const Record &b) {
    if (a.ints != b.ints || a.durations != b.durations ||
        a.current_frame_drop_chance != b.current_frame_drop_chance)
        return false;
    for (int i = 0; i < kTimeFieldCount; ++i)
        if (!equal_objects(a.times[i], b.times[i]))
            return false;
    return true;
}

void record_init(Record *self, nb::args args, nb::kwargs kwargs) {
    new (self) Record();
    if (args.size() > kFields.size())
        glue::raise(PyExc_TypeError, "TaskMetrics() takes at most " + std::to_string(kFields.size()) +
                                         " positional arguments (" + std::to_string(args.size()) + " given)");
    std::array<bool, kFields.size()> given{};
    for (size_t i = 0; i < args.size(); ++i) {
        set_field(*self, kFields[i], args[i]);
        given[i] = true;
    }
    for (auto [key, value] : kwargs) {
        std::string name = nb::cast<std::string>(key);
        size_t i = 0;
        while (i < kFields.size() && name != kFields[i].name)
            ++i;
        if (i == kFields.size())
            glue::raise(PyExc_TypeError, "TaskMetrics() got an unexpected keyword argument '" + name + "'");
        if (given[i])
            glue::raise(PyExc_TypeError, "TaskMetrics() got multiple values for argument '" + name + "'");
        set_field(*self, kFields[i], value);
        given[i] = true;
    }
}

std::string record_repr(const Record &r) {
    std::string text = "TaskMetrics(";
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (i)
            text += ", ";
        text += kFields[i].name;
        text += "=";
        text += nb::cast<std::string>(nb::repr(get_field(r, kFields[i])));
    }
    return text + ")";
}

void bind_record(nb::module_ &m) {
    if (glue::reattach_bound_type<Record>(m, "TaskMetrics"))
        return;
    nb::class_<Record> cls(m, "TaskMetrics",
                           "Task metrics of one reporting interval.\n\n"
                           "Counters, upload latency and stream delay statistics (datetime.timedelta or None),\n"
                           "upload queue sizes, the frame-drop chance, the first and last frame time\n"
                           "(timedelta or None) and the interval's start and end (datetime or None).");
    std::string signature = "def __init__(self";
    for (const FieldSpec &f : kFields) {
        signature += ", ";
        signature += f.name;
        switch (f.kind) {
        case Kind::Int:
            signature += ": int = 0";
            break;
        case Kind::Real:
            signature += ": float = 0.0";
            break;
        case Kind::Duration:
            signature += ": datetime.timedelta | None = None";
            break;
        case Kind::Time:
            signature += ": datetime.datetime | None = None";
            break;
        }
    }
    signature += ") -> None";
    cls.def("__init__", &record_init, nb::sig(signature.c_str()));
    for (const FieldSpec &f : kFields)
        cls.def_prop_rw(
            f.name, [f](const Record &r) { return get_field(r, f); },
            [f](Record &r, nb::handle value) { set_field(r, f, value); }, nb::arg("value").none());
    for (const TimingSpec &t : kTimings)
        cls.def_prop_ro(t.str_name, [t](const Record &r) { return seconds_str(r.durations[t.index]); });
    for (const TimingSpec &t : kTimings)
        cls.def_prop_ro(t.proto_name, [t](const Record &r) { return duration_proto(r.durations[t.index]); });
    cls.def_prop_ro("current_frame_drop_chance_str",
                    [](const Record &r) { return aat::fixed(r.current_frame_drop_chance * 100.0, 2) + "%"; })
        .def_prop_ro("start_frame_time_proto",
                     [](const Record &r) { return frame_time_proto(r.durations[kStartFrameTime]); })
        .def_prop_ro("end_frame_time_proto",
                     [](const Record &r) { return frame_time_proto(r.durations[kEndFrameTime]); })
        .def_prop_ro("start_time_proto", [](const Record &r) { return timestamp_proto(r.times[kStartTime]); })
        .def_prop_ro("end_time_proto", [](const Record &r) { return timestamp_proto(r.times[kEndTime]); })
        .def_static("_seconds_str", &seconds_str_of, nb::arg("duration").none())
        .def_static(
            "_duration_proto",
            [](nb::handle duration) { return duration_proto(to_optional_duration(duration, "duration")); },
            nb::arg("duration").none())
        .def_static(
            "_timestamp_proto",
            [](nb::handle timestamp) {
                if (!timestamp.is_none() && !aat::is_datetime(timestamp))
                    glue::raise(PyExc_TypeError, "timestamp must be a datetime.datetime or None");
                return timestamp_proto(timestamp);
            },
            nb::arg("timestamp").none())
        .def(
            "__eq__",
            [](const Record &a, nb::handle other) -> nb::object {
                if (!nb::isinstance<Record>(other))
                    return nb::borrow(Py_NotImplemented);
                return nb::bool_(records_equal(a, nb::cast<const Record &>(other)));
            },
            nb::arg("other").none())
        .def("__repr__", &record_repr)
        .def("__copy__", [](const Record &r) { return Record(r); })
        .def(
            "__deepcopy__", [](const Record &r, nb::handle) { return Record(r); }, nb::arg("memo").none());
    cls.attr("__hash__") = nb::none();
}

// ---------------------------------------------------------------------------------------------
// The collector
// ---------------------------------------------------------------------------------------------

class Collector {
public:
    explicit Collector(nb::object executor) : executor_(std::move(executor)) {
        record_obj_ = nb::cast(Record());
        m_ = nb::inst_ptr<Record>(record_obj_);
        m_->times[kStartTime] = aat::utc_now();
    }

    // Every method below runs with the GIL held. Arguments are converted before the mutex is taken,
    // and nothing inside the mutex calls into the interpreter, so a wrongly typed argument changes
    // nothing and the mutex is never held across a GIL hand-over.

    void record_frame_processed(nb::handle frame_time, nb::handle delay) {
        record_delayed_frame(kFramesProcessed, frame_time, delay);
    }

    void record_frame_dropped(nb::handle frame_time) {
        Micros ft = aat::timedelta_micros(frame_time, "frame_time");
        std::lock_guard<std::mutex> lock(mutex_);
        ++m_->ints[kFramesDropped];
        update_frame_time_locked(ft);
    }

    void record_frame_skipped(nb::handle frame_time, nb::handle delay) {
        record_delayed_frame(kFramesSkipped, frame_time, delay);
    }

    // A frame that was processed or skipped: its counter, its frame time and its stream delay.
    template <typename Counter> void record_delayed_frame(Counter counter, nb::handle frame_time, nb::handle delay) {
        Micros ft = aat::timedelta_micros(frame_time, "frame_time");
        Micros d = aat::timedelta_micros(delay, "delay");
        std::lock_guard<std::mutex> lock(mutex_);
        ++m_->ints[counter];
        update_frame_time_locked(ft);
        update_stream_delay_locked(d);
    }

    void record_annotations_uploaded(nb::handle count, nb::handle latency) {
        std::int64_t n = to_int(count, "count");
        Micros l = aat::timedelta_micros(latency, "latency");
        std::lock_guard<std::mutex> lock(mutex_);
        m_->ints[kAnnotationsUploaded] += n;
        ++m_->ints[kBatchesUploaded];
        update_upload_latency_locked(l);
    }

    // `uploaded_count`: the annotations of a partly failed batch that were stored all the same; they
    // count as uploaded while the batch counts as failed.
    void record_annotations_failed(nb::handle count, nb::handle latency, nb::handle uploaded_count) {
        std::int64_t n = to_int(count, "count");
        Micros l = aat::timedelta_micros(latency, "latency");
        std::int64_t uploaded = to_int(uploaded_count, "uploaded_count");
        std::lock_guard<std::mutex> lock(mutex_);
        m_->ints[kAnnotationsUploaded] += uploaded;
        m_->ints[kAnnotationsFailed] += n;
        ++m_->ints[kBatchesFailed];
        update_upload_latency_locked(l);
    }

    void record_batch_dropped(nb::handle count) {
        std::int64_t n = to_int(count, "count");
        std::lock_guard<std::mutex> lock(mutex_);
        m_->ints[kAnnotationsDropped] += n;
        ++m_->ints[kBatchesDropped];
    }

    void update_frame_drop_chance(double chance) {
        std::lock_guard<std::mutex> lock(mutex_);
        m_->current_frame_drop_chance = chance;
    }

    // The snapshot of the interval that ends now; the live record starts the next interval.
    nb::object pop() {
        // The pool's sizes are sampled first, outside the collector's mutex (the two locks are never
        // held together): a failure there then leaves the interval's counts in place for the next pop.
        std::int64_t queue_size = to_int(executor_.attr("get_pending_queue_size")(), "pending queue size");
        std::int64_t in_progress = to_int(executor_.attr("get_in_progress_size")(), "in-progress size");
        nb::object now = aat::utc_now();
        Record snapshot;
        nb::object previous_start;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            snapshot = *m_;
            previous_start = reset_locked(now);
        }
        snapshot.ints[kUploadQueueSize] = queue_size;
        snapshot.ints[kUploadInProgressSize] = in_progress;
        snapshot.times[kEndTime] = now;
        return nb::cast(std::move(snapshot));
    }

    // The helpers without the mutex, for a caller that holds it (and for tests).
    void update_frame_time(nb::handle frame_time) {
        update_frame_time_locked(aat::timedelta_micros(frame_time, "frame_time"));
    }

    void reset_cumulative_metrics(nb::handle new_start_time) {
        if (!new_start_time.is_none() && !aat::is_datetime(new_start_time))
            glue::raise(PyExc_TypeError, "new_start_time must be a datetime.datetime or None");
        nb::object previous = reset_locked(nb::borrow(new_start_time));
    }

    std::int64_t stream_delay_count() { return read_count(stream_delay_count_); }
    void set_stream_delay_count(std::int64_t v) { write_count(stream_delay_count_, v); }
    std::int64_t upload_latency_count() { return read_count(upload_latency_count_); }
    void set_upload_latency_count(std::int64_t v) { write_count(upload_latency_count_, v); }

    nb::object executor() const { return executor_; }
    nb::object record() const { return record_obj_; }

    int traverse(visitproc visit, void *arg) {
        Py_VISIT(executor_.ptr());
        Py_VISIT(record_obj_.ptr());
        return 0;
    }
    void clear() { executor_ = nb::none(); }

private:
    std::int64_t read_count(const std::int64_t &count) {
        std::lock_guard<std::mutex> lock(mutex_);
        return count;
    }
    void write_count(std::int64_t &count, std::int64_t value) {
        std::lock_guard<std::mutex> lock(mutex_);
        count = value;
    }

    void update_frame_time_locked(Micros ft) {
        if (!m_->durations[kStartFrameTime])
            m_->durations[kStartFrameTime] = ft;
        m_->durations[kEndFrameTime] = ft;
    }

    // Last, maximum and running mean of one statistic, given the indices of its three fields and its
    // sample count.
    void update_statistic_locked(int avg, int max, int last, std::int64_t &count, Micros v) {
        auto &d = m_->durations;
        d[last] = v;
        ++count;
        if (!d[max]) {
            d[max] = v;
            d[avg] = v;
            return;
        }
        if (v > *d[max])
            d[max] = v;
        d[avg] = *d[avg] + aat::divide_round_half_even(v - *d[avg], count);
    }

    void update_stream_delay_locked(Micros v) {
        update_statistic_locked(kAvgStreamDelay, kMaxStreamDelay, kLastStreamDelay, stream_delay_count_, v);
    }
    void update_upload_latency_locked(Micros v) {
        update_statistic_locked(kAvgUploadLatency, kMaxUploadLatency, kLastUploadLatency, upload_latency_count_,
                                v);
    }

    // Starts a new interval at `new_start_time`; returns the previous start time, to be released by the
    // caller after the mutex.
    nb::object reset_locked(nb::object new_start_time) {
        for (int i = 0; i < kCounterCount; ++i)
            m_->ints[i] = 0;
        upload_latency_count_ = 0;
        m_->durations[kAvgUploadLatency] = m_->durations[kMaxUploadLatency] = m_->durations[kLastUploadLatency] =
            std::nullopt;
        stream_delay_count_ = 0;
        m_->durations[kAvgStreamDelay] = m_->durations[kMaxStreamDelay] = m_->durations[kLastStreamDelay] =
            std::nullopt;
        m_->durations[kStartFrameTime] = m_->durations[kEndFrameTime] = std::nullopt;
        nb::object previous = std::move(m_->times[kStartTime]);
        m_->times[kStartTime] = new_start_time.is_none() ? nb::object() : std::move(new_start_time);
        return previous;
    }

    nb::object executor_;
    nb::object record_obj_;
    Record *m_ = nullptr;
    std::mutex mutex_;
    std::int64_t stream_delay_count_ = 0;
    std::int64_t upload_latency_count_ = 0;
};

void bind_collector(nb::module_ &m) {
    if (glue::reattach_bound_type<Collector>(m, "MetricsCollector"))
        return;
    // The collector holds the task's upload pool, whose callbacks reach the task that holds the
    // collector: the cycle collector has to see that reference.
    nb::class_<Collector>(m, "MetricsCollector", nb::type_slots(glue::GcSlots<Collector>::slots),
                          "Thread-safe collector of one task's metrics; pop() hands out the interval's\n"
                          "snapshot and starts the next interval.")
        .def(nb::init<nb::object>(), nb::arg("upload_executor"))
        .def("record_frame_processed", &Collector::record_frame_processed, nb::arg("frame_time"), nb::arg("delay"),
             "Records a frame that the model processed, with the stream's delay.")
        .def("record_frame_dropped", &Collector::record_frame_dropped, nb::arg("frame_time"),
             "Records a frame dropped by the frame-drop chance.")
        .def("record_frame_skipped", &Collector::record_frame_skipped, nb::arg("frame_time"), nb::arg("delay"),
             "Records a frame skipped because the stream lags.")
        .def("record_annotations_uploaded", &Collector::record_annotations_uploaded, nb::arg("count"),
             nb::arg("latency"), "Records an upload of `count` annotations that took `latency`.")
        .def("record_annotations_failed", &Collector::record_annotations_failed, nb::arg("count"),
             nb::arg("latency"), nb::kw_only(), nb::arg("uploaded_count") = 0,
             "Records an upload in which `count` annotations failed.")
        .def("record_batch_dropped", &Collector::record_batch_dropped, nb::arg("count"),
             "Records a batch of `count` annotations dropped because the upload queue was full.")
        .def("update_frame_drop_chance", &Collector::update_frame_drop_chance, nb::arg("frame_drop_chance"),
             "Records the current frame-drop chance.")
        .def("pop", &Collector::pop, "Hands out the metrics of the interval that ends now and starts a new one.")
        .def("_update_frame_time", &Collector::update_frame_time, nb::arg("frame_time"))
        .def("_reset_cumulative_metrics", &Collector::reset_cumulative_metrics, nb::arg("new_start_time").none())
        .def_prop_ro("_upload_executor", &Collector::executor)
        .def_prop_ro("_m", &Collector::record)
        .def_prop_rw("stream_delay_count", &Collector::stream_delay_count, &Collector::set_stream_delay_count)
        .def_prop_rw("upload_latency_count", &Collector::upload_latency_count,
                     &Collector::set_upload_latency_count);
}

// ---------------------------------------------------------------------------------------------
// The uploader
// ---------------------------------------------------------------------------------------------

// The upload interval in seconds: a duration, or a plain number of seconds.
double interval_seconds(nb::handle interval) {
    if (aat::is_timedelta(interval))
        return aat::duration_seconds(interval);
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
}

void stop_uploader(nb::handle self) { self.attr("stop")(nb::arg("wait") = false); }

// At exit, every upload thread makes its final upload: the uploaders together get two call deadlines
// and a second for it.
double exit_budget() {
    return 2.0 * nb::cast<double>(nb::float_(module_attr("_UPLOAD_CALL_TIMEOUT_SECONDS"))) + 1.0;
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
    glue::join(thread, timeout.is_none() ? std::nullopt : std::optional<double>(nb::cast<double>(nb::float_(timeout))));
}

void upload_metrics(nb::handle self) {
    nb::object snapshot = self.attr("_mc").attr("pop")();
    nb::object logger = self.attr("_logger");
    nb::object end_frame_time = snapshot.attr("end_frame_time");

    nb::list parts;
    nb::str absent("N/A");
    for (nb::handle name : module_attr("METRICS_DESIRED_ATTRS")) {
        nb::str text = nb::str(nb::getattr(snapshot, name));
        if (text.equal(absent))
            continue;
        nb::object shown = name.attr("removesuffix")("_str");
        parts.append(nb::str("{}={}").format(shown, text));
    }
    nb::str summary = nb::str("task metrics: {}").format(nb::str(", ").attr("join")(parts));
    logger.attr("debug")(summary, nb::arg("frame_time") = end_frame_time);

    nb::dict fields;
    auto put = [&](const char *name, nb::object value) {
        if (!value.is_none())
            fields[name] = value;
    };
    auto get = [&](const char *name) { return snapshot.attr(name); };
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
    for (const TimingSpec &t : kTimings) {
        std::string field = t.proto_name;
        field.resize(field.size() - 6); // without "_proto"
        put(field.c_str(), get(t.proto_name));
    }
    put("upload_queue_size", get("upload_queue_size"));
    put("current_frame_drop_chance", get("current_frame_drop_chance"));

    nb::object resources = glue::import("morvane_grpc.grpc.api.resources_pb2");
    nb::object service = glue::import("morvane_grpc.grpc.api.service_pb2");
    nb::object message = nb::steal(PyObject_Call(resources.attr("RunnerReplicaTaskMetrics").ptr(),
                                                 nb::tuple().ptr(), fields.ptr()));
    if (!message.is_valid())
        throw nb::python_error();
    nb::list metrics;
    metrics.append(message);
    nb::object client = self.attr("_client");
    nb::object request = service.attr("PostRunnerReplicaTaskMetricsRequest")(
        nb::arg("user_app_id") = client.attr("user_app_id"), nb::arg("runner_replica_task_metrics") = metrics);

    // The call has a deadline: an API that never answers must not hold the upload thread (and a stop
    // that waits for it) for ever.
    nb::object response = client.attr("STUB").attr("PostRunnerReplicaTaskMetrics")(
        request, nb::arg("timeout") = module_attr("_UPLOAD_CALL_TIMEOUT_SECONDS"));

    nb::object status = response.attr("status");
    nb::object success = glue::from_import("morvane_grpc.grpc.api.status.status_code_pb2", "SUCCESS");
    if (!status.attr("code").equal(success)) {
        nb::object text = glue::from_import("google.protobuf.text_format", "MessageToString")(status);
        logger.attr("warning")(nb::str("Failed to upload task metrics: {}").format(text),
                               nb::arg("frame_time") = end_frame_time);
    }
}

// One upload attempt; its failure is logged and the loop goes on.
void upload_attempt(nb::handle self) {
    glue::carry_on([&] { self.attr("_upload_metrics")(); },
                   [&](nb::python_error &) {
                       self.attr("_logger").attr("exception")("Failed to upload task metrics");
                   });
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

void bind_uploader(nb::module_ &m) {
    glue::PyClass(m, "MetricsUploader", {}, "Uploads a task's metrics to the API at a fixed interval.")
        .def("__init__", &uploader_init, nb::arg("metrics_collector"), nb::arg("client"), nb::arg("input_id"),
             nb::arg("task_id"), nb::arg("model_version_id"), nb::arg("upload_interval"), nb::arg("logger"))
        .def("start", &uploader_start, "Starts the upload thread.")
        .def("stop", &uploader_stop, nb::arg("wait") = true, nb::arg("timeout").none() = 10.0,
             "Stops the upload thread after a last upload; waits for it (at most `timeout` seconds) when `wait`.")
        .def("_upload_loop", &upload_loop)
        .def("_upload_metrics", &upload_metrics)
        .finish();
}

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
    // Deadline of one PostRunnerReplicaTaskMetrics call, in seconds.
    m.attr("_UPLOAD_CALL_TIMEOUT_SECONDS") = 5.0;

    bind_record(m);
    bind_collector(m);
    bind_uploader(m);
}

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

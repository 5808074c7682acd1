// TaskMetrics: the record of one reporting interval, its conversions, texts and messages.
#include "glue/checks.hpp"
#include "glue/errors.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/utils/auto_annotation_task/metrics.hpp"
#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <cmath>
#include <string>

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::metrics {

namespace {

// Picks the storage of a field in Record and its conversion in get_field and set_field. Int uses
// ints and Duration uses durations. Real uses the single current_frame_drop_chance member, and
// Time uses times.
enum class Kind { Int, Duration, Real, Time };

// The name serves as the keyword, the property name and the repr label. The table's order gives
// the positional order. The index points into the array that kind selects; the Real entry's index
// is not read.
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

// None becomes an empty optional. Any other value goes to timedelta_micros, which gets the field
// name for its error message.
std::optional<Micros> to_optional_duration(nb::handle value, const char *name) {
    if (value.is_none())
        return std::nullopt;
    return auto_annotation_task::timedelta_micros(value, name);
}

// Inverse of to_optional_duration: an empty optional reads back as None, any other value as a new
// timedelta of the same microseconds.
nb::object from_optional_duration(const std::optional<Micros> &value) {
    return value ? auto_annotation_task::make_timedelta(*value) : nb::none();
}

} // namespace

std::int64_t to_int(nb::handle value, const char *name) {
    if (!PyLong_Check(value.ptr())) {
        std::string message =
            std::string(name) + " must be an integer, not " + nb::cast<std::string>(nb::type_name(value.type()));
        glue::raise(PyExc_TypeError, message);
    }
    long long v = glue::check_number(PyLong_AsLongLong(value.ptr()));
    return v;
}

namespace {

// Int, Duration and Real give a new Python object on each read. Time gives the stored datetime
// object itself.
nb::object get_field(const Record &r, const FieldSpec &f) {
    switch (f.kind) {
    case Kind::Int:
        return nb::int_(r.ints[f.index]);
    case Kind::Duration:
        return from_optional_duration(r.durations[f.index]);
    case Kind::Real:
        return nb::float_(r.current_frame_drop_chance);
    case Kind::Time:
        // set_field stores an empty object for None, so an empty slot and None both read back as
        // None.
        return r.times[f.index].is_valid() ? r.times[f.index] : nb::none();
    }
    return nb::none();
}

// Each conversion runs before the assignment, so a set that raises leaves the old value in place.
void set_field(Record &r, const FieldSpec &f, nb::handle value) {
    switch (f.kind) {
    case Kind::Int:
        r.ints[f.index] = to_int(value, f.name);
        return;
    case Kind::Duration:
        r.durations[f.index] = to_optional_duration(value, f.name);
        return;
    case Kind::Real: {
        // PyFloat_AsDouble also accepts ints and objects with __float__, so setting 1 stores 1.0.
        // On failure it returns -1.0 with an error set, and check_number receives that result.
        double v = glue::check_number(PyFloat_AsDouble(value.ptr()));
        r.current_frame_drop_chance = v;
        return;
    }
    case Kind::Time:
        // Only None or a datetime gets past this check; None is not converted to anything else.
        if (!value.is_none() && !auto_annotation_task::is_datetime(value)) {
            std::string message = std::string(f.name) + " must be a datetime.datetime or None";
            glue::raise(PyExc_TypeError, message);
        }
        // The datetime is kept as the same object, with its time zone if any. An empty object
        // stands for None, and get_field, equal_objects and timestamp_proto all treat it as
        // absent.
        r.times[f.index] = value.is_none() ? nb::object() : nb::borrow(value);
        return;
    }
}

// "N/A" for none, else the length in seconds with three decimals and "s".
std::string seconds_str(const std::optional<Micros> &d) {
    if (!d)
        return "N/A";
    // For 1500000 microseconds, total_seconds gives 1.5 and the text is "1.500s".
    return auto_annotation_task::fixed(auto_annotation_task::total_seconds(*d), 3) + "s";
}

// Static helper behind _seconds_str: None gives "N/A", and a value that is not a timedelta fails
// in timedelta_micros under the name "duration".
nb::object seconds_str_of(nb::handle duration) {
    return nb::str(seconds_str(to_optional_duration(duration, "duration")).c_str());
}

// A Duration message of exactly the interval: whole seconds toward zero, the rest as nanoseconds of
// the same sign.
nb::object duration_proto(const std::optional<Micros> &d) {
    if (!d)
        return nb::none();
    // C++ integer division truncates toward zero. So -1500000 µs gives seconds = -1 and micros =
    // -500000, that is nanos = -500000000, with both parts of one sign. 2500000 µs gives seconds =
    // 2 and nanos = 500000000.
    Micros seconds = *d / auto_annotation_task::kMicrosPerSecond;
    Micros micros = *d - seconds * auto_annotation_task::kMicrosPerSecond;
    return glue::from_import("google.protobuf.duration_pb2", "Duration")(
        nb::arg("seconds") = static_cast<long long>(seconds), nb::arg("nanos") = static_cast<long>(micros * 1000));
}

// A Timestamp message of the instant that the datetime names; one without a time zone is UTC.
nb::object timestamp_proto(nb::handle datetime) {
    // Both an empty handle from a Record's times slot and None mean no timestamp.
    if (!datetime.is_valid() || datetime.is_none())
        return nb::none();
    auto_annotation_task::Instant instant = auto_annotation_task::datetime_instant(datetime);
    return glue::from_import("google.protobuf.timestamp_pb2", "Timestamp")(
        nb::arg("seconds") = static_cast<long long>(instant.seconds), nb::arg("nanos") = instant.nanos);
}

// A frame time as whole milliseconds (the seconds as a double, times 1000, cut toward zero). A frame
// time before zero (sources whose first time stamp is negative) is sent as 0.
nb::object frame_time_proto(const std::optional<Micros> &d) {
    if (!d)
        return nb::none();
    // 1.2345 s gives 1234.5, cut to 1234 ms; -0.2 s gives -200, which the next step makes 0.
    double ms = std::trunc(auto_annotation_task::total_seconds(*d) * 1000.0);
    if (ms < 0)
        ms = 0;
    // 18446744073709551616 is 2^64. A double at or above it does not fit unsigned long long, so it
    // raises here before the cast.
    if (ms >= 18446744073709551616.0)
        glue::raise(PyExc_OverflowError, "frame time out of the range of milliseconds");
    return glue::from_import("google.protobuf.wrappers_pb2",
                             "UInt64Value")(nb::arg("value") = static_cast<unsigned long long>(ms));
}

// An empty handle and None both count as absent, so two absent times are equal and an absent time
// never equals a datetime. Other values use Python ==, whose error is passed through glue::check.
bool equal_objects(const nb::object &a, const nb::object &b) {
    bool a_none = !a.is_valid() || a.is_none();
    bool b_none = !b.is_valid() || b.is_none();
    if (a_none || b_none)
        return a_none == b_none;
    int result = glue::check(PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ));
    return result == 1;
}

// The drop chance is compared exactly, so two records that both hold NaN are unequal.
bool records_equal(const Record &a, const Record &b) {
    if (a.ints != b.ints || a.durations != b.durations ||
        a.current_frame_drop_chance != b.current_frame_drop_chance)
        return false;
    // Times are Python objects and are compared through Python equality. A naive and an aware
    // datetime therefore compare unequal.
    for (int i = 0; i < kTimeFieldCount; ++i)
        if (!equal_objects(a.times[i], b.times[i]))
            return false;
    return true;
}

// Placement new builds a default Record in the storage given to __init__. Positional arguments
// then fill fields in table order, and keywords follow by name. `given` marks each field set, so
// TaskMetrics(5, frames_processed=1) raises "multiple values for argument 'frames_processed'".
void record_init(Record *self, nb::args args, nb::kwargs kwargs) {
    new (self) Record();
    // More than 22 positional arguments are rejected before any field is set.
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
        // A linear search over the 22 names; i == kFields.size() means no field has this name.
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

// Lists all 22 fields in table order as name=repr(value), e.g. "TaskMetrics(frames_processed=0, …,
// end_time=None)".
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

// The types of the signatures: the messages that the record's conversions make, the record itself, and the
// type of each kind of field.
#define DURATION "google.protobuf.duration_pb2.Duration"
#define TIMESTAMP "google.protobuf.timestamp_pb2.Timestamp"
#define MILLISECONDS "google.protobuf.wrappers_pb2.UInt64Value"
#define TASK_METRICS "morvane_protocol.utils.auto_annotation_task.metrics.TaskMetrics"

// Gives the annotation text that the generated __init__ and property signatures use. "typing.Any"
// is returned only for a value outside the enum.
const char *type_of(Kind kind) {
    switch (kind) {
    case Kind::Int:
        return "int";
    case Kind::Real:
        return "float";
    case Kind::Duration:
        return "datetime.timedelta | None";
    case Kind::Time:
        return "datetime.datetime | None";
    }
    return "typing.Any";
}

} // namespace

// When reattach_bound_type returns true, nothing here is bound again. Otherwise the __init__
// signature is built from the table, so its order and defaults follow kFields: Int fields default
// to 0, the Real field to 0.0, and the others to None.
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
        signature += ": ";
        signature += type_of(f.kind);
        signature += f.kind == Kind::Int ? " = 0" : f.kind == Kind::Real ? " = 0.0" : " = None";
    }
    signature += ") -> None";
    cls.def("__init__", &record_init, nb::sig(signature.c_str()));
    for (const FieldSpec &f : kFields) {
        const std::string getter = std::string("def ") + f.name + "(self) -> " + type_of(f.kind);
        const std::string setter =
            std::string("def ") + f.name + "(self, value: " + type_of(f.kind) + ", /) -> None";
        // Each lambda holds its own copy of the FieldSpec. nb::arg("value").none() lets None reach
        // set_field, where Int and Real raise on it while Duration and Time store absent.
        cls.def_prop_rw(
            f.name, [f](const Record &r) { return get_field(r, f); },
            [f](Record &r, nb::handle value) { set_field(r, f, value); }, nb::arg("value").none(),
            nb::for_getter(nb::sig(getter.c_str())), nb::for_setter(nb::sig(setter.c_str())));
    }
    // Each TimingSpec adds a text property under str_name and a Duration-message property under
    // proto_name. Both read the same durations slot.
    for (const TimingSpec &t : kTimings)
        cls.def_prop_ro(t.str_name, [t](const Record &r) { return seconds_str(r.durations[t.index]); });
    for (const TimingSpec &t : kTimings) {
        const std::string getter = std::string("def ") + t.proto_name + "(self) -> " DURATION " | None";
        cls.def_prop_ro(
            t.proto_name, [t](const Record &r) { return duration_proto(r.durations[t.index]); },
            nb::sig(getter.c_str()));
    }
    cls.def_prop_ro("current_frame_drop_chance_str",
                    [](const Record &r) {
                        // The chance is shown as a percentage with two decimals: 0.1234 gives
                        // "12.34%".
                        return auto_annotation_task::fixed(r.current_frame_drop_chance * 100.0, 2) + "%";
                    })
        .def_prop_ro(
            "start_frame_time_proto",
            [](const Record &r) { return frame_time_proto(r.durations[kStartFrameTime]); },
            nb::sig("def start_frame_time_proto(self) -> " MILLISECONDS " | None"))
        .def_prop_ro(
            "end_frame_time_proto", [](const Record &r) { return frame_time_proto(r.durations[kEndFrameTime]); },
            nb::sig("def end_frame_time_proto(self) -> " MILLISECONDS " | None"))
        .def_prop_ro(
            "start_time_proto", [](const Record &r) { return timestamp_proto(r.times[kStartTime]); },
            nb::sig("def start_time_proto(self) -> " TIMESTAMP " | None"))
        .def_prop_ro(
            "end_time_proto", [](const Record &r) { return timestamp_proto(r.times[kEndTime]); },
            nb::sig("def end_time_proto(self) -> " TIMESTAMP " | None"))
        .def_static("_seconds_str", &seconds_str_of, nb::arg("duration").none())
        .def_static(
            "_duration_proto",
            [](nb::handle duration) { return duration_proto(to_optional_duration(duration, "duration")); },
            nb::arg("duration").none())
        .def_static(
            "_timestamp_proto",
            [](nb::handle timestamp) {
                // timestamp_proto does no type check, so this static helper rejects anything but a
                // datetime or None itself.
                if (!timestamp.is_none() && !auto_annotation_task::is_datetime(timestamp))
                    glue::raise(PyExc_TypeError, "timestamp must be a datetime.datetime or None");
                return timestamp_proto(timestamp);
            },
            nb::arg("timestamp").none())
        .def(
            "__eq__",
            [](const Record &a, nb::handle other) -> nb::object {
                // Returning NotImplemented lets Python try the other operand and then fall back to
                // identity. A comparison with a non-TaskMetrics therefore gives False instead of
                // raising.
                if (!nb::isinstance<Record>(other))
                    return nb::borrow(Py_NotImplemented);
                return nb::bool_(records_equal(a, nb::cast<const Record &>(other)));
            },
            nb::arg("other").none(), nb::sig("def __eq__(self, other: object) -> bool"))
        .def("__repr__", &record_repr, nb::sig("def __repr__(self) -> str"))
        .def(
            "__copy__", [](const Record &r) { return Record(r); }, nb::sig("def __copy__(self) -> " TASK_METRICS))
        .def(
            "__deepcopy__", [](const Record &r, nb::handle) { return Record(r); }, nb::arg("memo").none(),
            nb::sig("def __deepcopy__(self, memo: dict[int, typing.Any] | None) -> " TASK_METRICS));
    // Instances are made unhashable, since __eq__ compares field values that can change.
    cls.attr("__hash__") = nb::none();
}

} // namespace morvane_protocol::utils::auto_annotation_task::metrics

// Concept filters: score thresholds, a polygon and time-of-day windows, and the refresher that keeps
// the active set current and waits for a task's first window. The geometry and the window arithmetic
// live in geometry.cpp and time_of_day.cpp; this file binds them to the API messages.
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/interned.hpp"
#include "glue/modules.hpp"
#include "glue/native_types.hpp"
#include "glue/threads.hpp"

#include "geometry.hpp"
#include "prediction_filter.hpp"
#include "py_time.hpp"
#include "time_of_day.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace geo = morvane::geometry;
namespace tod = morvane::time_of_day;
namespace pf = morvane::prediction_filter;

// The dotted name under which the registrar at the end of the file registers `body`, which binds
// the types and functions below into that module.
constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.concept_filter";
// Name given to each refresher's background thread when `refresher_init` creates it.
constexpr const char *kRefreshThreadName = "concept-filter-time-of-day-refresh";

// Set by `body` to the module itself; `current_tod` looks up `_now_tod` on it at every call, so
// replacing that attribute from Python changes the clock that `refresh_active_configs` and
// `next_activation` use.
glue::ProcessRef g_module;
// `make_tod` calls this class with the four clock fields as keywords to build the messages it
// returns.
glue::ProcessRef g_time_of_day; // time_pb2.TimeOfDay

// Enum values read from resources_pb2 by `body`. `g_tag` is also the default `data_type` of
// `ConceptFilter.filter`.
long g_tag = 0;
long g_bounding_box = 0;
// The only `status_code` that `filter_init` accepts in a task concept's config.
long g_annotation_success = 0;
// Bit mask `g_tag | g_bounding_box`. `filter_init` rejects a concept whose `annotation_data_types`
// has any bit outside it.
std::uint64_t g_supported = 0;
// `body` builds the engine only while this is null, so a second run of `body` keeps the first
// engine and its field numbers.
const pf::Filter *g_engine = nullptr; // field numbers from the message descriptors

// Names read on the hot path.
const glue::InternedName kRegionInfo("region_info");
// Box coordinate names, read by `box_of` through `glue::get_attr` on a parent region's message.
const glue::InternedName kBoundingBox("bounding_box");
const glue::InternedName kLeftCol("left_col");
const glue::InternedName kTopRow("top_row");
const glue::InternedName kRightCol("right_col");
const glue::InternedName kBottomRow("bottom_row");
// `MessageMethods::of` looks the first three up on the message class. `call_method` uses
// `kMergeFromString` to stamp a passing concept.
const glue::InternedName kSerializeToString("SerializeToString");
const glue::InternedName kParseFromString("ParseFromString");
const glue::InternedName kMergeFromString("MergeFromString");
const glue::InternedName kClear("Clear");

// ---------------------------------------------------------------------------------------------
// Small C-API helpers for the hot path
// ---------------------------------------------------------------------------------------------

double get_double(nb::handle obj, const glue::InternedName &name) {
    // `PyFloat_AsDouble` accepts any object with `__float__`. Because -1.0 is both a valid
    // coordinate and the error marker, `PyErr_Occurred` tells them apart: a real -1.0 is returned,
    // not thrown.
    nb::object v = glue::get_attr(obj, name);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// Truthiness is used instead of a bool cast, so any object the message yields is accepted here.
bool get_bool(nb::handle obj, const char *name) { return glue::truthy(obj.attr(name)); }

// `nb::cast` throws when the attribute does not convert to a 64-bit integer; for example, a float
// is not converted.
std::int64_t get_int(nb::handle obj, const char *name) { return nb::cast<std::int64_t>(obj.attr(name)); }

// msg.<method>(arg) or msg.<method>() for a null arg; the result is dropped.
void call_method(PyObject *msg, const glue::InternedName &method, PyObject *arg = nullptr) {
    // The no-argument form is taken when `arg` is null. The new reference that comes back is
    // released at once, since only errors matter.
    PyObject *r =
        arg ? PyObject_CallMethodOneArg(msg, method.ptr(), arg) : PyObject_CallMethodNoArgs(msg, method.ptr());
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

// The message methods of the hot path, taken from the message's class and called with the message as
// their first argument: the same call as msg.<method>(...), without a bound method made per call.
// Holds the methods of the last class seen (the filter sees one class, `Data`).
struct MessageMethods {
    glue::ProcessRef type; // held, so that the class's address is not reused
    glue::ProcessRef serialize, parse, clear;

    // A cache hit needs only a pointer compare. On a miss, all three lookups run before any slot
    // is set, so a failing lookup throws and leaves the previous class's methods intact.
    const MessageMethods &of(PyObject *msg) {
        // `Py_TYPE` gives a borrowed pointer; `type.set` below takes the reference that keeps the
        // class alive while it is cached.
        PyObject *t = reinterpret_cast<PyObject *>(Py_TYPE(msg));
        if (type && type.get().ptr() == t)
            return *this;
        nb::handle cls(t);
        nb::object s = glue::get_attr(cls, kSerializeToString);
        nb::object p = glue::get_attr(cls, kParseFromString);
        nb::object c = glue::get_attr(cls, kClear);
        type.set(cls);
        serialize.set(s);
        parse.set(p);
        clear.set(c);
        return *this;
    }
};
MessageMethods g_methods; // guarded by the GIL; never released

// Passes `self` as the single positional argument and returns a new reference the caller must
// release. A null result becomes a C++ exception carrying the pending Python error.
PyObject *call1(PyObject *fn, PyObject *self) {
    PyObject *r = PyObject_Vectorcall(fn, &self, 1, nullptr);
    if (!r)
        throw nb::python_error();
    return r;
}

// Same as `call1` with one extra positional argument, but the result is released here because
// callers only need success.
void call2(PyObject *fn, PyObject *self, PyObject *arg) {
    PyObject *args[2] = {self, arg};
    PyObject *r = PyObject_Vectorcall(fn, args, 2, nullptr);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

// The message's wire bytes, kept alive by the returned object.
nb::object serialized(PyObject *msg) {
    // The result is stolen into an owner right away, so it is released even when the type check
    // throws. The check matters because `view` uses `PyBytes_AS_STRING`, which reads bytes objects
    // only.
    nb::object r = nb::steal(call1(g_methods.of(msg).serialize.get().ptr(), msg));
    if (!PyBytes_Check(r.ptr()))
        glue::raise(PyExc_TypeError, "SerializeToString() did not return bytes");
    return r;
}

// Replaces the content of `msg` by the message in `bytes` (nothing when empty).
void replace_content(PyObject *msg, const std::string &bytes) {
    // An empty native output calls `Clear` instead of building and parsing a zero-length bytes
    // object, leaving the message with no fields set.
    const MessageMethods &m = g_methods.of(msg);
    if (bytes.empty()) {
        Py_DECREF(call1(m.clear.get().ptr(), msg));
        return;
    }
    PyObject *b = PyBytes_FromStringAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (!b)
        throw nb::python_error();
    // `owned` keeps `b` alive through `call2` and releases it afterwards, including when the parse
    // throws.
    nb::object owned = nb::steal(b);
    call2(m.parse.get().ptr(), msg, b);
}

// A per-thread output buffer for the native pass; it keeps its capacity between calls.
std::string &output_buffer() {
    // One buffer per thread. The returned reference stays valid until the next `output_buffer`
    // call on the same thread; `filter` and `filter_region` hand it to `replace_content` before
    // that happens.
    thread_local std::string buffer;
    buffer.clear();
    return buffer;
}

// A view over the bytes object's own storage, with no copy. It is valid only while that object
// lives, which is why callers keep the serialized object in a local across the native call.
std::string_view view(nb::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

// Copies `s` into a new bytes object; the steal makes the returned object its only owner.
nb::object to_bytes(const std::string &s) {
    PyObject *r = PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

using aat::duration_seconds;
using aat::timedelta_from_seconds;

// ---------------------------------------------------------------------------------------------
// Thresholds and time-of-day messages
// ---------------------------------------------------------------------------------------------

using pf::Threshold;

// `lower` and `upper` must convert to float or `nb::cast` throws. The inclusive flags are read by
// truthiness.
Threshold threshold_of(nb::handle msg) {
    Threshold t;
    t.lower = nb::cast<double>(msg.attr("lower"));
    t.upper = nb::cast<double>(msg.attr("upper"));
    t.lower_inclusive = get_bool(msg, "is_lower_inclusive");
    t.upper_inclusive = get_bool(msg, "is_upper_inclusive");
    return t;
}

// Fields are copied unchecked; only `filter_init` validates the ranges of task-concept windows,
// through `check_time_of_day_range`.
tod::TimeOfDay tod_of(nb::handle msg) {
    tod::TimeOfDay t;
    t.hours = get_int(msg, "hours");
    t.minutes = get_int(msg, "minutes");
    t.seconds = get_int(msg, "seconds");
    t.nanos = get_int(msg, "nanos");
    return t;
}

// Converts both ends with `tod_of`; the inclusive flags decide whether the start and end instants
// themselves count as inside.
tod::Range range_of(nb::handle msg) {
    tod::Range r;
    r.start = tod_of(msg.attr("start"));
    r.end = tod_of(msg.attr("end"));
    r.start_inclusive = get_bool(msg, "is_start_inclusive");
    r.end_inclusive = get_bool(msg, "is_end_inclusive");
    return r;
}

// Builds a TimeOfDay message from native fields, the reverse of `tod_of`.
nb::object make_tod(const tod::TimeOfDay &t) {
    return g_time_of_day.get()(nb::arg("hours") = t.hours, nb::arg("minutes") = t.minutes,
                                     nb::arg("seconds") = t.seconds, nb::arg("nanos") = t.nanos);
}

// The current UTC time of day through the module's `_now_tod`, looked up at each use.
tod::TimeOfDay current_tod() { return tod_of(g_module.attr("_now_tod")()); }

// ---------------------------------------------------------------------------------------------
// Polygons and boxes
// ---------------------------------------------------------------------------------------------

// The box of a region given as a message: region.region_info.bounding_box, read as it is.
pf::Box box_of(PyObject *region) {
    // Each step throws if an attribute is missing. Values are taken without checks of order or
    // finiteness; non-finite coordinates are noticed later in native code and counted for
    // `take_non_finite_boxes`.
    nb::object info = glue::get_attr(region, kRegionInfo);
    nb::object box = glue::get_attr(info, kBoundingBox);
    pf::Box out;
    out.left_col = get_double(box, kLeftCol);
    out.top_row = get_double(box, kTopRow);
    out.right_col = get_double(box, kRightCol);
    out.bottom_row = get_double(box, kBottomRow);
    return out;
}

// Runs geometry and wire code; their errors reach the interpreter as ValueError.
template <typename F> decltype(auto) native(F &&f) { return glue::as_python_errors(std::forward<F>(f)); }

// ---------------------------------------------------------------------------------------------
// ConceptFilterConfig
// ---------------------------------------------------------------------------------------------

struct ConceptFilterConfig {
    // The original message is kept so the properties and `next_activation` can hand its parts back
    // to Python.
    nb::object task_concept;
    nb::object polygon; // a _PreparedPolygon or None
    // Native copy of the concept's settings that the engine reads. Its `polygon` pointer, when
    // set, points into the object held by `polygon` above.
    pf::Rule rule;
    tod::Range range;

    // Reads the data-type mask, threshold, concept value, window and polygon from the task
    // concept. A missing attribute or a failed conversion throws before the object exists.
    explicit ConceptFilterConfig(nb::handle tc) : task_concept(nb::borrow(tc)), polygon(nb::none()) {
        nb::object config = tc.attr("auto_annotation_config");
        rule.data_types = nb::cast<std::uint64_t>(config.attr("annotation_data_types"));
        rule.threshold = threshold_of(config.attr("threshold_range"));
        rule.concept_value = nb::cast<double>(tc.attr("concept").attr("value"));
        range = range_of(config.attr("time_of_day_range"));
        nb::object points = config.attr("polygon").attr("points");
        // With no points, `polygon` stays None and `rule.polygon` keeps `pf::Rule`'s default.
        if (nb::len(points) > 0) {
            std::vector<geo::Point> vertices;
            for (nb::handle p : points)
                vertices.push_back({nb::cast<double>(p.attr("col")), nb::cast<double>(p.attr("row"))});
            // Geometry errors, for example from vertices that form no valid polygon, reach Python
            // as ValueError.
            auto *made = native([&] { return new geo::PreparedPolygon(vertices); });
            // The Python object now owns the polygon and deletes it when its last reference goes,
            // so it lives exactly as long as this config holds it.
            polygon = nb::cast(made, nb::rv_policy::take_ownership);
            // Raw pointer into the object owned by `polygon`; it is valid while this config is
            // alive.
            rule.polygon = made;
        }
    }
};

// `nb::inst_ptr` does no type check. Callers pass only values of `all_configs`, which
// `filter_init` fills with ConceptFilterConfig instances.
ConceptFilterConfig *config_of(PyObject *obj) { return nb::inst_ptr<ConceptFilterConfig>(obj); }

// ---------------------------------------------------------------------------------------------
// ConceptFilter
// ---------------------------------------------------------------------------------------------

// One published set of active configs: the map shown to Python and its native index by concept id.
// Never changed once published.
struct ActiveSet {
    // Concept id to config, the same objects as in `all_configs`, for the `_active_configs`
    // property.
    nb::dict configs;
    // Concept id as a std::string to a pointer to that config's `rule`. The pointers stay valid
    // because `all_configs` keeps every config alive for the filter's life.
    pf::Rules rules;
};

// The warning, once per filter, about regions whose box is no box.
constexpr const char *kNonFiniteBoxWarning =
    "Dropped a predicted region whose bounding box has a coordinate that is not a finite number: it lies "
    "outside every polygon. Further such regions are dropped without a warning.";

// A prediction filter whose active set is swapped by the refresh thread while other threads
// filter. Readers take a `shared_ptr` copy, so a set stays alive until the last call using it
// ends, even after a newer one is published.
struct ConceptFilter {
    nb::dict all_configs;                    // concept id -> ConceptFilterConfig; fixed after construction
    std::mutex active_lock;                  // guards the reference `active` only
    std::shared_ptr<const ActiveSet> active; // replaced whole by each refresh
    nb::object logger;                       // the task's logger, or None
    bool warned_non_finite_box = false;      // guarded by the GIL

    // Starts with an empty set, so `snapshot` never returns null and `is_active` is false before
    // the first refresh.
    ConceptFilter() : active(std::make_shared<ActiveSet>()), logger(nb::none()) {}

    // Runs the native filtering `f`; a box it found to be no box is reported once.
    template <typename F> bool decide(F &&f) {
        // Discards any count left from earlier calls, so the call after `f` reports only what `f`
        // itself met.
        pf::take_non_finite_boxes();
        bool kept = native(std::forward<F>(f));
        // The flag is set even when there is no logger, so the warning is considered given once.
        if (pf::take_non_finite_boxes() != 0 && !warned_non_finite_box) {
            warned_non_finite_box = true;
            if (!logger.is_none())
                logger.attr("warning")(kNonFiniteBoxWarning);
        }
        return kept;
    }

    // The lock guards only the copy of the pointer; the set behind it is never modified, so it can
    // be read without the lock.
    std::shared_ptr<const ActiveSet> snapshot() {
        std::lock_guard<std::mutex> lock(active_lock);
        return active;
    }

    void publish(std::shared_ptr<const ActiveSet> fresh) {
        {
            std::lock_guard<std::mutex> lock(active_lock);
            // After the swap, `fresh` holds the old set, and its destructor runs when this block's
            // scope ends, after the lock is released.
            std::swap(active, fresh);
        }
        // The replaced set goes away here, outside the lock.
    }

    // True when at least one concept's window contains the time of the last refresh.
    bool is_active() {
        std::lock_guard<std::mutex> lock(active_lock);
        return !active->rules.empty();
    }

    void refresh_active_configs() {
        // One `now` is taken for all concepts, so they are all judged at the same instant.
        tod::TimeOfDay now = current_tod();
        auto fresh = std::make_shared<ActiveSet>();
        // `nb::cast<std::string>` throws for a key that is not a str, which ends the refresh
        // before anything is published.
        for (auto [key, value] : all_configs) {
            ConceptFilterConfig *config = config_of(value.ptr());
            if (tod::is_active_at(&config->range, now)) {
                fresh->configs[key] = value;
                fresh->rules[nb::cast<std::string>(key)] = &config->rule;
            }
        }
        publish(std::move(fresh));
    }

    // Returns the shortest wait as a timedelta and the start message of that concept's window. For
    // waits of 3600 s and 600 s, the 600 s concept wins. Strict less-than keeps the first-seen
    // concept on ties, and an empty filter gives (None, None).
    std::pair<nb::object, nb::object> next_activation() {
        tod::TimeOfDay now = current_tod();
        nb::object best = nb::none();
        const ConceptFilterConfig *best_config = nullptr;
        for (auto [key, value] : all_configs) {
            ConceptFilterConfig *config = config_of(value.ptr());
            // Waits are converted to timedelta and compared with Python's rich compare, so the
            // comparison is done on the objects that are returned.
            nb::object wait = timedelta_from_seconds(tod::seconds_until_active(&config->range, now));
            // The first concept is taken unconditionally, since there is nothing yet to compare
            // with.
            int shorter = 1;
            if (best_config) {
                shorter = PyObject_RichCompareBool(wait.ptr(), best.ptr(), Py_LT);
                if (shorter < 0)
                    throw nb::python_error();
            }
            if (shorter) {
                best = wait;
                best_config = config;
            }
        }
        if (!best_config)
            return {nb::none(), nb::none()};
        // The start message of that concept's range itself (a default one when the concept has none).
        return {best, best_config->task_concept.attr("auto_annotation_config").attr("time_of_day_range").attr("start")};
    }

    // Rewrites `data` in place: its bytes are filtered natively and parsed back into it.
    bool filter(PyObject *data, std::uint64_t data_type, const pf::Box *parent) {
        // One snapshot serves the whole call, so a refresh published mid-call does not mix two
        // sets in one result.
        std::shared_ptr<const ActiveSet> set = snapshot();
        // `bytes` keeps the serialized message alive while the engine reads it through `view`.
        nb::object bytes = serialized(data);
        std::string &out = output_buffer();
        bool kept = decide([&] { return g_engine->filter_data(view(bytes), data_type, parent, set->rules, out); });
        // The content is replaced even when nothing is kept; an empty output leaves `data`
        // cleared.
        replace_content(data, out);
        return kept;
    }

    // Unlike `filter`, a dropped region's message is left untouched; only a kept region gets the
    // filtered content.
    bool filter_region(PyObject *region) {
        std::shared_ptr<const ActiveSet> set = snapshot();
        nb::object bytes = serialized(region);
        std::string &out = output_buffer();
        bool kept = decide([&] { return g_engine->filter_region(view(bytes), set->rules, out); });
        if (kept)
            replace_content(region, out);
        return kept;
    }
};

// The time-of-day fields of a task concept's window must lie in their ranges: a window outside the
// clock would give waits that are negative or longer than a day.
void check_time_of_day_range(nb::handle range) {
    // Per-field inclusive maximum; every field's minimum is 0.
    struct FieldRange {
        const char *name;
        std::int64_t max;
    };
    static constexpr FieldRange kFields[] = {
        {"hours", 23}, {"minutes", 59}, {"seconds", 59}, {"nanos", 999'999'999}};
    // Both ends are checked. For example, start.hours 24 raises "Invalid
    // time_of_day_range.start.hours: 24 (must be from 0 to 23)".
    for (const char *end : {"start", "end"}) {
        nb::object tod = range.attr(end);
        for (const FieldRange &field : kFields) {
            std::int64_t value = get_int(tod, field.name);
            if (value < 0 || value > field.max)
                glue::raise(PyExc_ValueError, "Invalid time_of_day_range." + std::string(end) + "." + field.name +
                                                  ": " + std::to_string(value) + " (must be from 0 to " +
                                                  std::to_string(field.max) + ")");
        }
    }
}

// Builds the filter in place in nanobind's storage. On any exception the destructor runs before
// rethrowing, releasing the references already taken, so no half-built filter is left behind.
void filter_init(ConceptFilter *self, nb::handle task_concepts, nb::handle logger) {
    ConceptFilter *f = new (self) ConceptFilter();
    f->logger = nb::borrow(logger);
    try {
        for (nb::handle tc : task_concepts) {
            nb::object config = tc.attr("auto_annotation_config");
            std::uint64_t types = nb::cast<std::uint64_t>(config.attr("annotation_data_types"));
            // The reported number is the mask of offending bits only. For example, with supported
            // bits 0b011 and types 0b101, the message shows 4.
            std::uint64_t unsupported = types & ~g_supported;
            if (unsupported != 0) {
                glue::raise(PyExc_NotImplementedError,
                            "Unsupported annotation data types: " + std::to_string(unsupported));
            }
            std::int64_t code = nb::cast<std::int64_t>(config.attr("status_code"));
            if (code != g_annotation_success) {
                glue::raise(PyExc_NotImplementedError, "Unsupported status code: " + std::to_string(code));
            }
            check_time_of_day_range(config.attr("time_of_day_range"));
            // The Python object owns the new config; storing it in `all_configs` keeps it, and the
            // rule pointers taken later, alive.
            nb::object built = nb::cast(new ConceptFilterConfig(tc), nb::rv_policy::take_ownership);
            // Keyed by the concept id object. A repeated id replaces the earlier config, so the
            // last one wins.
            f->all_configs[tc.attr("concept").attr("id")] = built;
        }
        // The initial active set is computed here, so `is_active` is meaningful right after
        // construction.
        f->refresh_active_configs();
    } catch (...) {
        f->~ConceptFilter();
        throw;
    }
}

// The static decision on one concept message; a passing concept is stamped in place.
bool filter_concept_message(nb::handle filter_config, nb::handle prediction, std::uint64_t data_type,
                            nb::handle parent_region) {
    // A None config passes a null rule to the engine; otherwise the rule points into the config,
    // which `filter_config` keeps alive for this call.
    const pf::Rule *rule = filter_config.is_none() ? nullptr : &nb::cast<ConceptFilterConfig &>(filter_config).rule;
    std::optional<pf::Box> box;
    // The parent box is read only when a parent region is given; otherwise the engine gets a null
    // box.
    if (!parent_region.is_none())
        box = box_of(parent_region.ptr());
    nb::object bytes = serialized(prediction.ptr());
    // The engine writes only the bytes to merge into the prediction; MergeFromString then adds
    // those fields to the message in place.
    std::string appendix;
    bool passed = native([&] {
        return g_engine->filter_concept(rule, view(bytes), data_type, box ? &*box : nullptr, appendix);
    });
    pf::take_non_finite_boxes(); // no filter here to report it
    if (passed)
        call_method(prediction.ptr(), kMergeFromString, to_bytes(appendix).ptr());
    return passed;
}

// ---------------------------------------------------------------------------------------------
// ConceptFilterRefresher
// ---------------------------------------------------------------------------------------------

// Waits on a threading.Event for at most `seconds`; true when it is set. On the main thread the wait
// runs in short slices with signal handlers run between them.
bool wait_event(nb::handle event, double seconds) {
    // A negative wait is treated as zero, so the event is only polled.
    if (seconds < 0)
        seconds = 0;
    // Off the main thread, a single blocking wait suffices, since signal handlers run only on the
    // main thread.
    if (!glue::is_main_thread())
        return glue::truthy(event.attr("wait")(seconds));
    auto deadline = glue::Clock::now() + std::chrono::duration_cast<glue::Clock::duration>(
                                              std::chrono::duration<double>(seconds));
    for (;;) {
        double remaining = std::chrono::duration<double>(deadline - glue::Clock::now()).count();
        // Slices of at most 0.02 s. For example, 0.05 s remaining gives waits of 0.02, 0.02 and
        // 0.01 s.
        double slice = std::min(std::max(remaining, 0.0), 0.02);
        if (glue::truthy(event.attr("wait")(slice)))
            return true;
        // The deadline is checked after each slice, so a zero wait still polls the event once.
        if (glue::Clock::now() >= deadline)
            return false;
        // Runs pending signal handlers between slices.
        glue::check_signals();
    }
}

// Setting the event ends the waits in both `refresh_loop` and `wait_for_task_activation`.
void stop_refresh(nb::handle self) { self.attr("_stop_event").attr("set")(); }

// At exit, each refresh thread gets a second to leave native code after its wait was ended.
constexpr glue::Component kRefresher{&stop_refresh, [] { return 1.0; }};

// The thread is created here but not started; `start` must be called for refreshing to begin. It
// runs the bound `_refresh_loop`.
void refresher_init(nb::handle self, nb::handle concept_filter, nb::handle logger, nb::handle interval,
                    nb::handle inactive_callback) {
    self.attr("concept_filter") = concept_filter;
    self.attr("logger") = logger;
    self.attr("interval") = interval;
    self.attr("inactive_callback") = inactive_callback;
    self.attr("_stop_event") = glue::import("threading").attr("Event")();
    self.attr("_refresh_thread") = glue::make_thread(self.attr("_refresh_loop"), kRefreshThreadName, true);
}

void refresher_start(nb::handle self) {
    nb::object thread = self.attr("_refresh_thread");
    // The thread is registered with `kRefresher` before it starts.
    glue::list_component(self, thread, kRefresher);
    thread.attr("start")();
}

// With `wait` false, this returns right after setting the event. A thread that never started or
// has already ended is not joined, so calling `stop` before `start` or twice does not block.
void refresher_stop(nb::handle self, bool wait) {
    stop_refresh(self);
    if (!wait)
        return;
    nb::object thread = self.attr("_refresh_thread");
    if (glue::truthy(thread.attr("is_alive")()))
        glue::join(thread);
}

// Each round waits for `interval` first, then refreshes. `interval` and `concept_filter` are read
// anew each round, so changing those attributes takes effect on the next round.
void refresh_loop(nb::handle self) {
    nb::object stop_event = self.attr("_stop_event");
    bool last_active = glue::truthy(self.attr("concept_filter").attr("is_active")());
    for (;;) {
        if (wait_event(stop_event, duration_seconds(self.attr("interval"))))
            return;
        nb::object concept_filter = self.attr("concept_filter");
        concept_filter.attr("refresh_active_configs")();
        bool current_active = glue::truthy(concept_filter.attr("is_active")());
        // Warns and calls the callback only on the change from active to inactive; staying
        // inactive or becoming active again does neither.
        if (last_active && !current_active) {
            self.attr("logger").attr("warning")("Task became inactive due to time_of_day_range.");
            nb::object callback = self.attr("inactive_callback");
            if (!callback.is_none())
                callback();
        }
        last_active = current_active;
    }
}

// Returns True once some window is open. Returns False when the next window is further than
// `max_wait` or when `stop` sets the event during the wait.
bool wait_for_task_activation(nb::handle self, nb::handle max_wait, nb::handle wait_interval,
                              nb::handle wait_callback) {
    nb::object concept_filter = self.attr("concept_filter");
    nb::object logger = self.attr("logger");
    nb::object stop_event = self.attr("_stop_event");
    // Refreshes first, so the decision uses the current time and not the last round of the refresh
    // thread.
    concept_filter.attr("refresh_active_configs")();
    if (glue::truthy(concept_filter.attr("is_active")()))
        return true;
    logger.attr("warning")("Task is not active based on time_of_day_range.");
    while (!glue::truthy(concept_filter.attr("is_active")())) {
        nb::object until = concept_filter.attr("time_until_active")();
        // Compares the two timedelta-like objects with Python's rich compare; a wait equal to
        // `max_wait` still counts as within it.
        int within = PyObject_RichCompareBool(until.ptr(), max_wait.ptr(), Py_LE);
        if (within < 0)
            throw nb::python_error();
        if (!within) {
            std::string text = "Task is not active based on time_of_day_range. Next active time is in " +
                               nb::cast<std::string>(nb::str(until)) + ", which is longer than the max wait time of " +
                               nb::cast<std::string>(nb::str(max_wait)) + ".";
            logger.attr("warning")(text);
            return false;
        }
        logger.attr("warning")("Task is scheduled to start in " + nb::cast<std::string>(nb::str(until)) + ".");
        if (!wait_callback.is_none())
            wait_callback();
        // The wait is the smaller of `until` and `wait_interval`. For example, 2 h until
        // activation with a 10 min interval waits 10 min, refreshes, then loops and logs the new
        // wait.
        nb::object timeout = until;
        if (!wait_interval.is_none()) {
            int shorter = PyObject_RichCompareBool(wait_interval.ptr(), until.ptr(), Py_LT);
            if (shorter < 0)
                throw nb::python_error();
            if (shorter)
                timeout = nb::borrow(wait_interval);
        }
        if (wait_event(stop_event, duration_seconds(timeout)))
            return false;
        // Refreshes after each wait so the loop condition sees the current windows.
        concept_filter.attr("refresh_active_configs")();
    }
    logger.attr("info")("Task is now active based on time_of_day_range.");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------------------------

const geo::PreparedPolygon *optional_polygon(nb::handle polygon) {
    // None maps to a null polygon; anything else must be a bound `_PreparedPolygon` or the cast
    // throws.
    if (polygon.is_none())
        return nullptr;
    return &nb::cast<const geo::PreparedPolygon &>(polygon);
}

// When the module body runs again in a process where the types are already bound, they are
// reattached to the new module object instead of bound a second time.
void bind_types(nb::module_ &m) {
    if (glue::reattach_bound_type<ConceptFilter>(m, "ConceptFilter")) {
        glue::reattach_bound_type<geo::PreparedPolygon>(m, "_PreparedPolygon");
        glue::reattach_bound_type<ConceptFilterConfig>(m, "ConceptFilterConfig");
        return;
    }

    nb::class_<geo::PreparedPolygon>(m, "_PreparedPolygon", "A polygon prepared for intersection tests.")
        .def("__repr__", [](const geo::PreparedPolygon &p) { return "<_PreparedPolygon " + p.wkt() + ">"; })
        .def_prop_ro("wkt", &geo::PreparedPolygon::wkt);

    nb::class_<ConceptFilterConfig>(m, "ConceptFilterConfig", "One task concept, prepared for filtering.")
        .def(nb::init<nb::handle>(), nb::arg("task_concept"))
        .def_prop_ro("task_concept", [](ConceptFilterConfig &c) { return c.task_concept; })
        .def_prop_ro("polygon", [](ConceptFilterConfig &c) { return c.polygon; });

    nb::class_<ConceptFilter>(m, "ConceptFilter", "Keeps the predictions that pass a task's concept settings.")
        .def("__init__", &filter_init, nb::arg("task_concepts"), nb::arg("logger").none() = nb::none())
        .def_prop_ro("_all_configs", [](ConceptFilter &f) { return f.all_configs; })
        .def_prop_ro("_active_configs", [](ConceptFilter &f) { return f.snapshot()->configs; })
        .def("is_active", &ConceptFilter::is_active,
             "Returns True if there are any concepts that currently pass the filter based on time_of_day_range.")
        .def("is_empty", [](ConceptFilter &f) { return PyDict_GET_SIZE(f.all_configs.ptr()) == 0; },
             "True when the filter holds no concept at all.")
        .def(
            "filter",
            [](ConceptFilter &f, nb::handle data, std::uint64_t data_type, nb::handle parent_region) {
                // The parent box is read only when a parent region is given, and it lives on this
                // frame for the call.
                if (parent_region.is_none())
                    return f.filter(data.ptr(), data_type, nullptr);
                pf::Box box = box_of(parent_region.ptr());
                return f.filter(data.ptr(), data_type, &box);
            },
            nb::arg("data"), nb::arg("data_type") = static_cast<std::uint64_t>(g_tag), nb::arg("parent_region").none() = nb::none(),
            "Modifies data to only include concepts that pass the filter.\n\n"
            "Returns:\n    bool: True if any concepts passed the filter, False otherwise.")
        .def_static(
            "_filter_concept", &filter_concept_message,
            nb::arg("filter_config").none(), nb::arg("concept"), nb::arg("data_type"),
            nb::arg("parent_region").none(),
            "Returns if the concept passes the filter and updates the value if it does.")
        .def(
            "_filter_region", [](ConceptFilter &f, nb::handle region) { return f.filter_region(region.ptr()); },
            nb::arg("region"), "Returns if the region passes the filter and updates its data if it does.")
        .def("refresh_active_configs", &ConceptFilter::refresh_active_configs,
             "Recomputes which concepts are active at the current UTC time of day.")
        .def(
            "time_until_active", [](ConceptFilter &f) { return f.next_activation().first; },
            "Time until the soonest time-of-day window opens (zero when one is open), or None without concepts.")
        .def(
            "next_active_time_of_day", [](ConceptFilter &f) { return f.next_activation().second; },
            "Start of the time-of-day window that opens soonest, or None without concepts.")
        .def("_next_activation", [](ConceptFilter &f) {
            // Both values come from one `next_activation` call, so the wait and the start message
            // belong to the same concept.
            auto [wait, start] = f.next_activation();
            return nb::make_tuple(wait, start);
        });
}

// By field number of a message class: the wire types under which it reads each of its fields.
std::vector<std::uint8_t> known_field_wires(nb::handle message_class) {
    // Builds a table, indexed by field number, of bit masks with one bit per wire type the field
    // is read under. Field numbers not in the class stay 0.
    nb::object descriptor = message_class.attr("DESCRIPTOR");
    // The field descriptor class is taken from the first field to read the type and label
    // constants, so the class must have at least one field.
    nb::object fd = descriptor.attr("fields")[0].attr("__class__");
    std::vector<std::uint8_t> wires;
    for (nb::handle field : descriptor.attr("fields")) {
        auto number = nb::cast<std::uint32_t>(field.attr("number"));
        int type = nb::cast<int>(field.attr("type"));
        // Uses `is_repeated` when the descriptor has it, otherwise compares `label` with
        // LABEL_REPEATED.
        bool repeated = nb::hasattr(field, "is_repeated")
                            ? glue::truthy(field.attr("is_repeated"))
                            : nb::cast<int>(field.attr("label")) == nb::cast<int>(fd.attr("LABEL_REPEATED"));
        int wire;
        if (type == nb::cast<int>(fd.attr("TYPE_DOUBLE")) || type == nb::cast<int>(fd.attr("TYPE_FIXED64")) ||
            type == nb::cast<int>(fd.attr("TYPE_SFIXED64")))
            wire = pf::kFixed64;
        else if (type == nb::cast<int>(fd.attr("TYPE_FLOAT")) || type == nb::cast<int>(fd.attr("TYPE_FIXED32")) ||
                 type == nb::cast<int>(fd.attr("TYPE_SFIXED32")))
            wire = pf::kFixed32;
        else if (type == nb::cast<int>(fd.attr("TYPE_STRING")) || type == nb::cast<int>(fd.attr("TYPE_BYTES")) ||
                 type == nb::cast<int>(fd.attr("TYPE_MESSAGE")))
            wire = pf::kLen;
        else if (type == nb::cast<int>(fd.attr("TYPE_GROUP")))
            wire = pf::kStartGroup;
        else
            wire = pf::kVarint;
        // For example, a repeated float field gets the kFixed32 bit plus the kLen bit, since it
        // may arrive packed. Length-delimited and group fields have no packed form, so they get
        // only their own bit.
        std::uint8_t bits = static_cast<std::uint8_t>(1u << wire);
        if (repeated && wire != pf::kLen && wire != pf::kStartGroup)
            bits |= 1u << pf::kLen; // packed
        // The table grows to the highest field number seen plus one, with zeros filling the gaps.
        if (number >= wires.size())
            wires.resize(number + 1, 0);
        wires[number] = bits;
    }
    return wires;
}

void body(nb::module_ &m) {
    // Reads enum values and message classes, builds the native engine once, then binds the types
    // and functions; `g_module` is set before any binding that calls `current_tod` is used.
    nb::object resources = glue::import("morvane_grpc.grpc.api.resources_pb2");
    nb::object status_code = glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    nb::object time_pb2 = glue::import("morvane_grpc.grpc.api.utils.time_pb2");
    g_tag = nb::cast<long>(resources.attr("TAG"));
    g_bounding_box = nb::cast<long>(resources.attr("BOUNDING_BOX"));
    g_annotation_success = nb::cast<long>(status_code.attr("ANNOTATION_SUCCESS"));
    g_supported = static_cast<std::uint64_t>(g_tag | g_bounding_box);
    // The field numbers handed to the engine come from the message descriptors, so it reads the
    // wire format by the numbers the classes define.
    if (!g_engine) {
        auto number = [](nb::handle message_class, const char *field) {
            return nb::cast<std::uint32_t>(
                message_class.attr("DESCRIPTOR").attr("fields_by_name")[field].attr("number"));
        };
        nb::object structs = glue::import("google.protobuf.struct_pb2");
        pf::FieldNumbers f{};
        f.data_concepts = number(resources.attr("Data"), "concepts");
        f.data_regions = number(resources.attr("Data"), "regions");
        f.concept_id = number(resources.attr("Concept"), "id");
        f.concept_value = number(resources.attr("Concept"), "value");
        f.concept_metadata = number(resources.attr("Concept"), "metadata");
        f.region_region_info = number(resources.attr("Region"), "region_info");
        f.region_data = number(resources.attr("Region"), "data");
        f.region_info_bounding_box = number(resources.attr("RegionInfo"), "bounding_box");
        f.box_left_col = number(resources.attr("BoundingBox"), "left_col");
        f.box_top_row = number(resources.attr("BoundingBox"), "top_row");
        f.box_right_col = number(resources.attr("BoundingBox"), "right_col");
        f.box_bottom_row = number(resources.attr("BoundingBox"), "bottom_row");
        f.struct_fields = number(structs.attr("Struct"), "fields");
        f.value_number_value = number(structs.attr("Value"), "number_value");
        f.data_field_wires = known_field_wires(resources.attr("Data"));
        // The bounding-box type value goes to the engine with the field numbers.
        g_engine = new pf::Filter(f, static_cast<std::uint64_t>(g_bounding_box));
    }
    g_time_of_day.set(time_pb2.attr("TimeOfDay"));
    g_module.set(m);

    // Exposes the same mask as `g_supported`, as a Python int.
    m.attr("SUPPORTED_ANNOTATION_DATA_TYPES") = g_tag | g_bounding_box;
    bind_types(m);

    m.def(
        "_in_range", [](double value, nb::handle t) { return pf::in_range(value, threshold_of(t)); }, nb::arg("value"),
        nb::arg("threshold"));
    m.def(
        "_is_above", [](double value, nb::handle t) { return pf::is_above(value, threshold_of(t)); }, nb::arg("value"),
        nb::arg("threshold"));
    m.def(
        "_is_below", [](double value, nb::handle t) { return pf::is_below(value, threshold_of(t)); }, nb::arg("value"),
        nb::arg("threshold"));
    m.def(
        "_is_region_in_polygon",
        [](nb::handle region, nb::handle polygon) {
            // Without a polygon every region counts as inside. With a polygon, a missing region
            // counts as outside.
            const geo::PreparedPolygon *prepared = optional_polygon(polygon);
            if (!prepared)
                return true;
            if (region.is_none())
                return false;
            pf::Box box = box_of(region.ptr());
            bool inside = native([&] { return pf::region_in_polygon(&box, prepared); });
            // The count of non-finite boxes is discarded because there is no filter here to warn
            // through.
            pf::take_non_finite_boxes(); // no filter here to report it
            return inside;
        },
        nb::arg("region").none(), nb::arg("polygon").none());

    m.def(
        "_time_of_day_to_seconds", [](nb::handle t) { return tod::to_seconds(tod_of(t)); }, nb::arg("tod"));
    m.def("_now_tod", [] { return make_tod(tod::now_utc()); }, "The current time of day in UTC.");
    m.def(
        "_is_time_of_day_range_active_at",
        [](nb::handle range, nb::handle at) {
            // A missing window counts as always open.
            if (range.is_none())
                return true;
            tod::Range r = range_of(range);
            return tod::is_active_at(&r, tod_of(at));
        },
        nb::arg("time_of_day_range").none(), nb::arg("at"));
    m.def(
        "_time_until_time_of_day_range_active",
        [](nb::handle range, nb::handle now) {
            // A missing window gives a zero wait, matching the always-open rule above.
            if (range.is_none())
                return timedelta_from_seconds(0.0);
            tod::Range r = range_of(range);
            return timedelta_from_seconds(tod::seconds_until_active(&r, tod_of(now)));
        },
        nb::arg("time_of_day_range").none(), nb::arg("now"));
    // `from_seconds` errors, for example on an out-of-range value, reach Python as ValueError.
    m.def(
        "_time_of_day_from_seconds",
        [](double seconds) { return make_tod(native([&] { return tod::from_seconds(seconds); })); },
        nb::arg("seconds"));

    // A plain Python class deriving from `object`; its state lives in instance attributes set by
    // `refresher_init`.
    glue::PyClass(m, "ConceptFilterRefresher", {nb::handle(reinterpret_cast<PyObject *>(&PyBaseObject_Type))},
                  "Keeps a concept filter's time-of-day windows current on a background thread, and waits for\n"
                  "a task's first open window.")
        .def("__init__", &refresher_init, nb::arg("concept_filter"), nb::arg("logger"), nb::arg("interval"),
             nb::arg("inactive_callback").none() = nb::none())
        .def("start", &refresher_start)
        .def("stop", &refresher_stop, nb::arg("wait"))
        .def("wait_for_task_activation", &wait_for_task_activation, nb::arg("max_wait"),
             nb::arg("wait_interval").none() = nb::none(), nb::arg("wait_callback").none() = nb::none())
        .def("_refresh_loop", &refresh_loop)
        .finish();
}

// Registers `body` to run when the module is imported.
glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

// Concept filters: score thresholds, a polygon and time-of-day windows, and the refresher that keeps
// the active set current and waits for a task's first window. The geometry and the window arithmetic
// live in geometry.cpp and time_of_day.cpp; this file binds them to the API messages.
#include "glue/glue.hpp"

#include "geometry.hpp"
#include "time_of_day.hpp"

#include <datetime.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

namespace geo = morvane::geometry;
namespace tod = morvane::time_of_day;

constexpr const char *kModuleName = "morvane_protocol.utils.auto_annotation_task.concept_filter";
constexpr const char *kRefreshThreadName = "concept-filter-time-of-day-refresh";

// Process-lifetime references, never released (a static destructor would run after the interpreter).
PyObject *g_module = nullptr;
PyObject *g_time_of_day = nullptr;  // time_pb2.TimeOfDay
PyObject *g_timedelta = nullptr;    // datetime.timedelta
PyObject *g_running_loops = nullptr; // dict: refresh thread -> its stop event, while its loop runs

long g_tag = 0;
long g_bounding_box = 0;
long g_annotation_success = 0;
std::uint64_t g_supported = 0;

nb::handle module() { return g_module; }

// Interned attribute names of the hot path.
struct Names {
    PyObject *id, *value, *metadata, *fields, *number_value, *region_info, *bounding_box, *data, *left_col,
        *top_row, *right_col, *bottom_row, *name, *concepts, *regions, *prediction_score, *ListFields,
        *ClearField, *HasField;
};
Names n{};

PyObject *intern(const char *text) {
    PyObject *s = PyUnicode_InternFromString(text);
    if (!s)
        throw nb::python_error();
    return s;
}

void init_names() {
    if (n.id)
        return;
    n = Names{intern("id"),           intern("value"),         intern("metadata"),   intern("fields"),
              intern("number_value"), intern("region_info"),   intern("bounding_box"), intern("data"),
              intern("left_col"),     intern("top_row"),       intern("right_col"),  intern("bottom_row"),
              intern("name"),         intern("concepts"),      intern("regions"),    intern("prediction_score"),
              intern("ListFields"),   intern("ClearField"),    intern("HasField")};
}

// ---------------------------------------------------------------------------------------------
// Small C-API helpers for the hot path
// ---------------------------------------------------------------------------------------------

nb::object get(PyObject *obj, PyObject *name) {
    PyObject *r = PyObject_GetAttr(obj, name);
    if (!r)
        throw nb::python_error();
    return nb::steal(r);
}

double get_double(PyObject *obj, PyObject *name) {
    nb::object v = get(obj, name);
    double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

bool get_bool(nb::handle obj, const char *name) { return glue::truthy(obj.attr(name)); }

std::int64_t get_int(nb::handle obj, const char *name) { return nb::cast<std::int64_t>(obj.attr(name)); }

void set(PyObject *obj, PyObject *name, PyObject *value) {
    if (PyObject_SetAttr(obj, name, value) < 0)
        throw nb::python_error();
}

void clear_field(PyObject *msg, PyObject *field_name) {
    PyObject *r = PyObject_CallMethodOneArg(msg, n.ClearField, field_name);
    if (!r)
        throw nb::python_error();
    Py_DECREF(r);
}

bool equals(PyObject *a, PyObject *b) {
    if (a == b)
        return true;
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    if (r < 0)
        throw nb::python_error();
    return r == 1;
}

nb::object timedelta_seconds(double seconds) {
    return nb::borrow(g_timedelta)(nb::arg("seconds") = seconds);
}

// Seconds of a duration (a datetime.timedelta; a plain number is taken as seconds).
double seconds_of(nb::handle duration) {
    if (PyDelta_Check(duration.ptr()))
        return nb::cast<double>(duration.attr("total_seconds")());
    double d = PyFloat_AsDouble(duration.ptr());
    if (d == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    return d;
}

// ---------------------------------------------------------------------------------------------
// Thresholds and time-of-day messages
// ---------------------------------------------------------------------------------------------

struct Threshold {
    double lower = 0.0;
    double upper = 0.0;
    bool lower_inclusive = false;
    bool upper_inclusive = false;
};

Threshold threshold_of(nb::handle msg) {
    Threshold t;
    t.lower = nb::cast<double>(msg.attr("lower"));
    t.upper = nb::cast<double>(msg.attr("upper"));
    t.lower_inclusive = get_bool(msg, "is_lower_inclusive");
    t.upper_inclusive = get_bool(msg, "is_upper_inclusive");
    return t;
}

bool is_above(double value, const Threshold &t) { return t.lower_inclusive ? value >= t.lower : value > t.lower; }
bool is_below(double value, const Threshold &t) { return t.upper_inclusive ? value <= t.upper : value < t.upper; }
bool in_range(double value, const Threshold &t) { return is_above(value, t) && is_below(value, t); }

tod::TimeOfDay tod_of(nb::handle msg) {
    tod::TimeOfDay t;
    t.hours = get_int(msg, "hours");
    t.minutes = get_int(msg, "minutes");
    t.seconds = get_int(msg, "seconds");
    t.nanos = get_int(msg, "nanos");
    return t;
}

tod::Range range_of(nb::handle msg) {
    tod::Range r;
    r.start = tod_of(msg.attr("start"));
    r.end = tod_of(msg.attr("end"));
    r.start_inclusive = get_bool(msg, "is_start_inclusive");
    r.end_inclusive = get_bool(msg, "is_end_inclusive");
    return r;
}

nb::object make_tod(const tod::TimeOfDay &t) {
    return nb::borrow(g_time_of_day)(nb::arg("hours") = t.hours, nb::arg("minutes") = t.minutes,
                                     nb::arg("seconds") = t.seconds, nb::arg("nanos") = t.nanos);
}

// The current UTC time of day through the module's `_now_tod`, looked up at each use.
tod::TimeOfDay current_tod() { return tod_of(module().attr("_now_tod")()); }

// ---------------------------------------------------------------------------------------------
// Polygons and boxes
// ---------------------------------------------------------------------------------------------

// A region whose box is read at its first polygon test and kept for the rest of the call.
struct RegionBox {
    PyObject *region;
    bool loaded = false;
    double left = 0, top = 0, right = 0, bottom = 0;

    void load() {
        if (loaded)
            return;
        nb::object info = get(region, n.region_info);
        nb::object box = get(info.ptr(), n.bounding_box);
        left = get_double(box.ptr(), n.left_col);
        top = get_double(box.ptr(), n.top_row);
        right = get_double(box.ptr(), n.right_col);
        bottom = get_double(box.ptr(), n.bottom_row);
        loaded = true;
    }
};

bool region_in_polygon(RegionBox *region, const geo::PreparedPolygon *polygon) {
    if (!polygon)
        return true;
    if (!region)
        return false;
    region->load();
    try {
        return polygon->intersects_box(region->left, region->top, region->right, region->bottom);
    } catch (const geo::GeometryError &e) {
        throw nb::value_error(e.what());
    }
}

// ---------------------------------------------------------------------------------------------
// ConceptFilterConfig
// ---------------------------------------------------------------------------------------------

struct ConceptFilterConfig {
    nb::object task_concept;
    nb::object polygon; // a _PreparedPolygon or None
    const geo::PreparedPolygon *prepared = nullptr;
    std::uint64_t data_types = 0;
    std::int64_t status_code = 0;
    Threshold threshold;
    nb::object concept_value; // task_concept.concept.value, as the float written into passing concepts
    tod::Range range;

    explicit ConceptFilterConfig(nb::handle tc) : task_concept(nb::borrow(tc)), polygon(nb::none()) {
        nb::object config = tc.attr("auto_annotation_config");
        data_types = nb::cast<std::uint64_t>(config.attr("annotation_data_types"));
        status_code = nb::cast<std::int64_t>(config.attr("status_code"));
        threshold = threshold_of(config.attr("threshold_range"));
        concept_value = tc.attr("concept").attr("value");
        range = range_of(config.attr("time_of_day_range"));
        nb::object points = config.attr("polygon").attr("points");
        if (nb::len(points) > 0) {
            std::vector<geo::Point> vertices;
            for (nb::handle p : points)
                vertices.push_back({nb::cast<double>(p.attr("col")), nb::cast<double>(p.attr("row"))});
            geo::PreparedPolygon *made = nullptr;
            try {
                made = new geo::PreparedPolygon(vertices);
            } catch (const geo::GeometryError &e) {
                throw nb::value_error(e.what());
            }
            polygon = nb::cast(made, nb::rv_policy::take_ownership);
            prepared = made;
        }
    }
};

ConceptFilterConfig *config_of(PyObject *obj) { return nb::inst_ptr<ConceptFilterConfig>(obj); }

// ---------------------------------------------------------------------------------------------
// ConceptFilter
// ---------------------------------------------------------------------------------------------

struct ConceptFilter {
    nb::dict all_configs;  // concept id -> ConceptFilterConfig; fixed after construction
    std::mutex active_lock; // guards the reference `active` only
    nb::dict active;       // published maps are never modified, only replaced

    nb::dict snapshot() {
        std::lock_guard<std::mutex> lock(active_lock);
        return active;
    }

    void publish(nb::dict fresh) {
        {
            std::lock_guard<std::mutex> lock(active_lock);
            std::swap(active, fresh);
        }
        // The replaced map goes away here, outside the lock.
    }

    bool is_active() {
        std::lock_guard<std::mutex> lock(active_lock);
        return PyDict_GET_SIZE(active.ptr()) > 0;
    }

    void refresh_active_configs() {
        tod::TimeOfDay now = current_tod();
        nb::dict fresh;
        for (auto [key, value] : all_configs)
            if (tod::is_active_at(&config_of(value.ptr())->range, now))
                fresh[key] = value;
        publish(std::move(fresh));
    }

    std::pair<nb::object, nb::object> next_activation() {
        tod::TimeOfDay now = current_tod();
        nb::object best = nb::none();
        const ConceptFilterConfig *best_config = nullptr;
        for (auto [key, value] : all_configs) {
            ConceptFilterConfig *config = config_of(value.ptr());
            nb::object wait = timedelta_seconds(tod::seconds_until_active(&config->range, now));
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
        return {best, make_tod(best_config->range.start)};
    }

    bool filter(PyObject *data, long data_type, RegionBox *parent);
    bool filter_region(PyObject *region);
};

bool filter_concept(ConceptFilterConfig *config, PyObject *prediction, long data_type, RegionBox *parent) {
    if (!config)
        return false;
    if ((static_cast<std::uint64_t>(data_type) & config->data_types) == 0)
        return false;
    nb::object score = get(prediction, n.value);
    double value = PyFloat_AsDouble(score.ptr());
    if (value == -1.0 && PyErr_Occurred())
        throw nb::python_error();
    if (!in_range(value, config->threshold))
        return false;
    if (!region_in_polygon(parent, config->prepared))
        return false;
    // metadata["prediction_score"] = score, then the configured value.
    nb::object metadata = get(prediction, n.metadata);
    nb::object fields = get(metadata.ptr(), n.fields);
    PyObject *entry = PyObject_GetItem(fields.ptr(), n.prediction_score);
    if (!entry)
        throw nb::python_error();
    nb::object entry_ref = nb::steal(entry);
    set(entry, n.number_value, score.ptr());
    set(prediction, n.value, config->concept_value.ptr());
    return true;
}

// Removes the elements of `field` whose `keep` flag is false, keeping the others (and the caller's
// references to them) in place and in order.
void drop_unkept(PyObject *field, const std::vector<char> &keep) {
    Py_ssize_t i = static_cast<Py_ssize_t>(keep.size());
    while (i > 0) {
        if (keep[i - 1]) {
            --i;
            continue;
        }
        Py_ssize_t end = i;
        while (i > 0 && !keep[i - 1])
            --i;
        if (PySequence_DelSlice(field, i, end) < 0)
            throw nb::python_error();
    }
}

bool ConceptFilter::filter(PyObject *data, long data_type, RegionBox *parent) {
    nb::dict configs = snapshot();
    bool has_concepts = false;
    PyObject *listed_raw = PyObject_CallMethodNoArgs(data, n.ListFields);
    if (!listed_raw)
        throw nb::python_error();
    nb::object listed = nb::steal(listed_raw);
    nb::object items = nb::steal(PySequence_Fast(listed.ptr(), "ListFields() must return a sequence"));
    if (!items.is_valid())
        throw nb::python_error();
    Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
    std::vector<char> keep;
    for (Py_ssize_t f = 0; f < count; ++f) {
        PyObject *pair = PySequence_Fast_GET_ITEM(items.ptr(), f);
        PyObject *descriptor = PyTuple_GET_ITEM(pair, 0);
        PyObject *field = PyTuple_GET_ITEM(pair, 1);
        nb::object name = get(descriptor, n.name);
        const bool is_concepts = equals(name.ptr(), n.concepts);
        const bool is_regions = !is_concepts && equals(name.ptr(), n.regions);
        if (!is_concepts && !is_regions) {
            clear_field(data, name.ptr());
            continue;
        }
        Py_ssize_t size = PySequence_Size(field);
        if (size < 0)
            throw nb::python_error();
        keep.assign(static_cast<size_t>(size), 0);
        Py_ssize_t kept = 0;
        for (Py_ssize_t i = 0; i < size; ++i) {
            PyObject *element_raw = PySequence_GetItem(field, i);
            if (!element_raw)
                throw nb::python_error();
            nb::object element = nb::steal(element_raw);
            bool passed;
            if (is_concepts) {
                nb::object id = get(element.ptr(), n.id);
                PyObject *config = PyDict_GetItemWithError(configs.ptr(), id.ptr());
                if (!config && PyErr_Occurred())
                    throw nb::python_error();
                passed = filter_concept(config ? config_of(config) : nullptr, element.ptr(), data_type, parent);
            } else {
                passed = filter_region(element.ptr());
            }
            keep[static_cast<size_t>(i)] = passed;
            kept += passed;
        }
        if (kept > 0) {
            if (kept < size)
                drop_unkept(field, keep);
            has_concepts = true;
        } else {
            clear_field(data, name.ptr());
        }
    }
    return has_concepts;
}

bool ConceptFilter::filter_region(PyObject *region) {
    nb::object info = get(region, n.region_info);
    PyObject *has = PyObject_CallMethodOneArg(info.ptr(), n.HasField, n.bounding_box);
    if (!has)
        throw nb::python_error();
    nb::object has_ref = nb::steal(has);
    if (!glue::truthy(has))
        return false;
    nb::object data = get(region, n.data);
    RegionBox box{region};
    return filter(data.ptr(), g_bounding_box, &box);
}

void filter_init(ConceptFilter *self, nb::handle task_concepts) {
    ConceptFilter *f = new (self) ConceptFilter();
    try {
        for (nb::handle tc : task_concepts) {
            nb::object config = tc.attr("auto_annotation_config");
            std::uint64_t types = nb::cast<std::uint64_t>(config.attr("annotation_data_types"));
            std::uint64_t unsupported = types & ~g_supported;
            if (unsupported != 0) {
                PyErr_SetString(PyExc_NotImplementedError,
                                ("Unsupported annotation data types: " + std::to_string(unsupported)).c_str());
                throw nb::python_error();
            }
            std::int64_t code = nb::cast<std::int64_t>(config.attr("status_code"));
            if (code != g_annotation_success) {
                PyErr_SetString(PyExc_NotImplementedError,
                                ("Unsupported status code: " + std::to_string(code)).c_str());
                throw nb::python_error();
            }
            nb::object built = nb::cast(new ConceptFilterConfig(tc), nb::rv_policy::take_ownership);
            f->all_configs[tc.attr("concept").attr("id")] = built;
        }
        f->refresh_active_configs();
    } catch (...) {
        f->~ConceptFilter();
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// ConceptFilterRefresher
// ---------------------------------------------------------------------------------------------

// Waits on a threading.Event for at most `seconds`; true when it is set. On the main thread the wait
// runs in short slices with signal handlers run between them.
bool wait_event(nb::handle event, double seconds) {
    if (seconds < 0)
        seconds = 0;
    if (!glue::is_main_thread())
        return glue::truthy(event.attr("wait")(seconds));
    auto deadline = glue::Clock::now() + std::chrono::duration_cast<glue::Clock::duration>(
                                              std::chrono::duration<double>(seconds));
    for (;;) {
        double remaining = std::chrono::duration<double>(deadline - glue::Clock::now()).count();
        double slice = std::min(std::max(remaining, 0.0), 0.02);
        if (glue::truthy(event.attr("wait")(slice)))
            return true;
        if (glue::Clock::now() >= deadline)
            return false;
        glue::check_signals();
    }
}

// Waits for a thread to end; on the main thread in short slices, running signal handlers.
void join_thread(nb::handle thread) {
    if (!glue::is_main_thread()) {
        thread.attr("join")();
        return;
    }
    while (glue::truthy(thread.attr("is_alive")())) {
        thread.attr("join")(0.02);
        glue::check_signals();
    }
}

void refresher_init(nb::handle self, nb::handle concept_filter, nb::handle logger, nb::handle interval,
                    nb::handle inactive_callback) {
    self.attr("concept_filter") = concept_filter;
    self.attr("logger") = logger;
    self.attr("interval") = interval;
    self.attr("inactive_callback") = inactive_callback;
    nb::object threading = glue::import("threading");
    self.attr("_stop_event") = threading.attr("Event")();
    self.attr("_refresh_thread") =
        threading.attr("Thread")(nb::arg("target") = self.attr("_refresh_loop"),
                                 nb::arg("name") = kRefreshThreadName, nb::arg("daemon") = true);
}

void refresher_start(nb::handle self) { self.attr("_refresh_thread").attr("start")(); }

void refresher_stop(nb::handle self, bool wait) {
    self.attr("_stop_event").attr("set")();
    if (!wait)
        return;
    nb::object thread = self.attr("_refresh_thread");
    if (glue::truthy(thread.attr("is_alive")()))
        join_thread(thread);
}

void refresh_loop_body(nb::handle self) {
    nb::object stop_event = self.attr("_stop_event");
    bool last_active = glue::truthy(self.attr("concept_filter").attr("is_active")());
    for (;;) {
        if (wait_event(stop_event, seconds_of(self.attr("interval"))))
            return;
        nb::object concept_filter = self.attr("concept_filter");
        concept_filter.attr("refresh_active_configs")();
        bool current_active = glue::truthy(concept_filter.attr("is_active")());
        if (last_active && !current_active) {
            self.attr("logger").attr("warning")("Task became inactive due to time_of_day_range.");
            nb::object callback = self.attr("inactive_callback");
            if (!callback.is_none())
                callback();
        }
        last_active = current_active;
    }
}

void refresh_loop(nb::handle self) {
    // While the loop runs, the exit hook can end its wait before the interpreter finalises.
    nb::object thread = glue::import("threading").attr("current_thread")();
    nb::handle running(g_running_loops);
    running[thread] = self.attr("_stop_event");
    try {
        refresh_loop_body(self);
    } catch (...) {
        if (PyDict_DelItem(running.ptr(), thread.ptr()) < 0)
            PyErr_Clear();
        throw;
    }
    if (PyDict_DelItem(running.ptr(), thread.ptr()) < 0)
        PyErr_Clear();
}

// Before the interpreter joins its threads at exit: ends every running refresh loop's wait and gives
// each loop a moment to leave native code, so no daemon refresh thread is unwound by finalisation.
void stop_refresh_loops_at_exit() {
    nb::dict running = nb::borrow<nb::dict>(nb::borrow<nb::dict>(g_running_loops).attr("copy")());
    for (auto [thread, event] : running)
        event.attr("set")();
    for (auto [thread, event] : running)
        if (!thread.is(glue::import("threading").attr("current_thread")()))
            thread.attr("join")(1.0);
}

bool wait_for_task_activation(nb::handle self, nb::handle max_wait, nb::handle wait_interval,
                              nb::handle wait_callback) {
    nb::object concept_filter = self.attr("concept_filter");
    nb::object logger = self.attr("logger");
    nb::object stop_event = self.attr("_stop_event");
    concept_filter.attr("refresh_active_configs")();
    if (glue::truthy(concept_filter.attr("is_active")()))
        return true;
    logger.attr("warning")("Task is not active based on time_of_day_range.");
    while (!glue::truthy(concept_filter.attr("is_active")())) {
        nb::object until = concept_filter.attr("time_until_active")();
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
        nb::object timeout = until;
        if (!wait_interval.is_none()) {
            int shorter = PyObject_RichCompareBool(wait_interval.ptr(), until.ptr(), Py_LT);
            if (shorter < 0)
                throw nb::python_error();
            if (shorter)
                timeout = nb::borrow(wait_interval);
        }
        if (wait_event(stop_event, seconds_of(timeout)))
            return false;
        concept_filter.attr("refresh_active_configs")();
    }
    logger.attr("info")("Task is now active based on time_of_day_range.");
    return true;
}

// ---------------------------------------------------------------------------------------------
// Bindings
// ---------------------------------------------------------------------------------------------

RegionBox *optional_box(nb::handle region, RegionBox &storage) {
    if (region.is_none())
        return nullptr;
    storage.region = region.ptr();
    return &storage;
}

const geo::PreparedPolygon *optional_polygon(nb::handle polygon) {
    if (polygon.is_none())
        return nullptr;
    return &nb::cast<const geo::PreparedPolygon &>(polygon);
}

void bind_types(nb::module_ &m) {
    if (nb::handle existing = nb::type<ConceptFilter>(); existing.is_valid()) {
        m.attr("_PreparedPolygon") = nb::type<geo::PreparedPolygon>();
        m.attr("ConceptFilterConfig") = nb::type<ConceptFilterConfig>();
        m.attr("ConceptFilter") = existing;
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
        .def("__init__", &filter_init, nb::arg("task_concepts"))
        .def_prop_ro("_all_configs", [](ConceptFilter &f) { return f.all_configs; })
        .def_prop_ro("_active_configs", [](ConceptFilter &f) { return f.snapshot(); })
        .def("is_active", &ConceptFilter::is_active,
             "Returns True if there are any concepts that currently pass the filter based on time_of_day_range.")
        .def("is_empty", [](ConceptFilter &f) { return PyDict_GET_SIZE(f.all_configs.ptr()) == 0; })
        .def(
            "filter",
            [](ConceptFilter &f, nb::handle data, long data_type, nb::handle parent_region) {
                RegionBox storage{nullptr};
                return f.filter(data.ptr(), data_type, optional_box(parent_region, storage));
            },
            nb::arg("data"), nb::arg("data_type") = g_tag, nb::arg("parent_region").none() = nb::none(),
            "Modifies data to only include concepts that pass the filter.\n\n"
            "Returns:\n    bool: True if any concepts passed the filter, False otherwise.")
        .def_static(
            "_filter_concept",
            [](nb::handle filter_config, nb::handle prediction, long data_type, nb::handle parent_region) {
                RegionBox storage{nullptr};
                ConceptFilterConfig *config =
                    filter_config.is_none() ? nullptr : &nb::cast<ConceptFilterConfig &>(filter_config);
                return filter_concept(config, prediction.ptr(), data_type, optional_box(parent_region, storage));
            },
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
            auto [wait, start] = f.next_activation();
            return nb::make_tuple(wait, start);
        });
}

void body(nb::module_ &m) {
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI)
        throw nb::python_error();
    init_names();

    nb::object resources = glue::import("morvane_grpc.grpc.api.resources_pb2");
    nb::object status_code = glue::import("morvane_grpc.grpc.api.status.status_code_pb2");
    nb::object time_pb2 = glue::import("morvane_grpc.grpc.api.utils.time_pb2");
    g_tag = nb::cast<long>(resources.attr("TAG"));
    g_bounding_box = nb::cast<long>(resources.attr("BOUNDING_BOX"));
    g_annotation_success = nb::cast<long>(status_code.attr("ANNOTATION_SUCCESS"));
    g_supported = static_cast<std::uint64_t>(g_tag | g_bounding_box);
    if (!g_module) {
        g_time_of_day = nb::object(time_pb2.attr("TimeOfDay")).release().ptr();
        g_timedelta = glue::from_import("datetime", "timedelta").release().ptr();
        g_running_loops = nb::dict().release().ptr();
        glue::import("threading")
            .attr("_register_atexit")(nb::cpp_function(&stop_refresh_loops_at_exit,
                                                       nb::name("_stop_refresh_loops_at_exit")));
    }
    g_module = nb::borrow(m).release().ptr();

    m.attr("SUPPORTED_ANNOTATION_DATA_TYPES") = g_tag | g_bounding_box;
    bind_types(m);

    m.def(
        "_in_range", [](double value, nb::handle t) { return in_range(value, threshold_of(t)); }, nb::arg("value"),
        nb::arg("threshold"));
    m.def(
        "_is_above", [](double value, nb::handle t) { return is_above(value, threshold_of(t)); }, nb::arg("value"),
        nb::arg("threshold"));
    m.def(
        "_is_below", [](double value, nb::handle t) { return is_below(value, threshold_of(t)); }, nb::arg("value"),
        nb::arg("threshold"));
    m.def(
        "_is_region_in_polygon",
        [](nb::handle region, nb::handle polygon) {
            RegionBox storage{nullptr};
            return region_in_polygon(optional_box(region, storage), optional_polygon(polygon));
        },
        nb::arg("region").none(), nb::arg("polygon").none());

    m.def(
        "_time_of_day_to_seconds", [](nb::handle t) { return tod::to_seconds(tod_of(t)); }, nb::arg("tod"));
    m.def("_now_tod", [] { return make_tod(tod::now_utc()); }, "The current time of day in UTC.");
    m.def(
        "_is_time_of_day_range_active_at",
        [](nb::handle range, nb::handle at) {
            if (range.is_none())
                return true;
            tod::Range r = range_of(range);
            return tod::is_active_at(&r, tod_of(at));
        },
        nb::arg("time_of_day_range").none(), nb::arg("at"));
    m.def(
        "_time_until_time_of_day_range_active",
        [](nb::handle range, nb::handle now) {
            if (range.is_none())
                return timedelta_seconds(0.0);
            tod::Range r = range_of(range);
            return timedelta_seconds(tod::seconds_until_active(&r, tod_of(now)));
        },
        nb::arg("time_of_day_range").none(), nb::arg("now"));
    m.def(
        "_time_of_day_from_seconds", [](double seconds) { return make_tod(tod::from_seconds(seconds)); },
        nb::arg("seconds"));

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

glue::ModuleRegistrar reg(kModuleName, false, &body);

} // namespace

// What the sources of the concept filter module (morvane_protocol.utils.auto_annotation_task.concept_filter)
// share. The geometry and the window arithmetic live in utils/auto_annotation_task/geometry.cpp and
// time_of_day.cpp (no interpreter); these files bind them to the API messages.
//
// Where things are (utils/auto_annotation_task/concept_filter/):
//   module.cpp      the module body: message classes, field numbers and types read at load, the bindings
//   messages.cpp    reading the API messages (thresholds, times of day, boxes) and rewriting them in place
//   config.cpp      ConceptFilterConfig and the checks of a task concept's settings
//   filtering.cpp   ConceptFilter: the active set, its refresh, and the filtering of data, regions, concepts
//   refresher.cpp   ConceptFilterRefresher: the time-of-day refresh thread and the wait for a first window
#pragma once

#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/modules.hpp"

#include "morvane_protocol/utils/auto_annotation_task/geometry.hpp"
#include "morvane_protocol/utils/auto_annotation_task/prediction_filter.hpp"
#include "morvane_protocol/utils/auto_annotation_task/time_of_day.hpp"
#include "morvane_protocol/utils/thread_safety.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace morvane_protocol::utils::auto_annotation_task::concept_filter {

// ---- read at the module's load (module.cpp) -------------------------------------------------

extern glue::ProcessRef g_module;
extern glue::ProcessRef g_time_of_day; // time_pb2.TimeOfDay

extern long g_tag;
extern long g_bounding_box;
extern long g_annotation_success;
extern std::uint64_t g_supported;
extern const utils::auto_annotation_task::prediction_filter::Filter
    *g_engine; // field numbers and widths from the message descriptors

// ---- messages (messages.cpp) ----------------------------------------------------------------

bool get_bool(nanobind::handle obj, const char *name);
std::int64_t get_int(nanobind::handle obj, const char *name);

// The message's wire bytes, kept alive by the returned object.
nanobind::object serialized(PyObject *msg);
// Replaces the content of `msg` by the message in `bytes` (nothing when empty).
void replace_content(PyObject *msg, const std::string &bytes);
// msg.MergeFromString(bytes)
void merge_content(PyObject *msg, const std::string &bytes);
// A per-thread output buffer for the native pass; it keeps its capacity between calls.
std::string &output_buffer();
// The content of a bytes object, borrowed from it.
inline std::string_view view(nanobind::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

utils::auto_annotation_task::prediction_filter::Threshold threshold_of(nanobind::handle msg);
utils::auto_annotation_task::time_of_day::TimeOfDay tod_of(nanobind::handle msg);
utils::auto_annotation_task::time_of_day::Range range_of(nanobind::handle msg);
nanobind::object make_tod(const utils::auto_annotation_task::time_of_day::TimeOfDay &t);
// The current UTC time of day through the module's `_now_tod`, looked up at each use.
utils::auto_annotation_task::time_of_day::TimeOfDay current_tod();
// The box of a region given as a message: region.region_info.bounding_box, read as it is.
utils::auto_annotation_task::prediction_filter::Box box_of(PyObject *region);

// Runs geometry and wire code; their errors reach the interpreter as ValueError.
template <typename F> decltype(auto) native(F &&f) {
    return glue::as_python_errors(std::forward<F>(f));
}

// ---- ConceptFilterConfig (config.cpp) -------------------------------------------------------

struct ConceptFilterConfig {
    nanobind::object task_concept;
    nanobind::object polygon; // a _PreparedPolygon or None
    utils::auto_annotation_task::prediction_filter::Rule rule;
    utils::auto_annotation_task::time_of_day::Range range;

    explicit ConceptFilterConfig(nanobind::handle tc);
};

inline ConceptFilterConfig *config_of(PyObject *obj) {
    return nanobind::inst_ptr<ConceptFilterConfig>(obj);
}

// The time-of-day fields of a task concept's window must lie in their ranges.
void check_time_of_day_range(nanobind::handle range);

// ---- ConceptFilter (filtering.cpp) ----------------------------------------------------------

// One published set of active configs: the map shown to Python and its native index by concept id.
// Never changed once published.
struct ActiveSet {
    nanobind::dict configs;
    utils::auto_annotation_task::prediction_filter::Rules rules;
};

struct ConceptFilter {
    nanobind::dict all_configs; // concept id -> ConceptFilterConfig; fixed after construction
    utils::Mutex active_lock;   // guards the reference `active` only
    std::shared_ptr<const ActiveSet> active MORVANE_GUARDED_BY(active_lock); // replaced whole by each refresh
    nanobind::object logger;                                                 // the task's logger, or None
    bool warned_non_finite_box = false;                                      // guarded by the GIL

    ConceptFilter() : active(std::make_shared<ActiveSet>()), logger(nanobind::none()) {}

    // Runs the native filtering `f`; a box it found to be no box is reported once.
    template <typename F> bool decide(F &&f);

    std::shared_ptr<const ActiveSet> snapshot() MORVANE_EXCLUDES(active_lock);
    void publish(std::shared_ptr<const ActiveSet> fresh) MORVANE_EXCLUDES(active_lock);
    bool is_active() MORVANE_EXCLUDES(active_lock);
    void refresh_active_configs();
    std::pair<nanobind::object, nanobind::object> next_activation();
    // Rewrites `data` in place: its bytes are filtered natively and parsed back into it.
    bool filter(PyObject *data, std::uint64_t data_type,
                const utils::auto_annotation_task::prediction_filter::Box *parent);
    bool filter_region(PyObject *region);
};

void filter_init(ConceptFilter *self, nanobind::handle task_concepts, nanobind::handle logger);
// The static decision on one concept message; a passing concept is stamped in place.
bool filter_concept_message(nanobind::handle filter_config, nanobind::handle prediction, std::uint64_t data_type,
                            nanobind::handle parent_region);

// ---- ConceptFilterRefresher (refresher.cpp) -------------------------------------------------

// Adds ConceptFilterRefresher to the module.
void bind_refresher(nanobind::module_ &m);

} // namespace morvane_protocol::utils::auto_annotation_task::concept_filter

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

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

namespace utils::auto_annotation_task::concept_filter {

namespace geo = utils::auto_annotation_task::geometry;
namespace tod = utils::auto_annotation_task::time_of_day;
namespace pf = utils::auto_annotation_task::prediction_filter;

// ---- read at the module's load (module.cpp) -------------------------------------------------

extern glue::ProcessRef g_module;
extern glue::ProcessRef g_time_of_day; // time_pb2.TimeOfDay

extern long g_tag;
extern long g_bounding_box;
extern long g_annotation_success;
extern std::uint64_t g_supported;
extern const pf::Filter *g_engine; // field numbers and widths from the message descriptors

// ---- messages (messages.cpp) ----------------------------------------------------------------

bool get_bool(nb::handle obj, const char *name);
std::int64_t get_int(nb::handle obj, const char *name);

// The message's wire bytes, kept alive by the returned object.
nb::object serialized(PyObject *msg);
// Replaces the content of `msg` by the message in `bytes` (nothing when empty).
void replace_content(PyObject *msg, const std::string &bytes);
// msg.MergeFromString(bytes)
void merge_content(PyObject *msg, const std::string &bytes);
// A per-thread output buffer for the native pass; it keeps its capacity between calls.
std::string &output_buffer();
// The content of a bytes object, borrowed from it.
inline std::string_view view(nb::handle bytes) {
    return std::string_view(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

pf::Threshold threshold_of(nb::handle msg);
tod::TimeOfDay tod_of(nb::handle msg);
tod::Range range_of(nb::handle msg);
nb::object make_tod(const tod::TimeOfDay &t);
// The current UTC time of day through the module's `_now_tod`, looked up at each use.
tod::TimeOfDay current_tod();
// The box of a region given as a message: region.region_info.bounding_box, read as it is.
pf::Box box_of(PyObject *region);

// Runs geometry and wire code; their errors reach the interpreter as ValueError.
template <typename F> decltype(auto) native(F &&f) {
    return glue::as_python_errors(std::forward<F>(f));
}

// ---- ConceptFilterConfig (config.cpp) -------------------------------------------------------

struct ConceptFilterConfig {
    nb::object task_concept;
    nb::object polygon; // a _PreparedPolygon or None
    pf::Rule rule;
    tod::Range range;

    explicit ConceptFilterConfig(nb::handle tc);
};

inline ConceptFilterConfig *config_of(PyObject *obj) {
    return nb::inst_ptr<ConceptFilterConfig>(obj);
}

// The time-of-day fields of a task concept's window must lie in their ranges.
void check_time_of_day_range(nb::handle range);

// ---- ConceptFilter (filtering.cpp) ----------------------------------------------------------

// One published set of active configs: the map shown to Python and its native index by concept id.
// Never changed once published.
struct ActiveSet {
    nb::dict configs;
    pf::Rules rules;
};

struct ConceptFilter {
    nb::dict all_configs;                    // concept id -> ConceptFilterConfig; fixed after construction
    std::mutex active_lock;                  // guards the reference `active` only
    std::shared_ptr<const ActiveSet> active; // replaced whole by each refresh
    nb::object logger;                       // the task's logger, or None
    bool warned_non_finite_box = false;      // guarded by the GIL

    ConceptFilter() : active(std::make_shared<ActiveSet>()), logger(nb::none()) {}

    // Runs the native filtering `f`; a box it found to be no box is reported once.
    template <typename F> bool decide(F &&f);

    std::shared_ptr<const ActiveSet> snapshot();
    void publish(std::shared_ptr<const ActiveSet> fresh);
    bool is_active();
    void refresh_active_configs();
    std::pair<nb::object, nb::object> next_activation();
    // Rewrites `data` in place: its bytes are filtered natively and parsed back into it.
    bool filter(PyObject *data, std::uint64_t data_type, const pf::Box *parent);
    bool filter_region(PyObject *region);
};

void filter_init(ConceptFilter *self, nb::handle task_concepts, nb::handle logger);
// The static decision on one concept message; a passing concept is stamped in place.
bool filter_concept_message(nb::handle filter_config, nb::handle prediction, std::uint64_t data_type,
                            nb::handle parent_region);

// ---- ConceptFilterRefresher (refresher.cpp) -------------------------------------------------

// Adds ConceptFilterRefresher to the module.
void bind_refresher(nb::module_ &m);

} // namespace utils::auto_annotation_task::concept_filter

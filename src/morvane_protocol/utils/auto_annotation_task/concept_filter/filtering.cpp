// ConceptFilter: the set of concepts active at the current time of day, its refresh, and the filtering
// of a prediction's data, of one region and of one concept message.
#include "concept_filter.hpp"
#include "glue/checks.hpp"

#include "morvane_protocol/utils/auto_annotation_task/py_time.hpp"

#include <optional>

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::concept_filter {
namespace tod = utils::auto_annotation_task::time_of_day;
namespace pf = utils::auto_annotation_task::prediction_filter;

using auto_annotation_task::timedelta_from_seconds;

namespace {

// The warning, once per filter, about regions whose box is no box.
constexpr const char *kNonFiniteBoxWarning =
    "Dropped a predicted region whose bounding box has a coordinate that is not a finite number: it lies "
    "outside every polygon. Further such regions are dropped without a warning.";

} // namespace

// Clears the count of non-finite boxes before `f` runs, so that the count read after it belongs to
// this decision alone. The warning goes out at most once per filter. The flag is set even when the
// logger is None, so a logger cannot later get a first warning.
template <typename F> bool ConceptFilter::decide(F &&f) {
    pf::take_non_finite_boxes();
    bool kept = native(std::forward<F>(f));
    if (pf::take_non_finite_boxes() != 0 && !warned_non_finite_box) {
        warned_non_finite_box = true;
        if (!logger.is_none())
            logger.attr("warning")(kNonFiniteBoxWarning);
    }
    return kept;
}

// Copies the shared pointer under the lock and returns it. A caller then filters against a set
// that a concurrent publish cannot free, without holding the lock while it filters.
std::shared_ptr<const ActiveSet> ConceptFilter::snapshot() {
    utils::MutexLock lock(active_lock);
    return active;
}

// The lock covers only the pointer swap. After the swap, `fresh` holds the old set, which is
// released when the function returns.
void ConceptFilter::publish(std::shared_ptr<const ActiveSet> fresh) {
    {
        utils::MutexLock lock(active_lock);
        std::swap(active, fresh);
    }
    // The replaced set goes away here, outside the lock.
}

// Relies on `active` being set: filter_init always runs refresh_active_configs before it returns,
// and that publishes a set.
bool ConceptFilter::is_active() {
    utils::MutexLock lock(active_lock);
    return !active->rules.empty();
}

// Builds a whole new set and publishes it in one swap, so readers see either the old set or the
// new one, never a half-built one. `configs` keeps each config's Python object alive while `rules`
// points into it. For example, a window from 08:00 to 17:00 is included when the current time is
// 12:00.
void ConceptFilter::refresh_active_configs() {
    tod::TimeOfDay now = current_tod();
    auto fresh = std::make_shared<ActiveSet>();
    for (auto [key, value] : all_configs) {
        ConceptFilterConfig *config = config_of(value.ptr());
        if (tod::is_active_at(&config->range, now)) {
            fresh->configs[key] = value;
            fresh->rules[nb::cast<std::string>(key)] = &config->rule;
        }
    }
    publish(std::move(fresh));
}

// Scans every config for the shortest wait, comparing the timedeltas with Python's `<`. The first
// config is always taken, and a later one replaces it only when it is strictly shorter, so on a
// tie the earlier one in dict order wins. An empty filter gives (None, None).
std::pair<nb::object, nb::object> ConceptFilter::next_activation() {
    tod::TimeOfDay now = current_tod();
    nb::object best = nb::none();
    const ConceptFilterConfig *best_config = nullptr;
    for (auto [key, value] : all_configs) {
        ConceptFilterConfig *config = config_of(value.ptr());
        nb::object wait = timedelta_from_seconds(tod::seconds_until_active(&config->range, now));
        int shorter = 1;
        if (best_config) {
            shorter = glue::check(PyObject_RichCompareBool(wait.ptr(), best.ptr(), Py_LT));
        }
        if (shorter) {
            best = wait;
            best_config = config;
        }
    }
    if (!best_config)
        return {nb::none(), nb::none()};
    // The start message of that concept's range itself (a default one when the concept has none).
    return {best,
            best_config->task_concept.attr("auto_annotation_config").attr("time_of_day_range").attr("start")};
}

// The message is rewritten from the engine's output whether or not anything passed. When the
// output is empty, replace_content clears the message.
bool ConceptFilter::filter(PyObject *data, std::uint64_t data_type, const pf::Box *parent) {
    std::shared_ptr<const ActiveSet> set = snapshot();
    nb::object bytes = serialized(data);
    std::string &out = output_buffer();
    bool kept = decide([&] { return g_engine->filter_data(view(bytes), data_type, parent, set->rules, out); });
    replace_content(data, out);
    return kept;
}

// Unlike filter, a region that fails keeps its old content; it is rewritten only when kept.
bool ConceptFilter::filter_region(PyObject *region) {
    std::shared_ptr<const ActiveSet> set = snapshot();
    nb::object bytes = serialized(region);
    std::string &out = output_buffer();
    bool kept = decide([&] { return g_engine->filter_region(view(bytes), set->rules, out); });
    if (kept)
        replace_content(region, out);
    return kept;
}

// Constructs the filter in the storage that `self` already provides. Each concept is checked
// before it is built. Its data types must be a subset of g_supported; for example, types with one
// bit outside the mask report that bit's value. Its status code must equal ANNOTATION_SUCCESS, and
// its window must be on the clock. Configs are keyed by concept id, so a repeated id replaces the
// earlier entry. On any exception, the half-built filter is destroyed before rethrowing.
void filter_init(ConceptFilter *self, nb::handle task_concepts, nb::handle logger) {
    ConceptFilter *f = new (self) ConceptFilter();
    f->logger = nb::borrow(logger);
    try {
        for (nb::handle tc : task_concepts) {
            nb::object config = tc.attr("auto_annotation_config");
            std::uint64_t types = nb::cast<std::uint64_t>(config.attr("annotation_data_types"));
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
            nb::object built = nb::cast(new ConceptFilterConfig(tc), nb::rv_policy::take_ownership);
            f->all_configs[tc.attr("concept").attr("id")] = built;
        }
        f->refresh_active_configs();
    } catch (...) {
        f->~ConceptFilter();
        throw;
    }
}

// The static decision on one concept message; a passing concept is stamped in place.
bool filter_concept_message(nb::handle filter_config, nb::handle prediction, std::uint64_t data_type,
                            nb::handle parent_region) {
    // A None config gives the engine a null rule.
    const pf::Rule *rule =
        filter_config.is_none() ? nullptr : &nb::cast<ConceptFilterConfig &>(filter_config).rule;
    std::optional<pf::Box> box;
    if (!parent_region.is_none())
        box = box_of(parent_region.ptr());
    nb::object bytes = serialized(prediction.ptr());
    std::string appendix;
    bool passed = native(
        [&] { return g_engine->filter_concept(rule, view(bytes), data_type, box ? &*box : nullptr, appendix); });
    pf::take_non_finite_boxes(); // no filter here to report it
    // Here the engine's appendix is merged into the prediction rather than replacing it.
    if (passed)
        merge_content(prediction.ptr(), appendix);
    return passed;
}

} // namespace morvane_protocol::utils::auto_annotation_task::concept_filter

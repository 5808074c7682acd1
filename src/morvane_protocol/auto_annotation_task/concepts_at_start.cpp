// What the task's concept settings can never keep, told when the task thread begins: a threshold range that admits
// no score and a time-of-day window that starts where it ends are warned of, once per concept; a task none of
// whose concepts' windows can ever open fails, instead of waiting for a window or ending without a word.
#include "morvane_protocol/auto_annotation_task/task.hpp"
#include "morvane_protocol/utils/auto_annotation_task/prediction_filter.hpp"
#include "morvane_protocol/utils/auto_annotation_task/time_of_day.hpp"

#include <string>
#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::auto_annotation_task {

namespace {

namespace pf = utils::auto_annotation_task::prediction_filter;
namespace tod = utils::auto_annotation_task::time_of_day;

pf::Threshold threshold_of(nb::handle range) {
    return {nb::cast<double>(range.attr("lower")), nb::cast<double>(range.attr("upper")),
            glue::truthy(range.attr("is_lower_inclusive")), glue::truthy(range.attr("is_upper_inclusive"))};
}

tod::TimeOfDay time_of_day_of(nb::handle time) {
    return {nb::cast<std::int64_t>(time.attr("hours")), nb::cast<std::int64_t>(time.attr("minutes")),
            nb::cast<std::int64_t>(time.attr("seconds")), nb::cast<std::int64_t>(time.attr("nanos"))};
}

// The range as an interval: "[0.9, 0.1]", "(0.0, 0.0)", each bound as the interpreter writes a real.
nb::str interval_text(const pf::Threshold &t) {
    return nb::str("{}{}, {}{}")
        .format(t.lower_inclusive ? "[" : "(", nb::repr(nb::float_(t.lower)), nb::repr(nb::float_(t.upper)),
                t.upper_inclusive ? "]" : ")");
}

nb::str window_text(nb::handle window) {
    return nb::str("{} to {}")
        .format(format_time_of_day(window.attr("start")), format_time_of_day(window.attr("end")));
}

} // namespace

void tell_concepts_that_keep_nothing(nb::handle self) {
    nb::object logger = self.attr("logger");
    std::vector<nb::object> warnings;
    nb::list shut_windows;
    std::size_t concepts = 0;
    for (auto [id, config] : nb::borrow<nb::dict>(self.attr("concept_filter").attr("_all_configs"))) {
        ++concepts;
        nb::object settings = config.attr("task_concept").attr("auto_annotation_config");
        nb::object range = settings.attr("threshold_range");
        const pf::Threshold threshold = threshold_of(range);
        if (pf::admits_no_score(threshold))
            warnings.push_back(
                nb::str("concept '{}' can keep no prediction: its threshold_range {} admits no score")
                    .format(id, interval_text(threshold)));
        nb::object window = settings.attr("time_of_day_range");
        const tod::Range times{time_of_day_of(window.attr("start")), time_of_day_of(window.attr("end")),
                               glue::truthy(window.attr("is_start_inclusive")),
                               glue::truthy(window.attr("is_end_inclusive"))};
        if (tod::starts_where_it_ends(times)) {
            shut_windows.append(nb::str("concept '{}': {}").format(id, window_text(window)));
            warnings.push_back(
                nb::str("concept '{}' can keep no prediction: its time_of_day_range starts where it "
                        "ends ({}), which leaves it no time open")
                    .format(id, window_text(window)));
        }
    }
    if (concepts > 0 && nb::len(shut_windows) == concepts)
        raise(PyExc_RuntimeError, nb::str("No concept of the task can become active: each one's time_of_day_range "
                                          "starts where it ends, which leaves it no time open ({}).")
                                      .format(nb::str("; ").attr("join")(shut_windows)));
    for (const nb::object &warning : warnings)
        logger.attr("warning")(warning);
}

} // namespace morvane_protocol::auto_annotation_task

// ConceptFilterConfig: one task concept prepared for filtering, and the checks of its settings.
#include "concept_filter.hpp"

#include <vector>

namespace nb = nanobind;

namespace morvane_protocol::utils::auto_annotation_task::concept_filter {
namespace geo = utils::auto_annotation_task::geometry;

ConceptFilterConfig::ConceptFilterConfig(nb::handle tc) : task_concept(nb::borrow(tc)), polygon(nb::none()) {
    nb::object config = tc.attr("auto_annotation_config");
    rule.data_types = nb::cast<std::uint64_t>(config.attr("annotation_data_types"));
    rule.threshold = threshold_of(config.attr("threshold_range"));
    rule.concept_value = nb::cast<double>(tc.attr("concept").attr("value"));
    range = range_of(config.attr("time_of_day_range"));
    nb::object points = config.attr("polygon").attr("points");
    if (nb::len(points) > 0) {
        std::vector<geo::Point> vertices;
        for (nb::handle p : points)
            vertices.push_back({nb::cast<double>(p.attr("col")), nb::cast<double>(p.attr("row"))});
        auto *made = native([&] { return new geo::PreparedPolygon(vertices); });
        polygon = nb::cast(made, nb::rv_policy::take_ownership);
        rule.polygon = made;
    }
}

// The time-of-day fields of a task concept's window must lie in their ranges: a window outside the
// clock would give waits that are negative or longer than a day.
void check_time_of_day_range(nb::handle range) {
    struct FieldRange {
        const char *name;
        std::int64_t max;
    };
    static constexpr FieldRange kFields[] = {
        {"hours", 23}, {"minutes", 59}, {"seconds", 59}, {"nanos", 999'999'999}};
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

} // namespace morvane_protocol::utils::auto_annotation_task::concept_filter

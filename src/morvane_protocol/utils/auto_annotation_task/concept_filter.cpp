// Concept filters: score thresholds, a polygon and time-of-day windows.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.auto_annotation_task.concept_filter", false, &body);

} // namespace

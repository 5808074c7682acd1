// Task metrics: the record, its collector and uploader.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.auto_annotation_task.metrics", false, &body);

} // namespace

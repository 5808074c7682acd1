// The task logger and the frame logger.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.auto_annotation_task.logger", false, &body);

} // namespace

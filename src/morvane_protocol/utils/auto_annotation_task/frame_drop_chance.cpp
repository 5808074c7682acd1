// The PID-controlled chance of dropping live-stream frames.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    glue::import("morvane_protocol.utils.pid_controller");
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.auto_annotation_task.frame_drop_chance", false, &body);

} // namespace

// Probing of videos with ffprobe.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    glue::import("morvane_protocol.utils.ffmpeg");
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.video_metadata", false, &body);

} // namespace

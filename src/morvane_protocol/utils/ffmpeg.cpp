// The ffmpeg protocol whitelist and the redaction of command lines for logs.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.ffmpeg", false, &body);

} // namespace

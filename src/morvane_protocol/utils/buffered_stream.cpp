// Unbuffered and buffered wrappers of response iterators.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    glue::import("morvane_protocol.utils.constants");
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.buffered_stream", false, &body);

} // namespace

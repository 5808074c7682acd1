// Unbuffered and buffered wrappers of response iterators.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    glue::import("morvane_protocol.utils.constants");
    // Least stand-in until the stream wrappers are in place.
    glue::PyClass(m, "UnbufferedStream", {}).finish();
}

glue::ModuleRegistrar reg("morvane_protocol.utils.buffered_stream", false, &body);

} // namespace

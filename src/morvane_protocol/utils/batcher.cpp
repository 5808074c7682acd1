// Groups annotations into upload batches.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.batcher", false, &body);

} // namespace

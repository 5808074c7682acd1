// Calls a handler when nothing has fed the watchdog for an interval.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.watchdog", false, &body);

} // namespace

// A thread pool whose pending queue is bounded: it blocks or drops when full.
#include "glue/glue.hpp"

namespace {

void body(nb::module_ &m) {
    (void)m;
}

glue::ModuleRegistrar reg("morvane_protocol.utils.thread_pool_executor_limited_deque", false, &body);

} // namespace

// The work polling: polling loops, one ProcessRunnerItems stream per iteration, the request paths.
#include "base_runner.hpp"

namespace base_runner {

void define_polling_functions(nb::module_ &m) { (void)m; }

void define_polling_members(glue::PyClass &cls) {
    // Until the work polling is in place: poll nothing, return once the runner is stopped.
    cls.def("_long_poll_loop", [](nb::handle self) {
        nb::handle logger = self.attr("logger");
        logger.attr("info")("Starting %d threads...", self.attr("num_parallel_polls"));
        while (!nb::cast<bool>(self.attr("is_stop")))
            glue::sleep(0.05);
    });
    cls.def("_truncate_runner_item_output",
            [](nb::handle, nb::handle result) { return nb::make_tuple(result, false); });
}

} // namespace base_runner

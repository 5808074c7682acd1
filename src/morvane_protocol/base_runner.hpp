// The runner module is built from two sources: base_runner.cpp (the runner class, its lifecycle and
// the cancellation machinery) and base_runner_polling.cpp (the work polling). These are the hooks
// through which the polling code adds its parts to the module and to the class.
#pragma once

#include "glue/glue.hpp"

namespace base_runner {

// Module-level functions of the work polling: `safe_copy_field` and `process_chunked_request`.
void define_polling_functions(nb::module_ &m);

// Members of `BaseRunner` that the work polling defines: `_long_poll_loop` and
// `_truncate_runner_item_output`, in that order, right after `check_admission`.
void define_polling_members(glue::PyClass &cls);

} // namespace base_runner

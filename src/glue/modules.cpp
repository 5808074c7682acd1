/*
 * Supplies the RuntimeError that ProcessRef::get raises when nothing has been set yet.
 */
#include "glue/modules.hpp"

#include "glue/errors.hpp"

namespace morvane_protocol::glue {

void ProcessRef::raise_unset() {
    raise(PyExc_RuntimeError, "a morvane_protocol module was used before it was loaded");
}

} // namespace morvane_protocol::glue

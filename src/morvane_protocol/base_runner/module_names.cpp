// The runner module's names as the work polling reads them, at use time (tests patch them): a name with the
// module it came from as fallback, EXTRA_LOGS, the constants in seconds.
#include "glue/checks.hpp"
#include "morvane_protocol/base_runner/polling.hpp"

namespace nb = nanobind;

namespace morvane_protocol::base_runner::polling {

nb::object imported(const char *name, const char *source_module) {
    nb::object value = nb::getattr(g_module.get(), name, nb::handle());
    if (value.is_valid())
        return value;
    return glue::from_import(source_module, name);
}

bool extra_logs() {
    return truthy(g_module.attr("EXTRA_LOGS"));
}

double as_double(nb::handle h) {
    double v = glue::check_number(PyFloat_AsDouble(h.ptr()));
    return v;
}

double const_seconds(const char *name) {
    return as_double(g_module.attr(name));
}

} // namespace morvane_protocol::base_runner::polling

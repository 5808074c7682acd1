// A PID controller: the binding of the native controller as PIDController.
#include "glue/errors.hpp"
#include "glue/glue.hpp"
#include "glue/native_types.hpp"
#include "morvane_protocol/utils/pid_control.hpp"

#include <limits>

namespace nb = nanobind;

namespace morvane_protocol {
namespace {

using utils::PidControl;

// Infinite defaults leave the integral unbounded, the same defaults as the native constructor, so
// the two agree when the bounds are omitted.
constexpr double kInf = std::numeric_limits<double>::infinity();

void body(nb::module_ &m) {
    // When this returns true the class is not defined a second time.
    if (glue::reattach_bound_type<PidControl>(m, "PIDController"))
        return;
    nb::class_<PidControl>(
        m, "PIDController",
        "A discrete PID controller whose integral decays exponentially with time and is held between "
        "integral_min and integral_max.")
        .def(
            "__init__",
            [](PidControl *self, double kp, double ki, double kd, double rate, double lo, double hi) {
                // nanobind hands __init__ uninitialised storage, so the controller is built in
                // place; a refused argument (kp = -1, or integral_min = integral_max = 0) throws
                // std::invalid_argument inside as_python_errors.
                glue::as_python_errors([&] { new (self) PidControl(kp, ki, kd, rate, lo, hi); });
            },
            nb::arg("kp"), nb::arg("ki"), nb::arg("kd"), nb::arg("integral_decay_rate") = 0.0,
            nb::arg("integral_min") = -kInf, nb::arg("integral_max") = kInf)
        .def(
            "compute",
            [](PidControl &pid, double setpoint, double measured_value, double dt) {
                // A dt of 0 or NaN throws before any state changes, so _integral and _prev_error
                // keep their values for the next call.
                return glue::as_python_errors([&] { return pid.compute(setpoint, measured_value, dt); });
            },
            nb::arg("setpoint"), nb::arg("measured_value"), nb::arg("dt") = 1.0,
            "One control step: the output for `measured_value` against `setpoint` after a time step `dt`.")
        .def_rw("kp", &PidControl::kp)
        .def_rw("ki", &PidControl::ki)
        .def_rw("kd", &PidControl::kd)
        .def_rw("integral_decay_rate", &PidControl::integral_decay_rate)
        .def_rw("integral_min", &PidControl::integral_min)
        .def_rw("integral_max", &PidControl::integral_max)
        .def_rw("_prev_error", &PidControl::prev_error)
        .def_rw("_integral", &PidControl::integral);
}

// Registers body under this module name with the flag false.
glue::ModuleRegistrar reg("morvane_protocol.utils.pid_controller", false, &body);

} // namespace
} // namespace morvane_protocol

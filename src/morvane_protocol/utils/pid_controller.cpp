// A PID controller: the binding of the native controller as PIDController.
#include "glue/glue.hpp"
#include "morvane_protocol/utils/pid.hpp"

#include <limits>

namespace {

using morvane::control::Pid;

constexpr double kInf = std::numeric_limits<double>::infinity();

void body(nb::module_ &m) {
    if (nb::handle existing = nb::type<Pid>(); existing.is_valid()) {
        m.attr("PIDController") = existing;
        return;
    }
    nb::class_<Pid>(m, "PIDController",
                    "A discrete PID controller whose integral decays exponentially with time and is held between "
                    "integral_min and integral_max.")
        .def(nb::init<double, double, double, double, double, double>(), nb::arg("kp"), nb::arg("ki"),
             nb::arg("kd"), nb::arg("integral_decay_rate") = 0.0, nb::arg("integral_min") = -kInf,
             nb::arg("integral_max") = kInf)
        .def("compute", &Pid::compute, nb::arg("setpoint"), nb::arg("measured_value"), nb::arg("dt") = 1.0,
             "One control step: the output for `measured_value` against `setpoint` after a time step `dt`.")
        .def_rw("kp", &Pid::kp)
        .def_rw("ki", &Pid::ki)
        .def_rw("kd", &Pid::kd)
        .def_rw("integral_decay_rate", &Pid::integral_decay_rate)
        .def_rw("integral_min", &Pid::integral_min)
        .def_rw("integral_max", &Pid::integral_max)
        .def_rw("_prev_error", &Pid::prev_error)
        .def_rw("_integral", &Pid::integral);
}

glue::ModuleRegistrar reg("morvane_protocol.utils.pid_controller", false, &body);

} // namespace

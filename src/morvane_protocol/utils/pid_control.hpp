// A discrete proportional-integral-derivative controller with a decaying, bounded integral.
//
// Plain C++: no interpreter types. The controller has no lock; its owner serialises the calls of
// compute().
#pragma once

#include <limits>

namespace morvane_protocol::utils {

class PidControl {
public:
    // Throws std::invalid_argument with the message of the first check that fails: each gain and the
    // decay rate must be non-negative, and integral_min must be below integral_max.
    PidControl(double kp, double ki, double kd, double integral_decay_rate = 0.0,
               double integral_min = -std::numeric_limits<double>::infinity(),
               double integral_max = std::numeric_limits<double>::infinity());

    // One control step over a time step `dt` (> 0, else std::invalid_argument and nothing changes):
    // the integral decays by exp(-rate * dt), gains error * dt and is clamped into its bounds; the
    // derivative is (error - previous error) / dt. Returns kp * error + ki * integral + kd * derivative.
    double compute(double setpoint, double measured_value, double dt = 1.0);

    double kp;
    double ki;
    double kd;
    double integral_decay_rate;
    double integral_min;
    double integral_max;
    double prev_error = 0.0;
    double integral = 0.0;
};

} // namespace morvane_protocol::utils

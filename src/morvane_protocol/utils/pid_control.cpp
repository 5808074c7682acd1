#include "morvane_protocol/utils/pid_control.hpp"

#include <cmath>
#include <stdexcept>

namespace morvane_protocol::utils {

namespace {

// Each store comes after its own check, so a refused controller never holds a half-checked value.
double non_negative(double value, const char *message) {
    if (value < 0)
        throw std::invalid_argument(message);
    return value;
}

} // namespace

PidControl::PidControl(double kp_, double ki_, double kd_, double integral_decay_rate_, double integral_min_,
                       double integral_max_)
    : kp(non_negative(kp_, "Proportional gain (kp) must be non-negative.")),
      ki(non_negative(ki_, "Integral gain (ki) must be non-negative.")),
      kd(non_negative(kd_, "Derivative gain (kd) must be non-negative.")),
      integral_decay_rate(non_negative(integral_decay_rate_, "Integral decay rate must be non-negative.")),
      integral_min(integral_min_), integral_max(integral_max_) {
    if (integral_min_ >= integral_max_)
        throw std::invalid_argument("integral_min must be less than integral_max.");
}

double PidControl::compute(double setpoint, double measured_value, double dt) {
    // A time step that is not a number is refused as well: it would turn the integral into NaN, which
    // the clamp then pins to integral_min, and every later output would be wrong.
    if (!(dt > 0))
        throw std::invalid_argument("Time step (dt) must be greater than 0.");
    const double error = setpoint - measured_value;
    // Without decay the factor is exactly 1, also for an infinite time step.
    if (integral_decay_rate != 0.0)
        integral = integral * std::exp(-integral_decay_rate * dt);
    integral = integral + error * dt;
    // min and max keep their first argument unless the second is strictly smaller / greater.
    double bounded = integral_max < integral ? integral_max : integral;
    integral = bounded > integral_min ? bounded : integral_min;
    const double derivative = (error - prev_error) / dt;
    const double output = kp * error + ki * integral + kd * derivative;
    prev_error = error;
    return output;
}

} // namespace morvane_protocol::utils

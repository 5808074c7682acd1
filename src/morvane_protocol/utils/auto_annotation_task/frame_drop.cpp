/*
 * Derives the frame-drop controller's setup numbers as pure functions: a queue's setpoint and
 * head-room from its size, and PID gains and integral bounds scaled by the error range.
 */
#include "morvane_protocol/utils/auto_annotation_task/frame_drop.hpp"

#include <cmath>
#include <stdexcept>

namespace morvane_protocol::utils::auto_annotation_task::pacing {

QueueSetpoint queue_setpoint(double max_queue_size) {
    if (max_queue_size <= 0)
        throw std::invalid_argument("max_queue_size must be positive.");
    const double threshold = max_queue_size * 0.1;
    const double remaining = max_queue_size - threshold;
    // For example, size 1 gives 0.1 and 0.9 and is refused here; size 2 gives 0.2 and 1.8.
    if (remaining < 1)
        throw std::invalid_argument("queue_remaining_capacity must be greater than or equal with 1");
    return {threshold, remaining};
}

PidSettings pid_settings(double min_error, double max_error) {
    const double max_abs_error = std::fmax(std::fabs(max_error), std::fabs(min_error));
    const double kp = 0.4 / max_abs_error;
    const double kd = 0.2 / (max_error - min_error);
    const double ki = 0.095 / max_abs_error;
    // The integral bounds are divided by ki, so ki times the bounded integral stays within [-0.8,
    // 0.1].
    return {kp, kd, ki, 0.1, -0.8 / ki, 0.1 / ki};
}

} // namespace morvane_protocol::utils::auto_annotation_task::pacing

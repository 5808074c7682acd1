// Arithmetic of the live-stream frame-drop chance: a PID step on the upload backlog, turned into a
// chance between 0.0 and 0.9, at most once per update interval.
//
// Plain C++: no interpreter types, no locks. The binding serialises the calls.
#pragma once

#include "glue/clock.hpp"
#include "morvane_protocol/utils/auto_annotation_task/durations.hpp"
#include "morvane_protocol/utils/pid_control.hpp"

#include <cstdint>

namespace morvane_protocol::utils::auto_annotation_task::pacing {

// Setpoint and head-room of a bounded queue of `max_queue_size` slots: the setpoint is a tenth of the
// size, the remaining capacity the rest. Throws std::invalid_argument for a size of 0 or less, or
// for one whose remaining capacity is below 1 (a single slot).
struct QueueSetpoint {
    double threshold;
    double remaining_capacity;
};
QueueSetpoint queue_setpoint(double max_queue_size);

// Constructor arguments of the PID controller for errors between `min_error` (a full queue) and
// `max_error` (an empty one).
struct PidSettings {
    double kp;
    double kd;
    double ki;
    double integral_decay_rate;
    double integral_min;
    double integral_max;
};
PidSettings pid_settings(double min_error, double max_error);

class FrameDropChance {
public:
    static constexpr double kMinValue = 0.0;
    static constexpr double kMaxValue = 0.9;

    // `interval_us`: the least time between two adjustments; `now_us` the construction time.
    FrameDropChance(double threshold, std::int64_t interval_us, std::int64_t now_us)
        : threshold_(threshold), interval_us_(interval_us), last_update_us_(now_us) {}

    std::int64_t since_last_update(std::int64_t now_us) const { return now_us - last_update_us_; }
    bool due(std::int64_t now_us) const { return since_last_update(now_us) >= interval_us_; }

    // One unit PID step towards the setpoint with `pending` tasks waiting; the negated output becomes
    // the chance, stamped at the end of the step.
    double adjust(utils::PidControl &pid, double pending) {
        const double output = pid.compute(threshold_, pending);
        return set(-output, glue::monotonic_us());
    }

    // Clamps `value` into [kMinValue, kMaxValue], stores it and stamps the time.
    double set(double value, std::int64_t now_us) {
        if (value < kMinValue)
            value = kMinValue;
        if (value > kMaxValue)
            value = kMaxValue;
        current_ = value;
        last_update_us_ = now_us;
        return current_;
    }

    double value() const { return current_; }
    double threshold() const { return threshold_; }
    std::int64_t last_update_us() const { return last_update_us_; }

private:
    double threshold_;
    std::int64_t interval_us_;
    std::int64_t last_update_us_;
    double current_ = 0.0;
};

} // namespace morvane_protocol::utils::auto_annotation_task::pacing

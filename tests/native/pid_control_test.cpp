// The proportional-integral-derivative step (utils/pid_control).
#include "morvane_protocol/utils/pid_control.hpp"

#include <doctest/doctest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

using morvane_protocol::utils::PidControl;

// With kp 2, ki 0.5 and kd 1 the first step gives 6 + 0.75 + 6 = 12.75 and the second 2 + 1.75 - 1
// = 2.75; the second holds only because the integral and the previous error carry over from the
// first call.
TEST_CASE("each term of a step") {
    PidControl pid(2.0, 0.5, 1.0);
    // error 3 over dt 0.5: integral 1.5, derivative (3 - 0) / 0.5 = 6.
    CHECK(pid.compute(10.0, 7.0, 0.5) == doctest::Approx(2.0 * 3 + 0.5 * 1.5 + 1.0 * 6));
    // error 1 over dt 2: integral 1.5 + 2 = 3.5, derivative (1 - 3) / 2 = -1.
    CHECK(pid.compute(10.0, 9.0, 2.0) == doctest::Approx(2.0 * 1 + 0.5 * 3.5 - 1.0));
    // prev_error keeps the latest step's error, the value the next step's derivative subtracts.
    CHECK(pid.prev_error == 1.0);
}

TEST_CASE("the integral decays, then is clamped into its bounds") {
    // A decay rate of log 2 halves the integral over a time step of 1, and the integral is clamped
    // into [-1, 4].
    PidControl pid(0.0, 1.0, 0.0, std::log(2.0), -1.0, 4.0);
    pid.integral = 2.0;
    // Halved by the decay over dt 1, then the error's 1.
    CHECK(pid.compute(1.0, 0.0, 1.0) == doctest::Approx(2.0));
    // The integral 2 halves to 1 and the error 100 takes it to 101, clamped to 4; the next step
    // halves 4 to 2 and adds -100, giving -98, clamped to -1.
    CHECK(pid.compute(100.0, 0.0, 1.0) == 4.0);   // clamped at the top
    CHECK(pid.compute(-100.0, 0.0, 1.0) == -1.0); // and at the bottom
    // Without decay an infinite time step leaves the factor 1 (no 0 * inf): the clamp still holds.
    PidControl plain(0.0, 1.0, 0.0, 0.0, -1.0, 4.0);
    CHECK(plain.compute(1.0, 0.0, std::numeric_limits<double>::infinity()) == 4.0);
}

TEST_CASE("a time step that is not positive is refused and changes nothing") {
    PidControl pid(1.0, 1.0, 1.0);
    pid.compute(5.0, 0.0, 1.0);
    // NaN is refused as well, since it is not greater than 0.
    for (double dt : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        CAPTURE(dt);
        CHECK_THROWS_WITH_AS(pid.compute(1.0, 0.0, dt), "Time step (dt) must be greater than 0.",
                             std::invalid_argument);
        // The first step left integral 5 (error 5 over dt 1) and prev_error 5, and a refused step
        // keeps both.
        CHECK(pid.integral == 5.0);
        CHECK(pid.prev_error == 5.0);
    }
}

TEST_CASE("the settings are checked in order, with the message of the first that fails") {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double kp, ki, kd, rate, lo, hi;
        const char *message;
    };
    // Most cases also break a setting checked later, so the expected message shows which check
    // comes first.
    const Case cases[] = {
        {-1, -1, 0, 0, -inf, inf, "Proportional gain (kp) must be non-negative."},
        {0, -1, -1, 0, -inf, inf, "Integral gain (ki) must be non-negative."},
        {0, 0, -0.1, -1, -inf, inf, "Derivative gain (kd) must be non-negative."},
        {0, 0, 0, -1, 1, 0, "Integral decay rate must be non-negative."},
        {0, 0, 0, 0, 1, 1, "integral_min must be less than integral_max."},
        {0, 0, 0, 0, 2, 1, "integral_min must be less than integral_max."},
    };
    for (const Case &c : cases) {
        CAPTURE(c.message);
        CHECK_THROWS_WITH_AS(PidControl(c.kp, c.ki, c.kd, c.rate, c.lo, c.hi), c.message, std::invalid_argument);
    }
    // Both bounds may be negative; only a lower bound below the upper one is required.
    CHECK_NOTHROW(PidControl(0, 0, 0, 0, -1, -0.5));
}

"""PIDController: construction checks, control steps against numbers worked out by hand, time-step errors."""

import math

import pytest

from morvane_protocol.utils.pid_controller import PIDController



@pytest.mark.parametrize(
    "kwargs, message",
    [
        (dict(kp=-1, ki=0, kd=0), "Proportional gain (kp) must be non-negative."),
        (dict(kp=0, ki=-0.5, kd=0), "Integral gain (ki) must be non-negative."),
        (dict(kp=0, ki=0, kd=-1e-9), "Derivative gain (kd) must be non-negative."),
        (dict(kp=0, ki=0, kd=0, integral_decay_rate=-0.1), "Integral decay rate must be non-negative."),
        (dict(kp=0, ki=0, kd=0, integral_min=1, integral_max=1), "integral_min must be less than integral_max."),
        (dict(kp=0, ki=0, kd=0, integral_min=2, integral_max=1), "integral_min must be less than integral_max."),
        # The checks run in order: only the first failure is reported.
        (dict(kp=-1, ki=-1, kd=0, integral_min=1, integral_max=1), "Proportional gain (kp) must be non-negative."),
    ],
)
def test_constructor_refuses_bad_settings_with_the_first_failed_check(kwargs, message):
    with pytest.raises(ValueError) as info:
        PIDController(**kwargs)
    assert str(info.value) == message


def test_constructor_keeps_its_settings_and_starts_at_zero():
    pid = PIDController(-0.0, 0, 0)  # zero gains and -0.0 are accepted
    assert (pid.kp, pid.ki, pid.kd, pid.integral_decay_rate) == (0.0, 0.0, 0.0, 0.0)
    assert pid.integral_min == -math.inf and pid.integral_max == math.inf
    assert (pid._integral, pid._prev_error) == (0.0, 0.0)
    pid = PIDController(1, 2, 3, 0.5, -4, 4)  # by position
    assert (pid.kp, pid.ki, pid.kd, pid.integral_decay_rate, pid.integral_min, pid.integral_max) == (1, 2, 3, 0.5, -4, 4)


@pytest.mark.parametrize(
    "settings, calls, outputs, integral",
    [
        # kp 1, ki 0.5, kd 0.25:
        # compute(10, 4): error 6, integral 6, derivative 6/1 -> 6 + 3 + 1.5 = 10.5
        # compute(10, 8): error 2, integral 8, derivative (2-6)/1 = -4 -> 2 + 4 - 1 = 5.0
        (dict(kp=1.0, ki=0.5, kd=0.25), [(10, 4), (10, 8)], [10.5, 5.0], 8.0),
        # dt 0.5: error 6, integral 6*0.5 = 3, derivative 6/0.5 = 12 -> 6 + 1.5 + 3 = 10.5
        (dict(kp=1.0, ki=0.5, kd=0.25), [(10, 4, 0.5)], [10.5], 3.0),
        # Same error twice: the second derivative is 0 -> 6 + 0.5*12 + 0 = 12.0
        (dict(kp=1.0, ki=0.5, kd=0.25), [(10, 4), (10, 4)], [10.5, 12.0], 12.0),
        # Decay 0.1, bounds [-1, 5], ki 1 only:
        # compute(3, 0): integral 0*e^-0.1 + 3 = 3 -> 3.0
        # compute(3, 0): 3*e^-0.1 + 3 = 5.714... clamped to 5 -> 5.0
        # compute(0, 4): 5*e^-0.1 - 4 = 0.5241870901797974 (decays from the clamped 5)
        (
            dict(kp=0, ki=1, kd=0, integral_decay_rate=0.1, integral_min=-1, integral_max=5),
            [(3, 0), (3, 0), (0, 4)],
            [3.0, 5.0, 0.5241870901797974],
            0.5241870901797974,
        ),
        # Lower bound: error -10 each step, integral -10 -> clamped to -1; then -1*e^-0.1 - 10 -> -1 again.
        (
            dict(kp=0, ki=1, kd=0, integral_decay_rate=0.1, integral_min=-1, integral_max=5),
            [(0, 10), (0, 10)],
            [-1.0, -1.0],
            -1.0,
        ),
        # dt 2 with decay 0.1: integral 4*e^-0.2... first call: 0 + 2*2 = 4; second: 4*e^-0.2 + 2*2 = 7.274923...
        # outputs ki*integral: 4.0, then 7.274923012311928
        (dict(kp=0, ki=1, kd=0, integral_decay_rate=0.1), [(2, 0, 2), (2, 0, 2)], [4.0, 7.274923012311928], 7.274923012311928),
    ],
)
def test_compute_matches_hand_worked_steps(settings, calls, outputs, integral):
    pid = PIDController(**settings)
    got = [pid.compute(*call) for call in calls]
    assert got == pytest.approx(outputs, rel=1e-12)
    assert pid._integral == pytest.approx(integral, rel=1e-12)


def test_default_bounds_never_clamp_and_keywords_work():
    pid = PIDController(kp=0, ki=1, kd=0)
    for _ in range(3):
        out = pid.compute(setpoint=0, measured_value=-1e300)  # dt defaults to 1.0
    assert out == 3e300 and pid._prev_error == 1e300


@pytest.mark.parametrize("dt", [0, -1, 0.0, -0.0, math.nan])
def test_bad_time_step_raises_and_leaves_the_state_untouched(dt):
    pid = PIDController(kp=1.0, ki=0.5, kd=0.25)
    with pytest.raises(ValueError) as info:
        pid.compute(10, 4, dt)
    assert str(info.value) == "Time step (dt) must be greater than 0."
    assert (pid._integral, pid._prev_error) == (0.0, 0.0)
    # The next valid call behaves as a first call: 6 + 3 + 1.5
    assert pid.compute(10, 4) == 10.5

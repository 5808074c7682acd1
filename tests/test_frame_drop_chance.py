"""FrameDropChanceController: set-up from the pool size, PID steps against numbers worked out by hand, the
update interval, errors, and its lock."""

import datetime
import threading
import time

import pytest

from morvane_protocol.utils.auto_annotation_task.frame_drop_chance import FrameDropChanceController
from morvane_protocol.utils.pid_controller import PIDController
from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque

ZERO = datetime.timedelta(0)


class FakePool:
    """The two members the controller reads: the size and the pending count (calls counted)."""

    def __init__(self, size, pending=0):
        self._max_queue_size = size
        self.pending = pending
        self.asked = 0

    def get_pending_queue_size(self):
        self.asked += 1
        return self.pending


@pytest.mark.parametrize(
    "size, message",
    [
        (0, "max_queue_size must be positive."),
        (-5, "max_queue_size must be positive."),
        # 1 - 0.1 = 0.9 < 1
        (1, "queue_remaining_capacity must be greater than or equal with 1"),
    ],
)
def test_unusable_pool_sizes_are_refused(size, message):
    with pytest.raises(ValueError) as info:
        FrameDropChanceController(executor=FakePool(size))
    assert str(info.value) == message


def test_pid_set_up_for_a_pool_of_500():
    pool = FakePool(500)
    c = FrameDropChanceController(executor=pool)
    # setpoint 0.1*500 = 50, remaining capacity 450; errors between -450 (full) and 50 (empty)
    assert c.queue_size_threshold == 50.0
    assert (c.min_value, c.max_value) == (0.0, 0.9)
    assert c.executor is pool
    assert c.updated_interval == datetime.timedelta(seconds=1)
    pid = c._pid_controller
    assert isinstance(pid, PIDController)
    assert pid.kp == 0.4 / 450  # 0.000888...
    assert pid.ki == 0.095 / 450  # 0.000211...
    assert pid.kd == 0.2 / 500  # 0.2 / (50 - -450) = 0.0004
    assert pid.integral_decay_rate == 0.1
    assert pid.integral_min == -0.8 / (0.095 / 450)  # -3789.47...
    assert pid.integral_max == 0.1 / (0.095 / 450)  # 473.68...


def test_pool_of_two_is_accepted():
    c = FrameDropChanceController(executor=FakePool(2), update_interval=ZERO)
    assert c.queue_size_threshold == pytest.approx(0.2)


def test_fresh_controller_reads_zero_and_waits_for_its_interval():
    pool = FakePool(500, pending=500)
    c = FrameDropChanceController(executor=pool)  # one second
    assert c.get() == 0.0
    assert c.adjust() is None and c.adjust() is None
    assert pool.asked == 0 and c.get() == 0.0
    assert c._pid_controller._integral == 0.0 and c._pid_controller._prev_error == 0.0
    assert c._get_time_since_last_update() < datetime.timedelta(seconds=1)


@pytest.mark.parametrize(
    "pending, chance",
    [
        # First step: integral = derivative = error, so output = (kp + ki + kd) * error
        # = (0.4/450 + 0.095/450 + 0.2/500) * error = 0.0015 * error; chance = -output clamped.
        (350, 0.45),  # error 50 - 350 = -300 -> 0.45
        (500, 0.675),  # error -450 -> 0.675
        (250, 0.3),  # error -200 -> 0.3
        (50, 0.0),  # at the setpoint
        (0, 0.0),  # error +50 -> -0.075, clamped to 0.0
    ],
)
def test_first_adjustment_by_hand(pending, chance):
    c = FrameDropChanceController(executor=FakePool(500, pending), update_interval=ZERO)
    assert c.adjust() == pytest.approx(chance, abs=1e-12)
    assert c.get() == pytest.approx(chance, abs=1e-12)


def test_successive_adjustments_by_hand():
    pool = FakePool(500, 350)
    c = FrameDropChanceController(executor=pool, update_interval=ZERO)
    assert c.adjust() == pytest.approx(0.45)
    # Second step, 350 pending again: error -300
    #   integral = -300 * e^-0.1 + -300 = -271.4512 - 300 = -571.4512254107879
    #   derivative = (-300 - -300) / 1 = 0
    #   output = (0.4/450)(-300) + (0.095/450)(-571.4512) = -0.266667 - 0.120640 = -0.3873063698089441
    assert c.adjust() == pytest.approx(0.3873063698089441, rel=1e-12)
    assert c._pid_controller._integral == pytest.approx(-571.4512254107879, rel=1e-12)
    # Third step, queue empty: error +50
    #   integral = -571.4512 * e^-0.1 + 50 = -467.0704513341824
    #   derivative = 50 - -300 = 350
    #   output = 0.044444 - 0.098604 + 0.14 = 0.08584068249611707 -> chance -0.0858 clamped to 0.0
    pool.pending = 0
    assert c.adjust() == 0.0
    assert c._pid_controller._integral == pytest.approx(-467.0704513341824, rel=1e-12)
    assert pool.asked == 3


@pytest.mark.parametrize("pending, chance, bound", [(500, 0.9, "integral_min"), (0, 0.0, "integral_max")])
def test_steady_queue_drives_the_chance_to_its_limit(pending, chance, bound):
    c = FrameDropChanceController(executor=FakePool(500, pending), update_interval=ZERO)
    seen = [c.adjust() for _ in range(200)]
    assert all(0.0 <= v <= 0.9 for v in seen)
    assert seen[-1] == chance
    assert c._pid_controller._integral == getattr(c._pid_controller, bound)


def test_adjust_within_the_interval_changes_nothing():
    pool = FakePool(500, 350)
    # An interval long enough that the two adjustments in a row fall within it on a loaded machine too.
    c = FrameDropChanceController(executor=pool, update_interval=datetime.timedelta(seconds=1))
    time.sleep(1.05)
    assert c.adjust() == pytest.approx(0.45)
    pool.pending = 500
    integral = c._pid_controller._integral
    assert c.adjust() is None  # the interval restarted at the end of the last adjustment
    assert (pool.asked, c.get(), c._pid_controller._integral) == (1, pytest.approx(0.45), integral)
    time.sleep(1.05)
    assert c.adjust() is not None and pool.asked == 2


def test_pool_failure_reaches_the_caller_and_releases_the_lock():
    class Failing(FakePool):
        def get_pending_queue_size(self):
            raise RuntimeError("pool is gone")

    c = FrameDropChanceController(executor=Failing(500), update_interval=ZERO)
    for _ in range(2):  # a lock left held would hang the second call
        with pytest.raises(RuntimeError, match="pool is gone"):
            c.adjust()
    assert c.get() == 0.0


def test_interval_must_be_a_duration():
    with pytest.raises(TypeError, match="timedelta"):
        FrameDropChanceController(executor=FakePool(10), update_interval=1.0)


def test_adjustments_and_readings_are_serialised_by_the_lock():
    entered, release = threading.Event(), threading.Event()
    inside = []

    class Slow(FakePool):
        def get_pending_queue_size(self):
            inside.append(threading.get_ident())
            entered.set()
            release.wait(10)
            return 500

    c = FrameDropChanceController(executor=Slow(500), update_interval=ZERO)
    results, readings = [], []
    first = threading.Thread(target=lambda: results.append(c.adjust()))
    first.start()
    assert entered.wait(10)
    second = threading.Thread(target=lambda: results.append(c.adjust()))
    second.start()
    reader = threading.Thread(target=lambda: readings.append(c.get()))
    reader.start()
    second.join(0.2)
    reader.join(0.01)
    # The second adjustment and the reading both wait for the lock that the first adjustment holds.
    assert second.is_alive() and len(inside) == 1
    assert reader.is_alive() and readings == []
    assert c._current_value == 0.0  # the field itself, read without the lock
    release.set()
    for t in (first, second, reader):
        t.join(10)
    assert len(inside) == 2 and len(results) == 2
    # error -450 twice: 0.675, then
    #   output = (0.4/450)(-450) + (0.095/450)(-450 e^-0.1 - 450) + 0 = -0.4 - 0.095 * 1.904837 = -0.5809595...
    assert results == [pytest.approx(0.675), pytest.approx(0.5809595547134162)]
    # The reading came after the first adjustment: it saw that adjustment's chance, or the second's.
    assert readings[0] in (pytest.approx(0.675), pytest.approx(0.5809595547134162))


def test_with_the_bounded_pool():
    gate = threading.Event()
    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=20)
    try:
        c = FrameDropChanceController(executor=pool, update_interval=ZERO)
        assert c.queue_size_threshold == 2.0
        pool.submit(gate.wait, 10)
        deadline = time.monotonic() + 10
        while pool.get_in_progress_size() != 1 and time.monotonic() < deadline:
            time.sleep(0.01)
        for _ in range(12):
            pool.submit(gate.wait, 10)
        # 12 pending, setpoint 2: error -10 -> 0.75 * 10 / 20 = 0.375
        assert c.adjust() == pytest.approx(0.375)
    finally:
        gate.set()
        pool.shutdown(wait=True)

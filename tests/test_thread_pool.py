import enum
import pickle
import signal
import threading
import time

import pytest

from conftest import run_python
from support import wait_until

import morvane_protocol.utils.thread_pool_executor_limited_deque as tpm
from morvane_protocol.utils.thread_pool_executor_limited_deque import (
    QueueFullBehavior,
    ThreadPoolExecutorLimitedDeque,
)

# Generous bound for anything that should happen "soon"; only ever reached when something hangs.
SOON = 10.0


class Gate:
    """Tasks that record their start and then wait until the gate opens."""

    def __init__(self):
        self.opened = threading.Event()
        self.started = []
        self._cond = threading.Condition()

    def task(self, name, **kwargs):
        with self._cond:
            self.started.append(name)
            self._cond.notify_all()
        assert self.opened.wait(SOON)

    def wait_started(self, *names):
        with self._cond:
            assert self._cond.wait_for(lambda: all(n in self.started for n in names), SOON), self.started

    def open(self):
        self.opened.set()


def in_thread(fn, *args, **kwargs):
    """Runs fn in a thread; returns (thread, outcome) where outcome gets 'result' or 'error'."""
    outcome = {}

    def run():
        try:
            outcome["result"] = fn(*args, **kwargs)
        except BaseException as e:  # noqa: BLE001 - handed to the test
            outcome["error"] = e

    t = threading.Thread(target=run, daemon=True)
    t.start()
    return t, outcome


def lock_is_free(pool, timeout=SOON):
    """Whether another thread can take the pool's lock within `timeout` seconds (it reads a counter under it)."""
    t, _ = in_thread(pool.get_pending_queue_size)
    t.join(timeout)
    return not t.is_alive()


@pytest.fixture
def make_pool():
    pools, gates = [], []

    def make(gate=None, **kwargs):
        pool = ThreadPoolExecutorLimitedDeque(**kwargs)
        pools.append(pool)
        if gate is not None:
            gates.append(gate)
        return pool

    yield make
    for gate in gates:
        gate.open()
    for pool in pools:
        pool._drop_callback = None
        pool.shutdown(wait=False, cancel_futures=True)


def test_queue_full_behavior_is_a_standard_enum():
    assert issubclass(QueueFullBehavior, enum.Enum)
    assert [(m.name, m.value) for m in QueueFullBehavior] == [("DROP", "drop"), ("BLOCK", "block")]
    assert QueueFullBehavior.__doc__ == "Behavior when the pending task queue is full."
    assert QueueFullBehavior("block") is QueueFullBehavior.BLOCK
    assert QueueFullBehavior.BLOCK != "block"
    assert pickle.loads(pickle.dumps(QueueFullBehavior.DROP)) is QueueFullBehavior.DROP
    assert tpm._condition_wait_timeout_seconds == 3.0


@pytest.mark.parametrize(
    "method, first_line",
    [
        ("__init__", "A thread pool executor with a limited-size deque for pending tasks."),
        ("submit", "Submit a task to the executor."),
        ("shutdown", "Shut down the executor."),
        ("get_pending_queue_size", "Get the current size of the pending task queue."),
        ("wait_until_idle", "Wait until the executor is idle (no running or pending tasks)."),
    ],
)
def test_documented_methods_open_with_their_text(method, first_line):
    assert getattr(ThreadPoolExecutorLimitedDeque, method).__doc__.splitlines()[0] == first_line


def test_keyword_only_construction_and_bound_methods():
    with pytest.raises(TypeError):
        ThreadPoolExecutorLimitedDeque(1, 1)
    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
    try:
        assert pool.submit == pool.submit and pool.get_pending_queue_size() == 0
        assert ThreadPoolExecutorLimitedDeque.__init__.__annotations__["queue_full_behavior"] is QueueFullBehavior
    finally:
        pool.shutdown()


@pytest.mark.parametrize(
    "kwargs, error, message",
    [
        (dict(max_workers=1, max_queue_size=0), ValueError, "max_queue_size must be greater than 0"),
        (dict(max_workers=1, max_queue_size=-3), ValueError, "max_queue_size must be greater than 0"),
        (dict(max_workers=0, max_queue_size=1), ValueError, "max_workers must be greater than 0"),
        (dict(max_workers=1.5, max_queue_size=1), TypeError, None),
        (dict(max_workers=1), TypeError, None),
    ],
)
def test_bad_construction_starts_no_thread(kwargs, error, message):
    before = threading.active_count()
    with pytest.raises(error) as info:
        ThreadPoolExecutorLimitedDeque(**kwargs)
    if message:
        assert str(info.value) == message
    assert threading.active_count() == before


def test_arguments_are_keyword_only():
    with pytest.raises(TypeError):
        ThreadPoolExecutorLimitedDeque(1, 1)


def test_construction_defaults_and_consumer_thread(make_pool):
    pool = make_pool(max_workers=2, max_queue_size=1)
    assert pool._queue_full_behavior is QueueFullBehavior.BLOCK
    assert pool._max_queue_size == 1 and pool._max_workers == 2
    assert pool._block_callback is None and pool._drop_callback is None
    consumer = pool._consumer_thread
    assert consumer.daemon and consumer.is_alive()
    assert not pool.is_shutdown()
    assert (pool.get_pending_queue_size(), pool.get_in_progress_size()) == (0, 0)
    assert pool.submit(lambda: None) is None


def test_one_worker_runs_tasks_in_submission_order(make_pool):
    pool = make_pool(max_workers=1, max_queue_size=3)
    ran = []
    for i in range(60):
        pool.submit(ran.append, i)
    pool.wait_until_idle()
    assert ran == list(range(60))
    assert (pool.get_pending_queue_size(), pool.get_in_progress_size()) == (0, 0)


def test_bounds_hold_under_load(make_pool):
    workers, queue_size = 3, 4
    pool = make_pool(max_workers=workers, max_queue_size=queue_size)
    lock = threading.Lock()
    running = [0]
    seen = {"running": 0, "in_progress": 0, "pending": 0}

    def task():
        with lock:
            running[0] += 1
            seen["running"] = max(seen["running"], running[0])
        seen["in_progress"] = max(seen["in_progress"], pool.get_in_progress_size())
        seen["pending"] = max(seen["pending"], pool.get_pending_queue_size())
        time.sleep(0.001)
        with lock:
            running[0] -= 1

    submitters = [in_thread(lambda: [pool.submit(task) for _ in range(50)])[0] for _ in range(4)]
    for t in submitters:
        t.join(SOON)
    pool.wait_until_idle()
    assert seen["running"] <= workers
    assert seen["in_progress"] <= workers
    assert seen["pending"] <= queue_size
    assert (pool.get_pending_queue_size(), pool.get_in_progress_size()) == (0, 0)


def test_block_calls_callback_under_the_lock_then_appends_when_room(make_pool):
    gate = Gate()
    calls = []

    def on_block(fn, args, kwargs):
        # The callback runs under the pool's lock: this thread may re-enter it, another thread may not.
        calls.append((fn, args, kwargs, pool.get_pending_queue_size(), lock_is_free(pool, timeout=0.3)))

    pool = make_pool(gate, max_workers=1, max_queue_size=1, block_callback=on_block)
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    t, outcome = in_thread(pool.submit, gate.task, "C", tag=3)
    wait_until(lambda: calls, timeout=SOON, interval=0.005)
    assert calls[0] == (gate.task, ("C",), {"tag": 3}, 1, False)
    assert t.is_alive() and pool.get_pending_queue_size() == 1
    gate.open()
    t.join(SOON)
    assert outcome == {"result": None}
    pool.wait_until_idle()
    assert gate.started == ["A", "B", "C"]


def test_block_callback_is_called_again_at_every_timeout(make_pool):
    gate = Gate()
    calls = []
    pool = make_pool(
        gate, max_workers=1, max_queue_size=1, block_callback=lambda *a: calls.append(time.monotonic())
    )
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    t, outcome = in_thread(pool.submit, gate.task, "C")
    wait_until(lambda: len(calls) >= 2, timeout=tpm._condition_wait_timeout_seconds + SOON, interval=0.005)
    assert t.is_alive() and pool.get_pending_queue_size() == 1
    gate.open()
    t.join(SOON)
    assert outcome == {"result": None}


def test_switching_a_blocked_submit_to_drop(make_pool):
    gate = Gate()
    dropped = []
    pool = make_pool(
        gate,
        max_workers=1,
        max_queue_size=1,
        block_callback=lambda *a: None,
        drop_callback=lambda fn, args, kwargs: dropped.append(args),
    )
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    t, outcome = in_thread(pool.submit, gate.task, "C")
    wait_until(lambda: lock_is_free(pool) and t.is_alive(), timeout=SOON, interval=0.005)
    pool._queue_full_behavior = QueueFullBehavior.DROP
    t.join(tpm._condition_wait_timeout_seconds + SOON)
    assert outcome == {"result": None}
    assert dropped == [("B",)]
    assert pool.get_pending_queue_size() == 1
    gate.open()
    pool.wait_until_idle()
    assert gate.started == ["A", "C"]


@pytest.mark.parametrize("behaviour", [QueueFullBehavior.DROP, None, "block"])
def test_any_behaviour_but_block_drops_the_oldest(make_pool, behaviour):
    gate = Gate()
    dropped = []

    def on_drop(fn, args, kwargs):
        # Runs outside the pool's lock.
        dropped.append((fn, args, kwargs, pool.is_shutdown(), lock_is_free(pool)))

    pool = make_pool(gate, max_workers=1, max_queue_size=2, queue_full_behavior=behaviour, drop_callback=on_drop)
    pool.submit(gate.task, "run")
    gate.wait_started("run")
    pool.submit(gate.task, "A", k=1)
    pool.submit(gate.task, "B")
    pool.submit(gate.task, "C")  # returns without waiting
    assert dropped == [(gate.task, ("A",), {"k": 1}, False, True)]
    assert pool.get_pending_queue_size() == 2
    gate.open()
    pool.wait_until_idle()
    assert gate.started == ["run", "B", "C"]


def test_drop_without_callback_is_silent(make_pool):
    gate = Gate()
    pool = make_pool(gate, max_workers=1, max_queue_size=1, queue_full_behavior=QueueFullBehavior.DROP)
    pool.submit(gate.task, "run")
    gate.wait_started("run")
    for name in "ABCD":
        pool.submit(gate.task, name)
    gate.open()
    pool.wait_until_idle()
    assert gate.started == ["run", "D"]


def test_failing_block_callback_leaves_nothing_appended(make_pool):
    gate = Gate()

    def on_block(*a):
        raise LookupError("block refused")

    pool = make_pool(gate, max_workers=1, max_queue_size=1, block_callback=on_block)
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    with pytest.raises(LookupError, match="block refused"):
        pool.submit(gate.task, "C")
    assert lock_is_free(pool)
    assert pool.get_pending_queue_size() == 1
    gate.open()
    pool.wait_until_idle()
    assert gate.started == ["A", "B"]


def test_failing_drop_callback_in_submit(make_pool):
    gate = Gate()

    def on_drop(*a):
        raise LookupError("drop refused")

    pool = make_pool(gate, max_workers=1, max_queue_size=2, queue_full_behavior="drop", drop_callback=on_drop)
    pool.submit(gate.task, "run")
    gate.wait_started("run")
    pool.submit(gate.task, "A")
    pool.submit(gate.task, "B")
    with pytest.raises(LookupError, match="drop refused"):
        pool.submit(gate.task, "C")
    # A was dropped, C was not appended, and the lock was given back.
    assert lock_is_free(pool)
    assert pool.get_pending_queue_size() == 1
    gate.open()
    pool.wait_until_idle()
    assert gate.started == ["run", "B"]


def test_shutdown_waiting_runs_every_pending_task(make_pool):
    gate = Gate()
    pool = make_pool(gate, max_workers=1, max_queue_size=3)
    for name in "ABCD":
        pool.submit(gate.task, name)
    gate.wait_started("A")
    t, outcome = in_thread(pool.shutdown, wait=True, cancel_futures=False)
    wait_until(pool.is_shutdown, timeout=SOON, interval=0.005)
    # Its own type, a RuntimeError as before.
    assert issubclass(tpm.SubmitAfterShutdownError, RuntimeError)
    with pytest.raises(tpm.SubmitAfterShutdownError, match="^Cannot submit new work after shutdown$"):
        pool.submit(gate.task, "late")
    assert t.is_alive()
    gate.open()
    t.join(SOON)
    assert outcome == {"result": None}
    assert gate.started == ["A", "B", "C", "D"]
    assert not pool._consumer_thread.is_alive()
    assert (pool.get_pending_queue_size(), pool.get_in_progress_size()) == (0, 0)
    pool.shutdown()  # a second shutdown is harmless
    pool.shutdown(wait=False, cancel_futures=True)


def test_shutdown_without_waiting_still_hands_pending_tasks_over(make_pool, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    gate = Gate()
    dropped = []
    pool = make_pool(gate, max_workers=1, max_queue_size=3, drop_callback=lambda *a: dropped.append(a))
    for name in "ABCD":
        pool.submit(gate.task, name)
    gate.wait_started("A")
    pool.shutdown(wait=False)
    assert pool.is_shutdown() and pool._consumer_thread.is_alive()
    gate.open()
    pool._consumer_thread.join(SOON)
    assert not pool._consumer_thread.is_alive()
    pool._executor.shutdown(wait=True)  # the consumer has already shut it down; this only waits
    assert gate.started == ["A", "B", "C", "D"]
    assert dropped == [] and hooked == []
    assert pool._executor._shutdown


def test_shutdown_wakes_a_blocked_submit(make_pool):
    gate = Gate()
    pool = make_pool(gate, max_workers=1, max_queue_size=1)
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    t, outcome = in_thread(pool.submit, gate.task, "C")
    wait_until(lambda: lock_is_free(pool) and t.is_alive(), timeout=SOON, interval=0.005)
    pool.shutdown(wait=False)
    t.join(SOON)
    assert isinstance(outcome.get("error"), RuntimeError)
    assert str(outcome["error"]) == "Cannot submit new work after shutdown"


def test_shutdown_cancelling_drops_pending_in_order_without_waiting(make_pool):
    gate = Gate()
    dropped = []
    pool = make_pool(
        gate,
        max_workers=1,
        max_queue_size=5,
        drop_callback=lambda fn, args, kwargs: dropped.append((args, pool.is_shutdown())),
    )
    pool.submit(gate.task, "run")
    gate.wait_started("run")
    for name in "ABC":
        pool.submit(gate.task, name)
    pool.shutdown(wait=False, cancel_futures=True)  # the running task still waits on its gate
    assert dropped == [(("A",), True), (("B",), True), (("C",), True)]
    assert pool.get_pending_queue_size() == 0 and pool.get_in_progress_size() == 1
    gate.open()
    pool._consumer_thread.join(SOON)
    wait_until(lambda: pool.get_in_progress_size() == 0, timeout=SOON, interval=0.005)
    assert gate.started == ["run"]
    assert pool._executor._shutdown
    pool.shutdown(wait=False, cancel_futures=True)


def test_failing_drop_callback_in_shutdown_leaves_the_consumer_draining(make_pool):
    gate = Gate()

    def on_drop(fn, args, kwargs):
        raise LookupError("drop refused")

    pool = make_pool(gate, max_workers=1, max_queue_size=5, drop_callback=on_drop)
    pool.submit(gate.task, "run")
    gate.wait_started("run")
    for name in "ABC":
        pool.submit(gate.task, name)
    with pytest.raises(LookupError):
        pool.shutdown(wait=True, cancel_futures=True)
    assert pool.is_shutdown() and lock_is_free(pool)
    gate.open()
    pool._consumer_thread.join(tpm._condition_wait_timeout_seconds + SOON)
    assert not pool._consumer_thread.is_alive()
    pool._executor.shutdown(wait=True)
    assert gate.started == ["run", "B", "C"]


def test_wait_until_idle(make_pool):
    gate = Gate()
    pool = make_pool(gate, max_workers=1, max_queue_size=2)
    never = threading.Event()
    pool.wait_until_idle(never)  # idle: returns at once whatever the event
    pool.submit(gate.task, "A")
    pool.submit(gate.task, "B")
    already = threading.Event()
    already.set()
    pool.wait_until_idle(already)
    # Neither task can have finished; once the consumer has handed A over, B is still pending. (The two
    # counters are read one after the other, so their sum alone would race with the hand-over.)
    deadline = time.monotonic() + SOON
    while pool.get_in_progress_size() == 0 and time.monotonic() < deadline:
        time.sleep(0.005)
    assert (pool.get_in_progress_size(), pool.get_pending_queue_size()) == (1, 1)

    later = threading.Event()
    t, outcome = in_thread(pool.wait_until_idle, later)
    t.join(0.2)
    assert t.is_alive()
    later.set()
    t.join(tpm._condition_wait_timeout_seconds + SOON)
    assert outcome == {"result": None}

    t, outcome = in_thread(pool.wait_until_idle)
    pool.shutdown(wait=False)  # a shutdown alone does not end the wait
    t.join(0.2)
    assert t.is_alive()
    gate.open()
    t.join(SOON)
    assert outcome == {"result": None}
    assert gate.started == ["A", "B"]


def test_failing_task_is_counted_done_and_not_reported(make_pool, caplog, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    pool = make_pool(max_workers=2, max_queue_size=2)

    def boom():
        raise ValueError("task failed")

    for _ in range(5):
        pool.submit(boom)
    pool.wait_until_idle()
    assert pool.get_in_progress_size() == 0
    assert caplog.records == [] and hooked == []


def test_inner_pool_refusal_shuts_the_pool_down(make_pool, monkeypatch):
    hooked = []
    monkeypatch.setattr(threading, "excepthook", hooked.append)
    dropped = []
    gate = Gate()

    def on_drop(fn, args, kwargs):
        dropped.append((args, threading.current_thread() is pool._consumer_thread, pool.is_shutdown()))

    pool = make_pool(gate, max_workers=1, max_queue_size=5, drop_callback=on_drop)
    pool.submit(gate.task, "run")
    gate.wait_started("run")
    for name in "ABC":
        pool.submit(gate.task, name)
    pool._executor.shutdown(wait=False)
    gate.open()
    pool._consumer_thread.join(SOON)
    assert not pool._consumer_thread.is_alive()
    # A was taken and refused: neither run nor dropped; B and C were dropped on the consumer thread.
    assert dropped == [(("B",), True, True), (("C",), True, True)]
    assert gate.started == ["run"]
    assert pool.is_shutdown()
    wait_until(lambda: pool.get_in_progress_size() == 0, timeout=SOON, interval=0.005)
    assert len(hooked) == 1 and hooked[0].exc_type is RuntimeError
    assert hooked[0].thread is pool._consumer_thread
    with pytest.raises(RuntimeError, match="Cannot submit new work after shutdown"):
        pool.submit(gate.task, "late")


class Interrupted(Exception):
    pass


@pytest.fixture
def alarm():
    """Raises Interrupted from a SIGALRM handler on the main thread after `seconds`."""

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, handler)

    def arm(seconds):
        signal.setitimer(signal.ITIMER_REAL, seconds)

    yield arm
    signal.setitimer(signal.ITIMER_REAL, 0)
    signal.signal(signal.SIGALRM, previous)


def test_waits_on_the_main_thread_run_signal_handlers(make_pool, alarm):
    gate = Gate()
    pool = make_pool(gate, max_workers=1, max_queue_size=1)
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    # Without the handler running during the wait, both calls would wait for ever.
    alarm(0.1)
    with pytest.raises(Interrupted):
        pool.submit(gate.task, "C")
    assert lock_is_free(pool) and pool.get_pending_queue_size() == 1
    alarm(0.1)
    with pytest.raises(Interrupted):
        pool.wait_until_idle()
    assert lock_is_free(pool)
    gate.open()
    pool.wait_until_idle()
    assert gate.started == ["A", "B"]


def test_gil_is_released_while_waiting(make_pool):
    gate = Gate()
    pool = make_pool(gate, max_workers=1, max_queue_size=1)
    pool.submit(gate.task, "A")
    gate.wait_started("A")
    pool.submit(gate.task, "B")
    t, outcome = in_thread(pool.submit, gate.task, "C")
    count = 0
    deadline, give_up = time.monotonic() + 0.2, time.monotonic() + SOON
    # Pure Python work while the submit waits: at least 0.2 s of it, and at least 1000 rounds (a loaded machine
    # may give this thread little of that time).
    while (count <= 1000 or time.monotonic() < deadline) and time.monotonic() < give_up:
        count += 1
    assert count > 1000 and t.is_alive()
    gate.open()
    t.join(SOON)


def test_reimport_after_purge():
    proc = run_python(
        """
        import sys
        import morvane_protocol.utils.thread_pool_executor_limited_deque as first
        for key in [k for k in sys.modules if k.startswith("morvane_protocol")]:
            del sys.modules[key]
        import morvane_protocol.utils.thread_pool_executor_limited_deque as second
        assert second is not first
        pool = second.ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=1)
        done = []
        pool.submit(done.append, 1)
        pool.shutdown()
        print(done, pool._queue_full_behavior is second.QueueFullBehavior.BLOCK)
        """
    )
    assert proc.stdout.split() == ["[1]", "True"], proc.stderr

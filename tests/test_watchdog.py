"""Watchdog with short intervals and real threads: firing, resets, stops, errors, and the end of the process."""

import datetime
import gc
import threading
import time
import weakref

import pytest

from morvane_protocol.utils.watchdog import Watchdog

LONG = datetime.timedelta(seconds=60)


def ms(n):
    return datetime.timedelta(milliseconds=n)


class Calls:
    def __init__(self):
        self.times = []
        self.threads = []
        self.event = threading.Event()

    def __call__(self):
        self.times.append(time.monotonic())
        self.threads.append(threading.current_thread())
        self.event.set()


@pytest.mark.parametrize(
    "interval, function, message",
    [
        (datetime.timedelta(0), print, "interval must be greater than 0"),
        (datetime.timedelta(seconds=-1), print, "interval must be greater than 0"),
        (datetime.timedelta(0), None, "interval must be greater than 0"),  # the interval is checked first
        (LONG, None, "function must be a callable"),
        (LONG, 5, "function must be a callable"),
    ],
)
def test_bad_arguments(interval, function, message):
    with pytest.raises(ValueError) as info:
        Watchdog(interval, function)
    assert str(info.value) == message


def test_fires_once_on_its_daemon_thread_after_an_interval_without_reset():
    calls = Calls()
    dog = Watchdog(ms(50), calls)
    assert dog.interval == ms(50) and dog.function is calls and dog._stopped is False
    assert dog._thread.daemon and not dog._thread.is_alive()
    started = time.monotonic()
    dog.start()
    assert calls.event.wait(10)
    dog._thread.join(10)
    assert not dog._thread.is_alive()
    assert calls.times[0] - started >= 0.045
    assert calls.threads == [dog._thread]
    dog.reset()  # after the time-out: no effect
    time.sleep(0.15)
    assert len(calls.times) == 1
    dog.stop(True)
    dog.stop(True)  # repeated stops after the end return at once


def test_resets_postpone_the_call():
    """Resets every 20 ms keep a 150 ms watchdog from firing; it fires one full interval after the last reset.
    On a loaded machine this thread may miss its turn for longer than the interval, and the watchdog then fires
    meanwhile, rightly: each call is checked against the reset before it, whose time lies between the moments
    taken just before and just after it."""
    calls = Calls()
    dog = Watchdog(ms(150), calls)
    before = time.monotonic()
    dog.start()
    started = time.monotonic()
    resets = [(before, started)]  # (just before, just after) the start and each reset
    end = started + 0.6
    while time.monotonic() < end:
        before = time.monotonic()
        dog.reset()
        resets.append((before, time.monotonic()))
        time.sleep(0.02)
    before = time.monotonic()
    dog.reset()
    resets.append((before, time.monotonic()))
    assert calls.event.wait(10)
    (fired,) = calls.times
    # The last reset (or the start) known to have been made before the call: the call came at least an interval
    # after it.
    previous = [before for before, after in resets if after <= fired]
    assert fired - previous[-1] >= 0.14, (fired - previous[-1], fired - started)
    dog.stop(True)


def test_stop_ends_a_long_wait_at_once_without_a_call():
    calls = Calls()
    dog = Watchdog(LONG, calls)
    dog.start()
    began = time.monotonic()
    dog.stop(True)
    assert time.monotonic() - began < 30  # far below the 60-second interval
    assert not dog._thread.is_alive() and calls.times == [] and dog._stopped is True
    dog.stop(False)
    dog.stop(True)


def test_stop_without_waiting_returns_and_the_thread_ends():
    dog = Watchdog(LONG, print)
    dog.start()
    dog.stop(False)
    dog._thread.join(10)
    assert not dog._thread.is_alive()


def test_stop_before_start():
    calls = Calls()
    dog = Watchdog(ms(20), calls)
    dog.stop(True)  # nothing to join
    dog.start()  # ends at its first wait, without a call
    dog._thread.join(10)
    assert not dog._thread.is_alive()
    time.sleep(0.05)
    assert calls.times == []


def test_reset_before_start_gives_a_full_interval_after_start():
    calls = Calls()
    dog = Watchdog(ms(100), calls)
    dog.reset()
    started = time.monotonic()
    dog.start()
    assert calls.event.wait(10)
    assert calls.times[0] - started >= 0.095


def test_the_function_may_stop_its_own_watchdog_without_waiting():
    done = threading.Event()

    def handler():
        dog.stop(False)
        done.set()

    dog = Watchdog(ms(20), handler)
    dog.start()
    assert done.wait(10)
    dog._thread.join(10)
    assert not dog._thread.is_alive()


def test_stop_with_wait_during_the_call_returns_after_it():
    inside, leave = threading.Event(), threading.Event()
    finished = []

    def handler():
        inside.set()
        leave.wait(10)
        finished.append(True)

    dog = Watchdog(ms(20), handler)
    dog.start()
    assert inside.wait(10)
    threading.Timer(0.1, leave.set).start()
    dog.stop(True)  # too late to prevent the call: waits for it
    assert finished == [True] and not dog._thread.is_alive()


def test_an_exception_from_the_function_ends_the_thread_and_reaches_the_thread_hook(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_type))
    calls = []

    def handler():
        calls.append(1)
        raise ZeroDivisionError("boom")

    dog = Watchdog(ms(10), handler)
    dog.start()
    dog._thread.join(10)
    assert not dog._thread.is_alive()
    dog.reset()
    time.sleep(0.05)
    assert calls == [1] and seen == [ZeroDivisionError]


def test_an_owner_that_holds_its_watchdog_is_collected():
    class Task:
        def __init__(self):
            self.dog = Watchdog(ms(10), self.on_timeout)

        def on_timeout(self):
            pass

    task = Task()
    task.dog.start()
    task.dog._thread.join(10)
    ref = weakref.ref(task)
    del task
    gc.collect()
    assert ref() is None


EXIT_SCENARIOS = {
    # A watchdog waiting a long interval when the main thread ends.
    "waiting": """
        import datetime
        from morvane_protocol.utils.watchdog import Watchdog
        dogs = [Watchdog(datetime.timedelta(seconds=60), print) for _ in range(3)]
        for d in dogs:
            d.start()
    """,
    # Watchdogs firing (their handlers sleeping) around the end of the main thread, while another is reset.
    "firing": """
        import datetime, random, time
        from morvane_protocol.utils.watchdog import Watchdog
        for _ in range(30):
            Watchdog(datetime.timedelta(microseconds=random.randint(1000, 20000)), lambda: time.sleep(0.002)).start()
        d = Watchdog(datetime.timedelta(milliseconds=1), lambda: None)
        d.start()
        for _ in range(50):
            d.reset()
        time.sleep(random.random() * 0.01)
    """,
}


@pytest.mark.parametrize("scenario", sorted(EXIT_SCENARIOS))
def test_the_process_ends_cleanly_with_live_watchdogs(python, scenario):
    for _ in range(15):
        proc = python(EXIT_SCENARIOS[scenario], timeout=30)
        assert proc.returncode == 0, proc.stderr
        assert "Fatal" not in proc.stderr and "terminate" not in proc.stderr, proc.stderr

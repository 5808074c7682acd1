"""Concept-filter refresher: the refresh thread and the activation wait, with real threads."""

import datetime
import logging
import threading
import time

import pytest

from morvane_protocol.utils.auto_annotation_task import concept_filter as cf

MS = datetime.timedelta(milliseconds=1)


class FakeFilter:
    """A filter whose activity after each refresh follows a script; counts refreshes."""

    def __init__(self, initial, script=(), waits=()):
        self.active = initial
        self.script = list(script)
        self.waits = list(waits)
        self.refreshes = 0

    def refresh_active_configs(self):
        self.refreshes += 1
        if self.script:
            self.active = self.script.pop(0)

    def is_active(self):
        return self.active

    def time_until_active(self):
        return self.waits.pop(0) if len(self.waits) > 1 else self.waits[0]


@pytest.fixture
def logger():
    return logging.getLogger("test.concept_filter_refresher")


def messages(caplog):
    return [(r.levelname, r.getMessage()) for r in caplog.records]


def test_thread_is_daemon_named_and_not_started(logger):
    r = cf.ConceptFilterRefresher(concept_filter=FakeFilter(True), logger=logger, interval=MS)
    assert r._refresh_thread.name == "concept-filter-time-of-day-refresh"
    assert r._refresh_thread.daemon and not r._refresh_thread.is_alive()
    assert r.inactive_callback is None
    r.stop(True)  # before start: returns at once
    r.stop(False)


def test_refresh_loop_reports_each_fall_to_inactive(logger, caplog):
    caplog.set_level(logging.INFO, logger=logger.name)
    f = FakeFilter(True, [False, False, True, False])
    r = cf.ConceptFilterRefresher(f, logger, 10 * MS)
    calls = []
    r.inactive_callback = lambda: calls.append(f.refreshes)
    r.start()
    deadline = time.monotonic() + 30
    while f.refreshes < 6 and time.monotonic() < deadline:
        time.sleep(0.005)
    r.stop(True)
    assert not r._refresh_thread.is_alive()
    assert calls == [1, 4]
    assert messages(caplog) == [("WARNING", "Task became inactive due to time_of_day_range.")] * 2


def test_stop_from_inside_callback_and_without_callback(logger, caplog):
    caplog.set_level(logging.INFO, logger=logger.name)
    f = FakeFilter(True, [False])
    r = cf.ConceptFilterRefresher(f, logger, 5 * MS)
    r.inactive_callback = lambda: r.stop(False)
    r.start()
    r._refresh_thread.join(15)
    assert not r._refresh_thread.is_alive() and f.refreshes == 1

    f2 = FakeFilter(True, [False])
    r2 = cf.ConceptFilterRefresher(f2, logger, 5 * MS)
    r2.start()
    while f2.refreshes < 2:
        time.sleep(0.005)
    r2.stop(True)
    assert len(messages(caplog)) == 2


def test_stop_ends_long_interval_at_once(logger):
    r = cf.ConceptFilterRefresher(FakeFilter(True), logger, datetime.timedelta(hours=1))
    r.start()
    start = time.monotonic()
    r.stop(True)
    assert time.monotonic() - start < 10  # the interval is an hour
    assert not r._refresh_thread.is_alive()
    r.stop(True)


def test_activation_open_at_once(logger, caplog):
    caplog.set_level(logging.INFO, logger=logger.name)
    called = []
    r = cf.ConceptFilterRefresher(FakeFilter(True), logger, MS)
    assert r.wait_for_task_activation(datetime.timedelta(minutes=10), MS, lambda: called.append(1)) is True
    assert called == [] and messages(caplog) == []


def test_activation_waits_in_passes_until_open(logger, caplog):
    caplog.set_level(logging.INFO, logger=logger.name)
    # Opens after the third refresh of the wait; each pass waits the 20 ms interval.
    f = FakeFilter(False, [False, False, False, True], waits=[datetime.timedelta(seconds=90.5)])
    called = []
    r = cf.ConceptFilterRefresher(f, logger, MS)
    start = time.monotonic()
    assert r.wait_for_task_activation(datetime.timedelta(minutes=10), 20 * MS, lambda: called.append(1)) is True
    assert time.monotonic() - start >= 0.055
    assert len(called) == 3
    assert messages(caplog) == (
        [("WARNING", "Task is not active based on time_of_day_range.")]
        + [("WARNING", "Task is scheduled to start in 0:01:30.500000.")] * 3
        + [("INFO", "Task is now active based on time_of_day_range.")]
    )


def test_activation_without_interval_waits_until_opening(logger):
    f = FakeFilter(False, [False, True], waits=[50 * MS])
    r = cf.ConceptFilterRefresher(f, logger, MS)
    start = time.monotonic()
    assert r.wait_for_task_activation(datetime.timedelta(seconds=1)) is True
    assert time.monotonic() - start >= 0.045


@pytest.mark.parametrize("extra, waits", [(datetime.timedelta(0), True), (datetime.timedelta(microseconds=1), False)])
def test_activation_max_wait_bound(logger, caplog, extra, waits):
    caplog.set_level(logging.INFO, logger=logger.name)
    max_wait = datetime.timedelta(seconds=600)
    f = FakeFilter(False, [False, True], waits=[max_wait + extra])
    called = []
    r = cf.ConceptFilterRefresher(f, logger, MS)
    r.stop(False)  # a wait on the set event returns at once
    assert r.wait_for_task_activation(max_wait, MS, lambda: called.append(1)) is False
    if waits:
        assert called == [1]
        assert messages(caplog)[-1] == ("WARNING", "Task is scheduled to start in 0:10:00.")
    else:
        assert called == []
        assert messages(caplog) == [
            ("WARNING", "Task is not active based on time_of_day_range."),
            ("WARNING", "Task is not active based on time_of_day_range. Next active time is in "
                        "0:10:00.000001, which is longer than the max wait time of 0:10:00."),
        ]


@pytest.mark.parametrize("repeat", range(5))
def test_stop_from_other_thread_ends_activation_wait_at_once(logger, caplog, repeat):
    caplog.set_level(logging.INFO, logger=logger.name)
    f = FakeFilter(False, waits=[datetime.timedelta(hours=2)])
    r = cf.ConceptFilterRefresher(f, logger, MS)
    result = []
    t = threading.Thread(target=lambda: result.append(
        r.wait_for_task_activation(datetime.timedelta(hours=3), None, None)))
    t.start()
    while len(caplog.records) < 2:
        time.sleep(0.002)
    start = time.monotonic()
    r.stop(True)
    t.join(15)
    assert result == [False] and time.monotonic() - start < 10  # the wait was for hours
    assert len(caplog.records) == 2


def test_durations_are_timedeltas(logger):
    """The waits take durations; a plain number is refused, as a comparison with a duration refuses it."""
    r = cf.ConceptFilterRefresher(FakeFilter(False, waits=[MS]), logger, MS)
    with pytest.raises(TypeError):
        r.wait_for_task_activation(600.0, MS)
    with pytest.raises(TypeError):
        r.wait_for_task_activation(datetime.timedelta(seconds=600), 0.005)


def test_wait_callback_error_propagates(logger):
    f = FakeFilter(False, waits=[MS])

    def boom():
        raise RuntimeError("callback failed")

    r = cf.ConceptFilterRefresher(f, logger, MS)
    with pytest.raises(RuntimeError, match="callback failed"):
        r.wait_for_task_activation(datetime.timedelta(seconds=1), MS, boom)


def test_refresher_over_real_filter_with_patched_clock(logger, monkeypatch):
    from tests.test_concept_filter import task_concept, tod, window

    now = [tod(7, 59, 59, 990000000)]
    monkeypatch.setattr(cf, "_now_tod", lambda: now[0])
    f = cf.ConceptFilter([task_concept("a", window=window(tod(8), tod(17), start_inc=True))])
    r = cf.ConceptFilterRefresher(f, logger, MS)

    def advance():
        now[0] = tod(8)

    assert r.wait_for_task_activation(datetime.timedelta(seconds=1), MS, advance) is True


EXIT_SCRIPT = """
import datetime, logging
from morvane_protocol.utils.auto_annotation_task import concept_filter as cf
class F:
    def is_active(self): return True
    def refresh_active_configs(self): pass
r = cf.ConceptFilterRefresher(F(), logging.getLogger("x"), datetime.timedelta(hours=1))
r.start()
print("started", flush=True)
"""


def test_exit_with_running_refresher_is_clean(python):
    for _ in range(5):
        proc = python(EXIT_SCRIPT, timeout=30)
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout == "started\n"

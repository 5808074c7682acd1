"""The task logger (prefix, level checks) and the frame logger (counting periods and their warnings)."""

import logging
import time
from datetime import timedelta

import pytest

from metrics_support import recording_logger
from platform_fakes import PlatformLogger
from morvane_protocol.utils.auto_annotation_task.logger import FrameLogger, Logger


@pytest.fixture
def wrapped():
    logger, logger.recorder = recording_logger("task-logger-test")
    return logger


# ---- Logger ----------------------------------------------------------------------------------


def test_logger_is_a_logging_adapter_holding_the_whole_task_id(wrapped):
    log = Logger(wrapped, task_id="0123456789abcdef")
    assert isinstance(log, logging.LoggerAdapter)
    assert log.logger is wrapped
    assert log.extra == {"task_id": "0123456789abcdef"}


@pytest.mark.parametrize(
    "task_id, kwargs, line",
    [
        ("0123456789", {}, "[012345] hello"),
        ("0123456789", {"frame_time": None}, "[012345] hello"),
        ("0123456789", {"frame_time": timedelta(seconds=5.04)}, "[012345 0:00:05.040000] hello"),
        ("0123456789", {"frame_time": timedelta(0)}, "[012345 0:00:00] hello"),
        ("0123456789", {"frame_time": timedelta(seconds=3725)}, "[012345 1:02:05] hello"),
        ("0123456789", {"frame_time": timedelta(days=1, seconds=5)}, "[012345 1 day, 0:00:05] hello"),
        ("0123456789", {"frame_time": timedelta(days=2, microseconds=1)}, "[012345 2 days, 0:00:00.000001] hello"),
        ("0123456789", {"frame_time": timedelta(seconds=-1)}, "[012345 -1 day, 23:59:59] hello"),
        ("abc", {}, "[abc] hello"),
        ("", {}, "[] hello"),
        ("é€😀xyzw", {}, "[é€😀xyz] hello"),
    ],
)
def test_prefix(wrapped, task_id, kwargs, line):
    Logger(wrapped, task_id=task_id).info("hello", **kwargs)
    assert wrapped.recorder.lines() == [line]


def test_frame_time_text_is_that_of_the_interpreter_for_any_duration():
    log = Logger(logging.getLogger("x"), task_id="t")
    for td in (timedelta(microseconds=-1), timedelta.max, timedelta.min, timedelta(hours=25, microseconds=7)):
        assert log.process("m", {"frame_time": td}) == (f"[t {td}] m", {})


def test_percent_arguments_are_applied_after_the_prefix_and_other_options_pass_through(wrapped):
    log = Logger(wrapped, task_id="task-123456")
    log.warning("%d of %s", 3, "seven", frame_time=timedelta(seconds=1), stacklevel=1, extra={"k": "v"})
    (record,) = wrapped.recorder.records
    assert record.getMessage() == "[task-1 0:00:01] 3 of seven"
    assert record.levelno == logging.WARNING
    assert record.k == "v"
    assert not hasattr(record, "frame_time")
    assert not hasattr(record, "task_id")


def test_non_text_messages_are_rendered(wrapped):
    Logger(wrapped, task_id="t1").error(ValueError("boom"))
    assert wrapped.recorder.lines() == ["[t1] boom"]


def test_exception_carries_the_traceback(wrapped):
    log = Logger(wrapped, task_id="t1")
    try:
        raise RuntimeError("bad")
    except RuntimeError:
        log.exception("failed", frame_time=timedelta(seconds=2))
    (record,) = wrapped.recorder.records
    assert record.levelno == logging.ERROR
    assert record.getMessage() == "[t1 0:00:02] failed"
    assert record.exc_info[0] is RuntimeError


def test_disabled_level_builds_and_logs_nothing(wrapped, monkeypatch):
    wrapped.setLevel(logging.WARNING)
    log = Logger(wrapped, task_id="t1")
    calls = []
    monkeypatch.setattr(Logger, "process", lambda self, msg, kwargs: calls.append(msg) or (msg, kwargs))
    log.info("quiet", frame_time=timedelta(seconds=1))
    log.debug("quiet")
    assert calls == [] and wrapped.recorder.records == []
    assert not log.isEnabledFor(logging.INFO)
    assert log.isEnabledFor(logging.WARNING)


class _WrittenLogger(PlatformLogger):
    def __init__(self, enabled=logging.DEBUG):
        super().__init__()
        self.enabled = enabled
        self.seen = []

    def isEnabledFor(self, level):  # noqa: N802
        return level >= self.enabled

    def record(self, level, message, args, exc_info):
        self.seen.append((level, message, args, exc_info))


@pytest.mark.parametrize("call, seen", [
    (lambda log: log.debug("m %s", 1, frame_time=timedelta(0)), ("debug", "[t1 0:00:00] m %s", (1,), False)),
    (lambda log: log.info("m %s", 1, frame_time=None), ("info", "[t1] m %s", (1,), False)),
    (lambda log: log.warning("m", exc_info=True), ("warning", "[t1] m", (), True)),
    (lambda log: log.error("m"), ("error", "[t1] m", (), False)),
    (lambda log: log.exception("m", frame_time=timedelta(seconds=2)), ("error", "[t1 0:00:02] m", (), True)),
    (lambda log: log.critical("m"), ("fatal", "[t1] m", (), False)),
    (lambda log: log.log(logging.INFO, "m %s", 1, frame_time=timedelta(0)), ("info", "[t1 0:00:00] m %s", (1,), False)),
    (lambda log: log.log(25, "m"), ("info", "[t1] m", (), False)),
])
def test_lines_reach_the_platform_logger_through_its_own_operations(call, seen):
    """The wrapped logger is called only through the operations that the platform's logger offers, never with
    `frame_time`."""
    wrapped = _WrittenLogger()
    call(Logger(wrapped, task_id="t1"))
    assert wrapped.seen == [seen]


def test_a_level_the_platform_logger_does_not_enable_calls_nothing():
    wrapped = _WrittenLogger(enabled=logging.WARNING)
    log = Logger(wrapped, task_id="t1")
    log.info("quiet")
    log.log(25, "quiet")
    assert wrapped.seen == []


# ---- FrameLogger -----------------------------------------------------------------------------


class Warnings:
    """A task-logger stand-in that keeps (message, frame_time) of every warning."""

    def __init__(self, fail=False):
        self.lines = []
        self.fail = fail

    def warning(self, msg, *args, frame_time=None):
        if self.fail:
            raise RuntimeError("log failed")
        self.lines.append((msg % args if args else msg, frame_time))


class Collector:
    def __init__(self):
        self.events = []

    def record_frame_dropped(self, frame_time):
        self.events.append(("dropped", frame_time))

    def record_frame_skipped(self, frame_time, delay):
        self.events.append(("skipped", frame_time, delay))

    def record_frame_processed(self, frame_time, delay):
        self.events.append(("processed", frame_time, delay))


def s(seconds):
    return timedelta(seconds=seconds)


@pytest.fixture
def out():
    return Warnings()


@pytest.fixture
def fl(out):
    # An interval that never elapses by itself, so that only the chance and explicit clock moves flush.
    return FrameLogger(out, log_interval_seconds=3600.0)


def test_initial_state(out):
    before = time.monotonic()
    fl = FrameLogger(out)
    after = time.monotonic()
    assert fl.logger is out and fl.log_interval_seconds == 1.0 and fl._metrics_collector is None
    assert (fl._dropped_count, fl._skipped_count, fl._processed_count) == (0, 0, 0)
    assert fl._last_frame_time == timedelta(0) and fl._last_drop_frame_chance == 0.0
    # The flush clock is the interpreter's monotonic clock.
    assert before <= fl._last_flush_time <= after


def test_drop_with_changed_chance_closes_the_period_before_counting_itself(fl, out):
    for i in range(3):
        fl.drop(s(i), 0.2)
    out.lines.clear()  # the first drop at 0.2 flushed the (empty) first period
    for i in range(10):
        fl.process(s(10 + i), s(0), 0.2)
    fl.drop(s(30), 0.5)
    assert out.lines == [("dropped 3 out of 13 packets due to frame drop chance of 20.00%", s(19))]
    assert (fl._dropped_count, fl._processed_count) == (1, 0)


def test_processed_frame_with_changed_chance_is_counted_in_the_closed_period(fl, out):
    for i in range(3):
        fl.drop(s(i), 0.2)
    for i in range(10):
        fl.process(s(10 + i), s(0), 0.2)
    out.lines.clear()
    fl.process(s(30), s(0), 0.5)
    assert out.lines == [("dropped 3 out of 14 packets due to frame drop chance of 20.00%", s(30))]
    assert (fl._dropped_count, fl._processed_count) == (0, 0)


def test_skip_with_changed_chance_is_counted_in_its_own_summary(fl, out):
    fl.process(s(1), s(0), 0.0)
    fl.skip(s(2), s(2.5), 0.3)
    assert out.lines == [("skipped 1 out of 2 packets due to excessive delay of 2.500s", s(2))]


def test_period_with_drops_and_skips_gives_two_warnings_with_one_total(fl, out):
    fl.drop(s(1), 0.125)  # first event with a chance far from 0.0: flushes an empty period
    fl.skip(s(2), s(0.1), 0.125)
    fl.skip(s(3), s(1.2345), 0.125)
    fl.process(s(4), s(0), 0.125)
    fl.drop(s(5), 0.125)
    fl._last_flush_time -= 3600.0
    fl.process(s(6), s(0), 0.125)
    assert out.lines == [
        ("dropped 2 out of 6 packets due to frame drop chance of 12.50%", s(6)),
        ("skipped 2 out of 6 packets due to excessive delay of 1.234s", s(6)),
    ]


def test_only_processed_frames_log_nothing_but_start_a_new_period(fl, out):
    for i in range(5):
        fl.process(s(i), s(0), 0.0)
    fl._last_flush_time -= 3600.0
    before = time.monotonic()
    fl.process(s(9), s(0), 0.0)
    assert out.lines == [] and fl._processed_count == 0 and fl._last_flush_time >= before


@pytest.mark.parametrize(
    "chances, flushes",
    [
        ([0.10, 0.105, 0.11, 0.115], 0),
        ([0.10, 0.12], 1),
        ([0.10, 0.11], 0),  # a change of exactly 0.01 (to within rounding) is still close
        ([0.10, 0.05, 0.10], 2),
    ],
)
def test_chance_is_compared_with_the_previous_event(fl, chances, flushes):
    fl._last_drop_frame_chance = chances[0]
    results = [fl._flush_if_frame_drop_chance_changed(c) for c in chances[1:]]
    assert sum(results) == flushes
    assert fl._last_drop_frame_chance == chances[-1]


@pytest.mark.parametrize(
    "event, lines",
    [
        ("drop", []),
        ("process", []),
        ("skip", [("skipped 1 out of 1 packets due to excessive delay of 0.750s", s(1))]),
    ],
)
def test_first_event_at_a_chance_of_0_3_flushes_at_once(fl, out, event, lines):
    if event == "drop":
        fl.drop(s(1), 0.3)
        assert fl._dropped_count == 1
    elif event == "process":
        fl.process(s(1), s(0.75), 0.3)
    else:
        fl.skip(s(1), s(0.75), 0.3)
    assert out.lines == lines


def test_time_based_flush_comes_with_the_fourth_event_at_steps_of_three_tenths_of_the_interval(out):
    # A 10 s interval: the third event, at 9 s, stays a whole second short of it on a loaded machine too.
    fl = FrameLogger(out, log_interval_seconds=10.0)
    flushed = []
    for k in range(1, 5):
        # Event k finds the clock 3 * k seconds after the last flush.
        fl._last_flush_time = time.monotonic() - 3.0 * k
        fl.drop(s(k), 0.0)
        flushed.append(fl._dropped_count == 0)
    assert flushed == [False, False, False, True]
    assert out.lines == [("dropped 4 out of 4 packets due to frame drop chance of 0.00%", s(4))]


def test_non_positive_interval_flushes_at_every_event(out):
    fl = FrameLogger(out, log_interval_seconds=0)
    fl.drop(s(1), 0.0)
    fl.drop(s(2), 0.0)
    assert out.lines == [("dropped 1 out of 1 packets due to frame drop chance of 0.00%", s(1)),
                         ("dropped 1 out of 1 packets due to frame drop chance of 0.00%", s(2))]


def test_warning_reports_the_latest_drop_chance_and_skip_delay_not_averages(fl, out):
    fl._last_drop_frame_chance = 0.4
    fl.drop(s(1), 0.4)
    fl.drop(s(2), 0.405)
    fl.skip(s(3), s(9.0), 0.405)
    fl.skip(s(4), s(0.0005), 0.405)
    fl._last_flush_time -= 3600.0
    fl.process(s(5), s(0), 0.405)
    assert out.lines == [
        ("dropped 2 out of 5 packets due to frame drop chance of 40.50%", s(5)),
        ("skipped 2 out of 5 packets due to excessive delay of 0.001s", s(5)),
    ]


def test_events_reach_the_metrics_collector_last_and_in_order(out):
    collector = Collector()
    fl = FrameLogger(out, metrics_collector=collector)
    fl.drop(s(1), 0.0)
    fl.skip(s(2), s(0.5), 0.0)
    fl.process(s(3), s(0.25), 0.0)
    assert collector.events == [("dropped", s(1)), ("skipped", s(2), s(0.5)), ("processed", s(3), s(0.25))]


def test_events_feed_the_real_collector():
    from morvane_protocol.utils.auto_annotation_task.metrics import MetricsCollector

    class Pool:
        def get_pending_queue_size(self):
            return 0

        def get_in_progress_size(self):
            return 0

    collector = MetricsCollector(upload_executor=Pool())
    fl = FrameLogger(Warnings(), metrics_collector=collector)
    fl.drop(s(5), 0.0)
    fl.skip(s(7), s(0.002), 0.0)
    fl.process(s(3), s(0.001), 0.0)
    snap = collector.pop()
    assert (snap.frames_dropped, snap.frames_skipped, snap.frames_processed) == (1, 1, 1)
    assert (snap.start_frame_time, snap.end_frame_time) == (s(5), s(3))
    assert snap.max_stream_delay == s(0.002)


def test_a_failing_warning_keeps_the_counts_it_did_not_reset(fl):
    fl.skip(s(1), s(1), 0.0)
    fl.drop(s(2), 0.0)
    fl.logger = Warnings(fail=True)
    fl._last_flush_time -= 3600.0
    with pytest.raises(RuntimeError, match="log failed"):
        fl.process(s(3), s(0), 0.0)
    assert (fl._dropped_count, fl._skipped_count, fl._processed_count) == (1, 1, 1)


def test_frame_logger_is_collected_with_a_reference_cycle():
    import gc
    import weakref

    class Owner:
        pass

    owner = Owner()
    owner.fl = FrameLogger(Warnings(), metrics_collector=owner)  # owner -> frame logger -> owner
    ref = weakref.ref(owner)
    del owner
    gc.collect()
    assert ref() is None

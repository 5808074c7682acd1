"""The metrics uploader: real threads, short intervals, the loopback API recording every request."""

import logging
import threading
import time
from datetime import datetime, timedelta

import grpc
import pytest
from google.protobuf.duration_pb2 import Duration
from google.protobuf.timestamp_pb2 import Timestamp

from metrics_support import Pool, ms, recording_logger, sec
from loopback_api import abort, items, sleep, wait_for_cancel, wait_until
from morvane.client.input import Inputs
from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from morvane_protocol.utils.auto_annotation_task import metrics
from morvane_protocol.utils.auto_annotation_task.logger import Logger
from morvane_protocol.utils.auto_annotation_task.metrics import MetricsCollector, MetricsUploader
from morvane_protocol.utils.thread_pool_executor_limited_deque import ThreadPoolExecutorLimitedDeque

METRICS = "PostRunnerReplicaTaskMetrics"


@pytest.fixture
def recorder():
    logger, handler = recording_logger("metrics-uploader-test")
    handler.logger = logger
    return handler


@pytest.fixture
def make(api, recorder):
    made = []

    def make(interval=sec(60), pool=None, task_id="task-0123456789"):
        client = Inputs(user_id="user-1", app_id="app-1", pat="pat-1", base_url=api.base_url)
        mc = MetricsCollector(upload_executor=pool or Pool())
        uploader = MetricsUploader(
            metrics_collector=mc,
            client=client,
            input_id="input-1",
            task_id=task_id,
            model_version_id="mv-1",
            upload_interval=interval,
            logger=Logger(recorder.logger, task_id=task_id),
        )
        made.append(uploader)
        return uploader, mc

    yield make
    for uploader in made:
        uploader.stop(timeout=10.0)
        assert uploader._thread is None or not uploader._thread.is_alive()


def sent(api):
    """The metrics messages the API received, in order."""
    return [call.requests[0].runner_replica_task_metrics[0] for call in api.calls_of(method=METRICS)]


def wait_calls(api, n, timeout=10.0):
    return api.wait_for(lambda: len(api.calls_of(method=METRICS)) >= n or None, timeout=timeout)


def test_constructor_keeps_its_arguments_and_starts_nothing(make):
    uploader, mc = make(interval=sec(5))
    assert uploader._mc is mc and uploader._task_id == "task-0123456789"
    assert (uploader._input_id, uploader._model_version_id, uploader._upload_interval) == ("input-1", "mv-1", sec(5))
    assert uploader._thread is None and not uploader._stop_event.is_set()


def test_stop_before_the_first_interval_sends_exactly_one_full_request(api, make, recorder):
    uploader, mc = make(pool=Pool(pending=7, in_progress=2))
    mc.record_frame_processed(sec(2), ms(40))
    mc.record_frame_skipped(sec(3), ms(250))
    mc.record_frame_dropped(sec(4))
    mc.record_annotations_uploaded(12, sec(1.5))
    mc.record_annotations_failed(3, ms(500))
    mc.record_batch_dropped(5)
    mc.update_frame_drop_chance(0.125)
    started = mc._m.start_time
    uploader.start()
    t0 = time.monotonic()
    uploader.stop()
    assert time.monotonic() - t0 < 30  # not the 60 s interval
    assert not uploader._thread.is_alive()

    (call,) = api.calls_of(method=METRICS)
    request = call.requests[0]
    assert request.user_app_id == resources_pb2.UserAppIDSet(user_id="user-1", app_id="app-1")
    assert call.metadata_dict["authorization"] == "Key pat-1"
    # Every call carries a deadline.
    # 5 s, less what the call took to arrive; the wire form of a deadline keeps three significant figures and the
    # server's clock reads it a moment apart, so it may come out a little above (5.0087 seen).
    assert call.timeout is not None and 2.5 < call.timeout <= 5.5
    (m,) = request.runner_replica_task_metrics
    assert m.task_id == "task-0123456789"
    assert (m.frames_processed, m.frames_dropped, m.frames_skipped) == (1, 1, 1)
    assert m.annotations_uploaded == 12
    assert m.annotations_failed == 8  # 3 failed + 5 dropped
    assert m.avg_upload_latency == Duration(seconds=1)
    assert m.max_upload_latency == Duration(seconds=1, nanos=500_000_000)
    assert m.last_upload_latency == Duration(nanos=500_000_000)
    assert m.avg_stream_delay == Duration(nanos=145_000_000)
    assert m.max_stream_delay == m.last_stream_delay == Duration(nanos=250_000_000)
    assert m.upload_queue_size == 7
    assert m.current_frame_drop_chance == 0.125
    assert m.start_frame_time.value == 2000 and m.end_frame_time.value == 4000
    start = Timestamp()
    start.FromDatetime(started)
    assert m.start_time == start
    assert m.HasField("end_time") and m.end_time.ToDatetime() >= started

    (debug,) = recorder.lines(logging.DEBUG)
    assert debug == (
        "[task-0 0:00:04] task metrics: frames_processed=1, frames_dropped=1, frames_skipped=1, "
        "annotations_uploaded=12, annotations_failed=3, annotations_dropped=5, avg_upload_latency=1.000s, "
        "max_upload_latency=1.500s, last_upload_latency=0.500s, avg_stream_delay=0.145s, max_stream_delay=0.250s, "
        "last_stream_delay=0.250s, upload_in_progress_size=2, upload_queue_size=7, current_frame_drop_chance=12.50%"
    )
    assert recorder.lines(logging.WARNING) == [] and recorder.lines(logging.ERROR) == []


def test_periodic_uploads_cover_the_task_without_gaps_and_stop_adds_one(api, make, recorder):
    uploader, mc = make(interval=ms(50))
    uploader.start()
    wait_calls(api, 3)
    mc.record_frame_processed(sec(1), ms(0))
    mc.record_annotations_uploaded(1, timedelta(0))
    before_stop = len(api.calls_of(method=METRICS))
    uploader.stop()
    messages = sent(api)
    assert len(messages) in (before_stop + 1, before_stop + 2)  # a periodic one may have been under way
    for a, b in zip(messages, messages[1:]):
        assert a.end_time == b.start_time
    # The zero samples are present: a zero Duration is sent and shown as 0.000s.
    last_with_frame = [m for m in messages if m.frames_processed][-1]
    assert last_with_frame.HasField("avg_upload_latency") and last_with_frame.avg_upload_latency == Duration()
    assert any("avg_upload_latency=0.000s" in line for line in recorder.lines(logging.DEBUG))
    # An empty interval still sends a request: zero counts, no statistics or frame times.
    empty = messages[0]
    assert (empty.frames_processed, empty.annotations_uploaded, empty.annotations_failed) == (0, 0, 0)
    for field in ("avg_upload_latency", "max_stream_delay", "start_frame_time", "end_frame_time"):
        assert not empty.HasField(field)
    assert empty.HasField("start_time") and empty.HasField("end_time")
    first_line = recorder.lines(logging.DEBUG)[0]
    assert first_line == (
        "[task-0] task metrics: frames_processed=0, frames_dropped=0, frames_skipped=0, annotations_uploaded=0, "
        "annotations_failed=0, annotations_dropped=0, upload_in_progress_size=0, upload_queue_size=0, "
        "current_frame_drop_chance=0.00%"
    )


def test_a_failure_status_is_warned_once_and_not_retried(api, make, recorder):
    api.script_unary(METRICS, items.metrics_response(status_code_pb2.FAILURE, "quota exceeded"))
    uploader, mc = make(interval=ms(50))
    mc.record_frame_dropped(sec(1.5))
    uploader.start()
    wait_calls(api, 3)
    uploader.stop()
    warnings = recorder.lines(logging.WARNING)
    assert warnings == ['[task-0 0:00:01.500000] Failed to upload task metrics: code: FAILURE\ndescription: "quota exceeded"\n']
    messages = sent(api)
    assert messages[0].frames_dropped == 1
    assert all(m.frames_dropped == 0 for m in messages[1:])  # the failed interval is not sent again


@pytest.mark.parametrize(
    "handler, code",
    [
        (abort(grpc.StatusCode.UNAVAILABLE, "down for maintenance"), grpc.StatusCode.UNAVAILABLE),
        (abort(grpc.StatusCode.INVALID_ARGUMENT, "bad"), grpc.StatusCode.INVALID_ARGUMENT),
    ],
)
def test_a_transport_error_is_logged_with_its_traceback_and_the_loop_goes_on(api, make, recorder, handler, code):
    api.script_unary(METRICS, handler)
    uploader, _ = make(interval=ms(50))
    uploader.start()
    wait_calls(api, 3)
    uploader.stop()
    errors = [r for r in recorder.records if r.levelno == logging.ERROR]
    assert len(errors) == 1
    assert errors[0].getMessage() == "[task-0] Failed to upload task metrics"
    assert isinstance(errors[0].exc_info[1], grpc.RpcError) and errors[0].exc_info[1].code() == code
    outcomes = [c.outcome for c in api.calls_of(method=METRICS)]
    assert outcomes[0] == "aborted" and set(outcomes[1:]) == {"ok"}


def test_a_slow_answer_is_waited_for(api, make):
    api.script_unary(METRICS, [sleep(0.3), items.metrics_response(status_code_pb2.SUCCESS)])
    uploader, _ = make(interval=ms(20))
    uploader.start()
    wait_calls(api, 2)
    uploader.stop()
    (first, *_) = api.calls_of(method=METRICS)
    assert first.outcome == "ok" and first.duration >= 0.3


def test_a_call_that_never_returns_ends_at_its_deadline_and_uploads_go_on(api, make, recorder, monkeypatch):
    monkeypatch.setattr(metrics, "_UPLOAD_CALL_TIMEOUT_SECONDS", 0.5)
    api.script_unary(METRICS, [wait_for_cancel()])
    uploader, mc = make(interval=ms(20))
    mc.record_frame_processed(sec(1), ms(1))
    uploader.start()
    wait_calls(api, 3)
    uploader.stop()
    calls = api.calls_of(method=METRICS)
    assert calls[0].outcome == "deadline" and 0.4 <= calls[0].duration < 10
    assert all(c.outcome == "ok" for c in calls[1:])
    (error,) = [r for r in recorder.records if r.levelno == logging.ERROR]
    assert error.exc_info[1].code() == grpc.StatusCode.DEADLINE_EXCEEDED


def test_stop_during_a_call_that_never_returns_is_bounded_by_the_deadline(api, make, monkeypatch):
    monkeypatch.setattr(metrics, "_UPLOAD_CALL_TIMEOUT_SECONDS", 0.5)
    api.set_unary_handler(METRICS, [wait_for_cancel()])
    uploader, _ = make(interval=ms(10))
    uploader.start()
    wait_calls(api, 1)
    t0 = time.monotonic()
    uploader.stop()  # the hung call, then the (hung) final upload, each ended by the deadline
    elapsed = time.monotonic() - t0
    assert not uploader._thread.is_alive()
    assert elapsed < 10
    api.set_unary_handler(METRICS, None)


def test_stop_returns_after_its_timeout_while_the_final_upload_goes_on(api, make, monkeypatch):
    monkeypatch.setattr(metrics, "_UPLOAD_CALL_TIMEOUT_SECONDS", 60.0)
    answer = threading.Event()  # the final upload is answered once the stop has returned
    api.set_unary_handler(METRICS, [wait_until(answer.is_set), items.metrics_response(status_code_pb2.SUCCESS)])
    uploader, _ = make()
    uploader.start()
    t0 = time.monotonic()
    uploader.stop(timeout=0.2)
    assert 0.15 <= time.monotonic() - t0 < 10
    assert uploader._thread.is_alive()
    answer.set()
    uploader._thread.join(10.0)
    assert not uploader._thread.is_alive()
    assert [c.outcome for c in api.calls_of(method=METRICS)] == ["ok"]


def test_stop_forms_that_return_at_once(api, make, monkeypatch):
    monkeypatch.setattr(metrics, "_UPLOAD_CALL_TIMEOUT_SECONDS", 60.0)
    never_started, _ = make()
    t0 = time.monotonic()
    never_started.stop()
    never_started.stop(wait=False)
    assert never_started._stop_event.is_set() and never_started._thread is None

    uploader, _ = make()
    answer = threading.Event()  # the final upload is answered once the stop has returned
    api.set_unary_handler(METRICS, [wait_until(answer.is_set), items.metrics_response(status_code_pb2.SUCCESS)])
    uploader.start()
    uploader.stop(wait=False)
    assert uploader._stop_event.is_set() and uploader._thread.is_alive() and time.monotonic() - t0 < 10
    answer.set()
    uploader._thread.join(10.0)
    assert not uploader._thread.is_alive()
    t1 = time.monotonic()
    uploader.stop()
    assert time.monotonic() - t1 < 30  # an ended uploader has nothing to wait for
    assert len(api.calls_of(method=METRICS)) == 1


def test_start_is_idempotent_and_restarts_after_an_end(api, make):
    uploader, _ = make(interval=ms(30))
    uploader.start()
    first = uploader._thread
    uploader.start()
    assert uploader._thread is first and first.daemon
    uploader.stop()
    count = len(api.calls_of(method=METRICS))
    uploader.start()
    assert uploader._thread is not first and not uploader._stop_event.is_set()
    wait_calls(api, count + 2)
    uploader.stop()


def test_a_stop_before_start_is_cleared_by_start(api, make):
    uploader, _ = make(interval=ms(30))
    uploader.stop()
    uploader.start()
    assert not uploader._stop_event.is_set()
    wait_calls(api, 2)
    uploader.stop()


def test_frame_time_below_zero_is_sent_as_zero(api, make, recorder):
    uploader, mc = make()
    mc.record_frame_dropped(sec(-0.5))
    mc.record_frame_dropped(sec(-2))
    uploader.start()
    uploader.stop()
    (m,) = sent(api)
    assert m.HasField("start_frame_time") and m.start_frame_time.value == 0 and m.end_frame_time.value == 0
    assert recorder.lines(logging.ERROR) == []


def test_queue_sizes_come_from_the_real_bounded_pool(api, make):
    pool = ThreadPoolExecutorLimitedDeque(max_workers=1, max_queue_size=4)
    release = threading.Event()
    running = threading.Event()
    try:
        pool.submit(lambda: (running.set(), release.wait(10)))
        running.wait(5)
        pool.submit(lambda: None)
        pool.submit(lambda: None)
        uploader, _ = make(pool=pool)
        uploader.start()
        uploader.stop()
        (m,) = sent(api)
        assert m.upload_queue_size == 2
    finally:
        release.set()
        pool.shutdown(wait=True)


def test_a_failing_snapshot_is_logged_and_the_thread_goes_on(api, make, recorder):
    uploader, mc = make(interval=ms(20))
    failures = []

    class Flaky:
        def __init__(self, inner):
            self.inner = inner

        def pop(self):
            if not failures:
                failures.append(1)
                raise RuntimeError("pool query failed")
            return self.inner.pop()

    uploader._mc = Flaky(mc)
    uploader.start()
    wait_calls(api, 2)
    uploader.stop()
    assert "[task-0] Failed to upload task metrics" in recorder.lines(logging.ERROR)


def test_stop_from_the_upload_thread_does_not_wait_for_itself(api, make, recorder):
    uploader, _ = make(interval=ms(20))
    stops = []

    class StopOnSummary(logging.Handler):
        # A handler that stops the uploader from inside an upload attempt, on the upload thread.
        def emit(self, record):
            if record.getMessage().startswith("[task-0] task metrics:") and not stops:
                stops.append(threading.current_thread())
                uploader.stop()  # wait=True by default: it must neither fail nor join its own thread

    handler = StopOnSummary()
    recorder.logger.addHandler(handler)
    try:
        uploader.start()
        uploader._thread.join(10.0)
    finally:
        recorder.logger.removeHandler(handler)
    assert stops == [uploader._thread] and not uploader._thread.is_alive()
    # The attempt that stopped it went on to send, and the stop added the final upload.
    assert [c.outcome for c in api.calls_of(method=METRICS)] == ["ok", "ok"]
    assert recorder.lines(logging.ERROR) == []


EXIT_SCRIPT = """
import atexit, sys, time
from datetime import timedelta
import logging
from loopback_api import LoopbackAPI, wait_for_cancel
from morvane.client.input import Inputs
from morvane_protocol.utils.auto_annotation_task import metrics
from morvane_protocol.utils.auto_annotation_task.logger import Logger
from morvane_protocol.utils.auto_annotation_task.metrics import MetricsCollector, MetricsUploader

class Pool:
    def get_pending_queue_size(self): return 0
    def get_in_progress_size(self): return 0

api = LoopbackAPI().start()
hang = sys.argv[1] == "hang"
metrics._UPLOAD_CALL_TIMEOUT_SECONDS = 0.4
if hang:
    api.set_unary_handler("PostRunnerReplicaTaskMetrics", [wait_for_cancel()])
client = Inputs(user_id="u", app_id="a", pat="p", base_url=api.base_url)
uploaders = []
for i in range(2):
    u = MetricsUploader(MetricsCollector(Pool()), client, "in", f"task-{i}", "mv",
                        timedelta(milliseconds=5 if hang else 60000), Logger(logging.getLogger("x"), task_id=f"t{i}"))
    u.start()
    uploaders.append(u)
if hang:
    api.wait_for(lambda: len(api.calls_of(method="PostRunnerReplicaTaskMetrics")) >= 2)

@atexit.register
def report():
    # Runs after the interpreter's thread hooks: every upload thread has ended by now.
    alive = sum(u._thread.is_alive() for u in uploaders)
    print("calls", len(api.calls_of(method="PostRunnerReplicaTaskMetrics")), "alive", alive, flush=True)
"""


@pytest.mark.parametrize("mode", ["idle", "hang"])
def test_exit_ends_live_upload_threads_with_a_final_upload(tmp_path, mode):
    import os
    import subprocess
    import sys

    script = tmp_path / "exit_script.py"
    script.write_text(EXIT_SCRIPT)
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    procs = [
        subprocess.Popen([sys.executable, str(script), mode], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        for _ in range(6)
    ]
    for proc in procs:
        out, err = proc.communicate(timeout=60)
        assert proc.returncode == 0, err
        words = out.split()
        assert words[0] == "calls" and words[2:] == ["alive", "0"], out + err
        if mode == "idle":
            assert int(words[1]) == 2  # one final upload per uploader, made by the exit hook
        else:
            assert int(words[1]) >= 4

"""What an auto-annotation task uploads to the loopback API: annotations of regions and notices, the frame time
of a batch, repeated notices, dropped batches and the outcomes of uploads."""

from __future__ import annotations

import concurrent.futures
import contextlib
import datetime
import json
import logging
import os
import re
import signal
import subprocess
import sys
import threading
import time
import types

import grpc
import pytest

from aat_support import (LOSSES_TOLD, SCENARIOS, CutServer, HangsOnce, Model, counting_task_class, live_ffprobe,
                         losses_match, losses_told, metrics_not_uploaded, not_confirmed_told, request, run_scenario,
                         run_task, scenario_env)
from loopback_api import items, sleep, wait_for_cancel
from support import wait_until
from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask


# ---- annotations -------------------------------------------------------------------------------


def test_annotations_of_regions_and_notices(task, caplog):
    data = resources_pb2.Data(concepts=[resources_pb2.Concept(id="top", value=0.5)])
    for box in [dict(top_row=-0.25, left_col=0.0, bottom_row=1.0, right_col=0.5),
                dict(top_row=0.1, left_col=0.2, bottom_row=1.5, right_col=1.25)]:
        data.regions.add().region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(**box))
    data.regions.add()  # without a box
    with caplog.at_level(logging.WARNING, logger="morvane"):
        anns = task._make_annotations(datetime.timedelta(seconds=1.9999), data)
    assert len(anns) == 3
    for a, region in zip(anns, data.regions):
        assert (a.input_id, a.task_id, a.worker.model.model_version.id) == ("input-1", "t1", "model-version-1")
        assert a.status.code == status_code_pb2.ANNOTATION_SUCCESS
        assert len(a.data.frames) == 1 and a.data.frames[0].frame_info.time == 1999
        assert list(a.data.frames[0].data.regions) == [region] and not a.data.frames[0].data.concepts
    assert data.regions[0].region_info.bounding_box.top_row == 0.0
    warnings = [r.getMessage() for r in caplog.records if "clamping" in r.getMessage()]
    assert warnings == ["[t1 0:00:01.999900] clamping bounding box top row value -0.25 to 0.0",
                        "[t1 0:00:01.999900] clamping bounding box bottom row value 1.5 to 1.0, right column value "
                        "1.25 to 1.0"]

    (notice,) = task._make_annotations(None, metadata={"runner_notice": "task-active"})
    assert dict(notice.data.metadata) == {"runner_notice": "task-active"} and not notice.data.frames
    (notice,) = task._make_annotations(datetime.timedelta(seconds=0), metadata={"runner_notice": "x"})
    assert notice.data.frames[0].frame_info.time == 0 and not notice.data.frames[0].HasField("data")
    # A source whose time stamps start below zero: its frames are written at 0, never refused.
    (early,) = task._make_annotations(datetime.timedelta(seconds=-1.5), frame_data=resources_pb2.Data())
    assert early.data.frames[0].frame_info.time == 0


def test_batch_frame_time(task):
    def ann(*times):
        a = resources_pb2.Annotation()
        for t in times:
            a.data.frames.add().frame_info.time = t
        return a
    f = aat._get_annotations_batch_max_frame_time
    assert f([ann(), ann()]) is None
    assert f([ann(40), ann(1000, 0)]) == datetime.timedelta(seconds=1)
    assert f([ann(0)]) == datetime.timedelta(0)


# ---- notices and the upload pool's callbacks -------------------------------------------------------


def test_repeated_notices_and_dropped_batches(task, caplog):
    from morvane_protocol.utils.batcher import Batcher

    batcher = Batcher(batch_size=128, max_interval=datetime.timedelta(seconds=60))
    batcher.get()  # starts the age: nothing is released before a minute
    second = datetime.timedelta(seconds=1)
    task._send_notice(second, "skipping-frames", batcher)
    task._send_notice(2 * second, "skipping-frames", batcher)  # a repeat of the last pending item
    task._send_notice(3 * second, "empty-frames", batcher)
    task._send_notice(4 * second, "skipping-frames", batcher)
    pending = batcher.get(force=True)
    assert [(a.data.metadata["runner_notice"], a.data.frames[0].frame_info.time) for a in pending] == [
        ("skipping-frames", 1000), ("empty-frames", 3000), ("skipping-frames", 4000)]

    batch = task._make_annotations(datetime.timedelta(milliseconds=40), frame_data=resources_pb2.Data()) * 3
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        task._on_upload_queue_full_block(None, (batch,), {})
        task._on_upload_queue_full_drop(None, (batch,), {})
        task.executor.shutdown(wait=True)
        task._on_upload_queue_full_drop(None, (batch,), {})
        task._stop.set()
        task._on_upload_queue_full_drop(None, (batch,), {})
    lines = [r.getMessage() for r in caplog.records if "batch of 3" in r.getMessage()]
    assert lines == ["[t1 0:00:00.040000] waiting to upload batch of 3 annotations due to full queue...",
                     "[t1 0:00:00.040000] dropping batch of 3 annotations due to overload",
                     "[t1 0:00:00.040000] dropping batch of 3 annotations due to shutdown",
                     "[t1 0:00:00.040000] dropping batch of 3 annotations due to stop signal"]
    assert task.metrics_collector.pop().annotations_dropped == 9


def test_a_notice_whose_last_pending_annotation_cannot_be_read_raises_its_error(task):
    # The repeat test asks whether the last pending annotation's metadata holds a notice; an error of that
    # test is raised as it is, not left pending while the notice goes on.
    class Unreadable(dict):
        def __contains__(self, key):
            raise LookupError("metadata unreadable")

    class Pending:
        def peek_last(self):
            return types.SimpleNamespace(data=types.SimpleNamespace(metadata=Unreadable()))

    with pytest.raises(LookupError, match="metadata unreadable"):
        task._send_notice(datetime.timedelta(seconds=1), "skipping-frames", Pending())


def _abort_unavailable(request, call):
    import grpc

    call.abort(grpc.StatusCode.UNAVAILABLE, "down")


@pytest.mark.parametrize("handler, notices_only, uploaded, failed, batches, prediction_uploaded", [
    # (uploaded, failed) annotations; batches (uploaded, failed).
    (None, False, 10, 0, (1, 0), True),
    (None, True, 10, 0, (1, 0), False),  # notices alone are no prediction
    (items.fail_annotations(1, 4, 7), False, 7, 3, (0, 1), True),  # the stored part still counts
    (items.fail_annotations(*range(1, 10)), False, 1, 9, (0, 1), False),  # only the notice was stored
    (items.fail_annotations(), False, 0, 10, (0, 1), False),
    (_abort_unavailable, False, 0, 10, (0, 1), False),
])
def test_upload_outcomes(api, task, handler, notices_only, uploaded, failed, batches, prediction_uploaded):
    from morvane_protocol.utils.batcher import Batcher

    if handler is not None:
        api.set_unary_handler("PostAnnotations", handler)
    second = datetime.timedelta(seconds=1)
    batch = task._make_annotations(second, metadata={"runner_notice": "skipping-frames"})
    for i in range(9):
        if notices_only:
            batch += task._make_annotations(second, metadata={"runner_notice": f"n{i}"})
        else:
            batch += task._make_annotations(second, resources_pb2.Data(concepts=[resources_pb2.Concept(id="c")]))
    batcher = Batcher(batch_size=128, max_interval=datetime.timedelta(seconds=60))
    batcher.add(batch)
    task._async_upload_annotations(batcher, force=True)
    task.executor.wait_until_idle()
    m = task.metrics_collector.pop()
    assert (m.annotations_uploaded, m.annotations_failed) == (uploaded, failed)
    assert (m.batches_uploaded, m.batches_failed) == batches
    assert task._at_least_one_prediction_uploaded.is_set() == prediction_uploaded


# ---- retries, and the uploads of a task's end ----------------------------------------------------------


class _EveryThirdCallFails:
    """A PostAnnotations handler that fails every third call with `code` and stores the others; with `stored`,
    the failing calls store their batch first (the API stored it, its answer was lost)."""

    def __init__(self, code, stored=False):
        self.code, self.stored, self.calls, self.lock = code, stored, 0, threading.Lock()

    def __call__(self, request, call):
        with self.lock:
            self.calls += 1
            n = self.calls
        if n % 3 == 0:
            if self.stored:
                return items.store_then_fail(self.code)(request, call)
            call.abort(self.code, "not now")
        return items.store_annotations(request, call)


def _predictions(annotations):
    return [a for a in annotations if "runner_notice" not in a.data.metadata]


def _stored_once(api):
    """The frame times of the stored predictions, each stored once."""
    times = [a.data.frames[0].frame_info.time for a in _predictions(api.stored_annotations())]
    assert len(set(times)) == len(times), "a prediction was stored twice"
    return times


NOT_CONFIRMED = "{} annotations were not confirmed by the API (it may have stored them)."


@pytest.mark.parametrize("code, stored, told", [
    # The API may have stored the batch: the call is not made again, and its annotations are not confirmed.
    (grpc.StatusCode.UNAVAILABLE, True, NOT_CONFIRMED),
    (grpc.StatusCode.DEADLINE_EXCEEDED, True, NOT_CONFIRMED),
    (grpc.StatusCode.RESOURCE_EXHAUSTED, True, NOT_CONFIRMED),
    (grpc.StatusCode.INTERNAL, True, NOT_CONFIRMED),
    (grpc.StatusCode.UNAVAILABLE, False, NOT_CONFIRMED),
    # The API refused the batch: surely not stored.
    (grpc.StatusCode.INVALID_ARGUMENT, False, "{} annotations were not uploaded."),
])
def test_a_failed_upload_call_stores_nothing_twice_and_tells_what_it_lost(api, videos, local_files, monkeypatch,
                                                                          caplog, code, stored, told):
    """An upload call that fails is not made again, so that a batch that the API stored although its answer was
    lost is never stored twice; the final notice tells the annotations that may have been stored ("not
    confirmed") apart from those that surely were not ("not uploaded")."""
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 4)
    api.set_unary_handler("PostAnnotations", _EveryThirdCallFails(code, stored))
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], model)
    stored_times = _stored_once(api)
    posted = [a.data.frames[0].frame_info.time for a in _predictions(api.annotations())]
    assert len(set(posted)) == len(posted) == len(model.items) == 30, "a batch was sent twice"
    final = [a for a in api.annotations() if "runner_notice" in a.data.metadata
             and a.data.metadata["runner_notice"] == "task-completed"][-1]
    failed_calls = [c for c in api.calls_of(kind="annotations") if c.outcome == "aborted"]
    lost = sum(len(c.requests[0].annotations) for c in failed_calls if final not in c.requests[0].annotations)
    assert lost > 0
    assert [r for r in caplog.records if r.levelno == logging.ERROR and "failed to upload" in r.getMessage()]
    assert len(stored_times) == (30 if stored else 30 - len(_predictions(
        a for c in failed_calls for a in c.requests[0].annotations)))
    assert final.data.metadata["details"] == told.format(lost)


def test_a_stop_uploads_the_predictions_in_hand(api, videos, local_files, monkeypatch):
    """Predictions that wait in the batcher when a stop comes are uploaded, not dropped."""
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", datetime.timedelta(seconds=60))
    model = Model(delay=lambda n: 0.02)
    task = AutoAnnotationTask("task-t1-1", request(videos["long"]), runner=model, base_url=api.base_url)
    task.start()
    wait_until(lambda: len(model.items) >= 10, timeout=30)
    task.stop(wait=True)
    assert task.is_done()
    assert len(_stored_once(api)) == len(model.items)


@pytest.mark.parametrize("ending", ["waiting stop", "watchdog", "excessive delay"])
def test_every_annotation_not_stored_is_counted(api, videos, local_files, tmp_path, monkeypatch, caplog, ending):
    """However a task ends while uploads are under way, the annotations that the API did not store are
    counted: in the metrics (the batch whose call the stop cut, the queued batches, what the batcher still
    held) and in the final notice's details, a sentence of their own."""
    with contextlib.ExitStack() as stack:
        monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 8)
        monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", datetime.timedelta(seconds=60))
        monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", datetime.timedelta(seconds=0.5))
        monkeypatch.setattr(aat, "STOP_TIMEOUT", datetime.timedelta(seconds=1))
        hangs = HangsOnce(which=3)
        delay = 0.02
        if ending == "watchdog":
            monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=2))
        elif ending == "excessive delay":
            # A live stream whose model is always slower than the stream: the task stops itself once it
            # lags 3 s behind (its watchdog, made with the same setting, keeps its 60 s). Its predictions
            # wait in the batcher (no batch is full before the stop, so no upload is under way at the stop).
            live_ffprobe(tmp_path)
            monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
            monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
            monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=60))
            monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 128)
            hangs, delay = HangsOnce(which=0), 0.3
        api.set_unary_handler("PostAnnotations", hangs)
        model = Model(delay=lambda n: delay)
        # A live stream is one that comes over the network.
        source = videos["long"]
        if ending == "excessive delay":
            source = stack.enter_context(CutServer(source)).url
        task = counting_task_class()("task-t1-1", request(source), runner=model, base_url=api.base_url)
        if ending == "excessive delay":
            monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=3))
        uploader, executor = task.metrics_uploader, task.executor  # the ended task lets go of them
        with caplog.at_level(logging.DEBUG, logger="morvane"):
            task.start()
            if ending == "waiting stop":
                assert hangs.hanging.wait(30)
                wait_until(lambda: len(model.items) >= 40, timeout=30)
                task.stop(wait=True)
            task.thread.join(60)
            assert task.is_done()
            uploader.stop(wait=True)
            # The pool's worker has stopped waiting for the call that hangs.
            wait_until(lambda: executor.get_in_progress_size() == 0, timeout=10)
        not_stored = task.made - len(api.stored_annotations())
        assert not_stored > 0
        lines = [r.getMessage() for r in caplog.records]
        told = metrics_not_uploaded(lines)
        assert losses_match(not_stored, told, not_confirmed_told(lines)), (not_stored, told)
        if ending == "watchdog":
            # The call that set the watchdog off still hangs: no other call starts, the failure notice neither,
            # and that is said.
            assert "task-failed" not in api.notices()
            assert any(r.getMessage() == "[t1] failed to upload annotations" and r.exc_info
                       and "an earlier upload call had not returned" in str(r.exc_info[1]) for r in caplog.records)
        elif ending != "waiting stop":
            final = api.annotations()[-1]
            assert final.data.metadata["runner_notice"] == "task-failed"
            reason = "excessive delay of "
            details = final.data.metadata["details"]
            assert re.fullmatch(rf"Auto-annotation task stopped due to {reason}[0-9:.]*\. {LOSSES_TOLD}", details), details
            assert losses_match(not_stored, losses_told(details), not_confirmed_told([details])), details
            # What the API was sent of the metrics says the same.
            sent = lambda: sum(c.requests[0].runner_replica_task_metrics[0].annotations_failed
                               for c in api.calls_of(kind="metrics") if c.requests)
            api.wait_for(lambda: sent() == told, timeout=10)


def test_every_annotation_not_stored_is_counted_in_fresh_processes(videos):
    """Stops at random moments race the uploads, a call that never ends and the watchdog it sets off: the
    counts hold however the task ends."""
    env = scenario_env(MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE="4", MORVANE_TASK_STOP_TIMEOUT_SECONDS="1",
                       MORVANE_TASK_FRAME_DELAY_STOP_SECONDS="1", MORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS="0.5")
    for result, _ in run_scenario("counted_stops", videos["long"], env, times=3, timeout=180):
        assert result == {"rounds": 6, "mismatches": []}


@pytest.mark.parametrize("answer", ["slow", "never"])
def test_a_stop_with_a_backlog_ends_within_its_bound(api, videos, local_files, monkeypatch, caplog, answer):
    """A stop uploads what it can of a backlog within STOP_TIMEOUT and gives up the rest with a warning that counts
    it. An upload call has no deadline and cannot be cancelled: the stop does not wait for one that the API never
    answers beyond the bound, and leaves it running, alone: no other call starts behind it."""
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)
    monkeypatch.setattr(aat, "STOP_TIMEOUT", datetime.timedelta(seconds=2))
    api.set_unary_handler("PostAnnotations", [sleep(0.3), items.store_annotations] if answer == "slow"
                          else [wait_for_cancel()])
    task = AutoAnnotationTask("task-t1-1", request(videos["long"]), runner=Model(), base_url=api.base_url)
    task.start()
    # 30 batches wait: a slow API takes at most 7 of them within the bound.
    wait_until(lambda: task.executor.get_pending_queue_size() >= 30, timeout=30)
    with caplog.at_level(logging.WARNING, logger="morvane"):
        stopper = threading.Thread(target=task.stop, kwargs={"wait": True}, daemon=True)
        started = time.monotonic()
        stopper.start()
        stopper.join(30)
        seconds = time.monotonic() - started
    assert not stopper.is_alive(), "the stop did not end"
    assert seconds < 2 + 5
    (warning,) = [r.getMessage() for r in caplog.records if "within the stop time-out of 0:00:02" in r.getMessage()]
    given_up = int(re.search(r"(\d+) annotations in \d+ batches were not uploaded", warning).group(1))
    assert given_up >= 20

    def left_waiting():
        return [r.getMessage() for r in caplog.records if "stopped waiting for the upload" in r.getMessage()]

    if answer == "slow":
        api.wait_for(lambda: all(c.done for c in api.calls_of(kind="annotations")), timeout=3)
        assert len(_stored_once(api)) > 0
    else:
        (call,) = api.calls_of(kind="annotations")
        assert not _stored_once(api)
        # The pool's worker gives the call up at the bound too (it looks a few times a second); the call goes on.
        wait_until(left_waiting, timeout=10)
        assert not call.done and len(api.calls_of(kind="annotations")) == 1
        (line,) = left_waiting()
        assert line.endswith("] stopped waiting for the upload of a batch of 1 annotations at the stop time-out of "
                             "0:00:02; the API may still store it")


def _runner_stopped(video, mode, stop_timeout, extra_env):
    """Runs the runner scenario against an API in `mode`, sends SIGTERM once it has predicted 20 frames and
    returns (seconds from the signal to the exit, the scenario's summary)."""
    env = scenario_env(MORVANE_TEST_API=mode, MORVANE_TASK_STOP_TIMEOUT_SECONDS=str(stop_timeout), **extra_env)
    proc = subprocess.Popen([sys.executable, SCENARIOS, "runner_stopped", video], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        seconds = time.monotonic() - sent
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    return seconds, json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("mode, stop_timeout, extra_env", [
    # A backlog of one batch per frame against an API that takes 2 s per upload, or never answers.
    ("slow", 3, {"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "1"}),
    ("silent", 2, {"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "1"}),
    # Nor the metrics: their last upload must fit in the bound too.
    ("silent-all", 2, {"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "1"}),
    # Every prediction waits in the batcher when the signal comes.
    ("normal", 5, {"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_INTERVAL_SECONDS": "60"}),
    # Four tasks stop side by side, each within its bound.
    ("slow", 3, {"MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": "1", "MORVANE_TEST_TASKS": "4"}),
])
def test_sigterm_ends_a_runner_within_the_stop_bound_in_fresh_processes(videos, mode, stop_timeout, extra_env):
    """SIGTERM to a runner whose task has uploads waiting: the process exits within the stop bound and 5 s,
    nothing is stored twice, and with an API that answers every prediction made is stored. What the stop could
    not upload reaches the API's metrics: their last upload has its share of the stop bound."""
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        runs = list(pool.map(lambda _: _runner_stopped(videos["long"], mode, stop_timeout, extra_env), range(3)))
    for seconds, result in runs:
        assert seconds < stop_timeout + 5, (seconds, result)
        assert result["stored_once"], result
        if mode == "normal":
            assert result["stored"] == result["predicted"], result
        if mode in ("slow", "silent"):
            assert result["not_uploaded_counted"] >= result["predicted"] - result["stored"] > 0, result
        if mode != "silent-all":
            assert result["not_uploaded_sent"] == result["not_uploaded_counted"], result

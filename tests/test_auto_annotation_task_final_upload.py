"""A task whose last uploads do not return still ends. At its own end (the video completed or failed) a task waits
for its uploads as long as they return: its watchdog stops with the clean-up, and the wait keeps the watchdog's
watch, so that an upload call that the API never answers is given up once no upload has returned for the
watchdog's interval. The client's call cannot be cancelled: it goes on, on its one thread, holding the client, until
the API answers it, and no other upload call of the task starts meanwhile. What that call carried, and what the
pool still held behind it, is counted as not uploaded or not confirmed (in the final notice when that notice gets
through, and in the metrics either way), and the task ends and lets its parts go: a later item for the same task id
starts a fresh task."""

from __future__ import annotations

import datetime
import gc
import json
import logging
import os
import signal
import subprocess
import sys
import threading
import time
import weakref

import pytest

from aat_support import SCENARIOS, Model, metrics_not_uploaded, request, scenario_env
from loopback_api import items
from support import make_video, wait_until

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask

FINAL = ("task-completed", "task-failed")


def notice_of(annotation):
    metadata = annotation.data.metadata
    return metadata["runner_notice"] if "runner_notice" in metadata else None


def stored_notice(api, name):
    return [a for a in api.stored_annotations() if notice_of(a) == name][-1]


@pytest.fixture(scope="module")
def clips(tmp_path_factory):
    """A whole two-second video, and the first half of one (its task fails "The video ended early")."""
    d = tmp_path_factory.mktemp("final-upload")
    whole = make_video(d / "whole.mkv", frames=50, rate=25, codec="mjpeg")
    longer = make_video(d / "longer.mkv", frames=100, rate=25, codec="mjpeg")
    data = longer.read_bytes()
    (d / "half.mkv").write_bytes(data[:len(data) // 2])
    return {"whole": str(whole), "half": str(d / "half.mkv")}


class EndAPI:
    """A PostAnnotations handler: calls that come before the task has made its final notice are stored after
    `before` seconds; the first call after it is answered `after` seconds late (None: not until `release` is set,
    then it fails UNAVAILABLE), and the others are stored at once. `hung` is set when that call has come."""

    def __init__(self, before, after):
        self.before, self.after = before, after
        self.ended, self.hung, self.lock, self.first_taken = threading.Event(), threading.Event(), threading.Lock(), False
        self.release = threading.Event()

    def __call__(self, request, call):
        import grpc

        if not self.ended.is_set():
            time.sleep(self.before)
            return items.store_annotations(request, call)
        with self.lock:
            first, self.first_taken = not self.first_taken, True
        if first:
            self.hung.set()
            if self.after is None:
                self.release.wait()
                call.abort(grpc.StatusCode.UNAVAILABLE, "gone")
            time.sleep(self.after)
        return items.store_annotations(request, call)


def task_class(api_handler):
    class Task(AutoAnnotationTask):
        def _send_notice(self, frame_time, notice, batcher, force=False, additional_metadata=None):
            if notice in FINAL:
                api_handler.ended.set()
            return super()._send_notice(frame_time, notice, batcher, force=force,
                                        additional_metadata=additional_metadata)

    return Task


# (clip, batch size, seconds per upload before the end, seconds the first upload after it takes (None: never),
# the watchdog's interval, the final notice, whether it reaches the API, what it tells)
CASES = {
    # The final notice is the last batch alone; the API answers it within the watchdog's interval, or never.
    "one batch, answered below the bound": ("whole", 128, 0.0, 1.0, 4, "task-completed", True, None),
    "one batch, never answered": ("whole", 128, 0.0, None, 4, "task-completed", False, None),
    # A failed video leaves a backlog of one-annotation batches behind its notice: the first of them is answered
    # late, and the rest and the notice still get through; or never, and nothing behind it is sent (no second
    # call starts while it hangs).
    "many batches, answered below the bound": ("half", 1, 0.05, 1.5, 4, "task-failed", True, None),
    "many batches, never answered": ("half", 1, 0.05, None, 3, "task-failed", False, None),
}


@pytest.mark.parametrize("case", list(CASES))
def test_a_task_whose_last_upload_hangs_ends_within_the_watchdog_interval(api, clips, local_files, monkeypatch,
                                                                         caplog, case):
    clip, batch_size, before, after, interval, final, notice_stored, told = CASES[case]
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", batch_size)
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=interval))
    monkeypatch.setattr(aat, "STOP_TIMEOUT", datetime.timedelta(seconds=10))
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", datetime.timedelta(seconds=60))
    handler = EndAPI(before, after)
    api.set_unary_handler("PostAnnotations", handler)
    model = Model()
    task = task_class(handler)("task-t1-1", request(clips[clip]), runner=model, base_url=api.base_url)
    client = weakref.ref(task.client)
    threads_before = set(threading.enumerate())
    try:
        with caplog.at_level(logging.DEBUG, logger="morvane"):
            task.start()
            assert handler.hung.wait(60), "no upload came after the final notice"
            ended_at = time.monotonic()
            task.thread.join(interval + 10 + 30)
            assert not task.thread.is_alive(), "the task did not end"
            seconds = time.monotonic() - ended_at
            # It ended by the watchdog's interval (or the answer) and the stop's bound, with a margin; not later.
            assert seconds < interval + 10 + 10
            assert task.is_done()
            # An ended task lets go of its running parts: no upload holds them.
            wait_until(lambda: task.client is None, timeout=10)
        lines = [r.getMessage() for r in caplog.records]
        left = [line for line in lines if "stopped waiting for the upload" in line]
        notices = api.notices()
        assert notices[-1] == final or not notice_stored
        stored_notices = [notice_of(a) for a in api.stored_annotations()]
        assert (final in stored_notices) == notice_stored, stored_notices
        if after is not None:
            # Below the bound: nothing is given up, nothing lost.
            assert left == [] and metrics_not_uploaded(lines) == 0, left
            metadata = stored_notice(api, final).data.metadata
            assert "details" not in metadata or "not confirmed" not in metadata["details"]
            return
        (line,) = left
        assert line.endswith(f"stopped waiting for the upload of a batch of 1 annotations after "
                             f"0:00:0{interval} without an upload at the task's end; the API may still store it"), line
        # The call given up, and whatever waited behind it, is counted in the metrics: every prediction and notice
        # made ("task-active", the final notice) that the API did not store.
        assert metrics_not_uploaded(lines) == len(model.items) + 2 - len(api.stored_annotations())
        # One call hangs, on its one thread, and no other started after it.
        hanging = [c for c in api.calls_of(kind="annotations") if not c.done]
        assert len(hanging) == 1 and api.calls_of(kind="annotations")[-1] is hanging[0]
        upload_threads = [t for t in threading.enumerate()
                          if t.name == "auto-annotation-upload" and t not in threads_before]
        assert len(upload_threads) == 1
        # It keeps the client (and its channel), not the task.
        ref = weakref.ref(task)
        del task
        wait_until(lambda: (gc.collect(), ref() is None)[1], timeout=10)
        assert client() is not None
        # Once the API answers, the call ends and lets the client go.
        handler.release.set()
        upload_threads[0].join(10)
        assert not upload_threads[0].is_alive()
        wait_until(lambda: (gc.collect(), client() is None)[1], timeout=10)
    finally:
        handler.release.set()


# ---- a runner: SIGTERM while the final upload hangs, and the same task id again afterwards --------------------


def _runner(video, how):
    env = scenario_env(MORVANE_TASK_FRAME_DELAY_STOP_SECONDS="2", MORVANE_TASK_STOP_TIMEOUT_SECONDS="4",
                       MORVANE_TEST_HOW=how)
    proc = subprocess.Popen([sys.executable, SCENARIOS, "final_upload_hangs", video], env=env,
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if how == "sigterm":
            assert proc.stdout.readline().strip() == "hung"
            sent = time.monotonic()
            proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=90)
        seconds = time.monotonic() - sent if how == "sigterm" else None
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 0, err[-3000:]
    return seconds, json.loads(out.splitlines()[-1])


@pytest.mark.parametrize("how", ["sigterm", "again"])
def test_a_runner_whose_task_final_upload_hangs_in_fresh_processes(clips, how):
    """SIGTERM while a task's final upload hangs ends the runner within the stop's bound; without a stop the task
    ends by itself, and a new item for the same task id starts a fresh task that completes."""
    for _ in range(3):
        seconds, result = _runner(clips["whole"], how)
        if how == "sigterm":
            assert seconds < 4 + 10, result
            assert result["first_done"] and result["counted_lost"] == 1, result
        else:
            assert result["first_done"] and result["second_is_new"], result
            assert result["notices"].count("task-completed") == 2, result
            assert result["counted_lost"] == 1, result

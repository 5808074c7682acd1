"""Stops of auto-annotation tasks against the model: no model call starts after a stop, a model call that
never returns holds up neither a stop (beyond its bound), nor the task's end, nor the process's exit."""

from __future__ import annotations

import contextlib
import datetime
import json
import logging
import signal
import subprocess
import sys
import threading
import time

import pytest

from aat_support import SCENARIOS, Model, request, run_scenario, scenario_env
from support import make_video, wait_until

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask


class Hanging(Model):
    """A model whose `hang_at`-th call blocks until `release` is set; records when each call started."""

    def __init__(self, hang_at, **kwargs):
        self.release = threading.Event()
        self.hung = threading.Event()
        self.starts = []
        super().__init__(on_predict=self._on_predict, **kwargs)
        self._hang_at = hang_at

    def _on_predict(self, n):
        self.starts.append(time.monotonic())
        if n == self._hang_at:
            self.hung.set()
            self.release.wait()


@pytest.fixture
def hanging(request):
    models = []

    def make(hang_at, **kwargs):
        models.append(Hanging(hang_at, **kwargs))
        return models[-1]

    yield make
    for m in models:  # the calls left behind end with the test
        m.release.set()


# ---- no model call after a stop ------------------------------------------------------------------------


@pytest.mark.parametrize("wait", [True, False])
def test_no_model_call_starts_after_a_stop(api, videos, local_files, caplog, wait):
    """A model slower than ffmpeg: when the stop comes, most of the video waits in the pipe. Those frames are
    dropped (counted in the log), not predicted."""
    model = Model(delay=lambda n: 0.05)
    task = AutoAnnotationTask("task-t1-1", request(videos["long"]), runner=model, base_url=api.base_url)
    with caplog.at_level(logging.INFO, logger="morvane"):
        task.start()
        wait_until(lambda: len(model.items) >= 5, timeout=30)
        stopped = time.monotonic()
        starts_before = len(model.items)
        task.stop(wait=wait)
        wait_until(task.is_done, timeout=30)
    # Only a call handed over just before the stop may still begin.
    assert len(model.items) <= starts_before + 1, len(model.items)
    line = next(r.getMessage() for r in caplog.records if "frames still in the video stream" in r.getMessage())
    dropped = int(line.split("was stopped: ")[1].split()[0])
    # A call given up by the stop counts among the dropped frames too.
    assert dropped > 0 and dropped + len(model.items) <= 151, line
    assert "task-completed" not in api.notices() and "task-failed" not in api.notices()
    assert time.monotonic() - stopped < 20  # ends rather than predicts the rest of the pipe


def test_a_stop_just_before_the_task_announces_itself_is_no_failure(api, videos, local_files, caplog, monkeypatch):
    """A stop that does not wait comes just before the "task-active" notice reaches the upload pool: the pool it
    shut drops the notice (and counts it), and the task ends stopped, neither failed nor with an error that
    leaves its thread."""
    escaped = []
    monkeypatch.setattr(threading, "excepthook", escaped.append)

    class StoppedAtStart(AutoAnnotationTask):
        def _async_upload_annotations(self, batcher, force=False):
            if not self._stop.is_set():
                self.stop(wait=False)
            return super()._async_upload_annotations(batcher, force=force)

    task = StoppedAtStart("task-t1-1", request(videos["long"]), runner=Model(), base_url=api.base_url)
    uploader = task.metrics_uploader  # the ended task lets go of it
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        task.start()
        task.thread.join(30)
        uploader.stop(wait=True)
    assert task.is_done() and not escaped
    messages = [r.getMessage() for r in caplog.records]
    assert "[t1] dropping batch of 1 annotations due to stop signal" in messages, messages
    assert not [m for m in messages if "failed." in m or "task-failed" in m], messages
    assert any("annotations_dropped=1," in m for m in messages), messages
    assert api.notices() == []


def test_what_the_task_thread_drops_after_a_stop_that_does_not_wait_reaches_the_last_metrics(api, videos,
                                                                                              local_files,
                                                                                              monkeypatch):
    """A stop that does not wait comes while the task thread is between a prediction and its batcher: the
    annotation it adds after the stop is dropped and counted, and the task's last metrics upload, made once the
    task thread has counted it, carries it to the API with the rest."""
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 100)
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", datetime.timedelta(seconds=60))
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", datetime.timedelta(seconds=60))
    reached, stopped = threading.Event(), threading.Event()

    class StoppedMidFrame(AutoAnnotationTask):
        made = 0

        def _make_annotations(self, frame_time, frame_data=None, metadata=None):
            made = super()._make_annotations(frame_time, frame_data, metadata)
            self.made += len(made)
            if frame_data is not None and self.made >= 5 and not reached.is_set():
                reached.set()
                stopped.wait(30)
            return made

    task = StoppedMidFrame("task-t1-1", request(videos["long"]), runner=Model(), base_url=api.base_url)
    uploader = task.metrics_uploader  # the ended task lets go of it
    task.start()
    assert reached.wait(30)
    task.stop(wait=False)

    def failed_sent():
        return [c.requests[0].runner_replica_task_metrics[0].annotations_failed
                for c in api.calls_of(kind="metrics") if c.requests]

    # A last metrics upload made by the stop itself would reach the API by now.
    with contextlib.suppress(AssertionError):
        wait_until(failed_sent, timeout=2)
    stopped.set()
    task.thread.join(30)
    uploader.stop(wait=True)
    not_stored = task.made - len(api.stored_annotations())
    assert not_stored >= 4  # the predictions made (the notice "task-active" was stored)
    assert sum(failed_sent()) == not_stored


@pytest.fixture(scope="module", params=["640x480", "320x240"])
def frames_to_fill(request, tmp_path_factory):
    """A video whose frames fill ffmpeg's 1 MiB output pipe within a few hundred frames: large frames, or small ones,
    which the pipe keeps in pages that are partly filled (full while much of its bytes are free)."""
    return str(make_video(tmp_path_factory.mktemp("fill") / f"{request.param}.mkv", frames=400, rate=25,
                          size=request.param, codec="mjpeg"))


def test_a_waiting_stop_lets_ffmpeg_blocked_on_a_full_pipe_end_on_its_own_in_fresh_processes(frames_to_fill):
    """A stop that waits while nothing reads ffmpeg's full output pipe (the task thread is in a model call): the pipe
    is closed first, so ffmpeg ends on its own at once (SIGTERM's status or its write error) instead of by the
    SIGKILL after the grace, and its complaints about the closed pipe are not shown. Four stops in each of three
    fresh processes."""
    for result, err in run_scenario("full_pipe_stops", frames_to_fill, scenario_env(), times=3):
        assert len(result["statuses"]) == 4 and -signal.SIGKILL not in result["statuses"], result
        assert result["children_left"] == 0, result
        assert "Broken pipe" not in err, err[-3000:]


def test_a_runner_ends_the_ffmpeg_of_tasks_waiting_for_their_window_on_its_own_at_sigterm(frames_to_fill):
    """SIGTERM to a runner whose eight tasks wait for their time-of-day window while their ffmpeg waits on a full
    pipe: the runner's stop ends every ffmpeg on its own, none by the SIGKILL after the grace. Two fresh processes
    side by side."""
    procs = [subprocess.Popen([sys.executable, SCENARIOS, "runner_windows", frames_to_fill], env=scenario_env(),
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(2)]
    try:
        for proc in procs:
            assert proc.stdout.readline().strip() == "blocked", proc.stderr.read()[-3000:]
        for proc in procs:
            proc.send_signal(signal.SIGTERM)
        for proc in procs:
            out, err = proc.communicate(timeout=120)
            assert proc.returncode == 0, err[-3000:]
            result = json.loads(out.splitlines()[-1])
            assert len(result["statuses"]) == 8 and -signal.SIGKILL not in result["statuses"], result
            assert None not in result["statuses"] and result["children_left"] == 0, result
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()


# ---- a model call that never returns --------------------------------------------------------------------


def test_a_waiting_stop_gives_a_hung_model_call_up_within_its_bound(api, videos, local_files, caplog, hanging,
                                                                   monkeypatch):
    monkeypatch.setattr(aat, "STOP_TIMEOUT", datetime.timedelta(seconds=1))
    model = hanging(3)
    task = AutoAnnotationTask("task-t1-1", request(videos["small"]), runner=model, base_url=api.base_url)
    with caplog.at_level(logging.INFO, logger="morvane"):
        task.start()
        assert model.hung.wait(30)
        started = time.monotonic()
        task.stop(wait=True)
        assert time.monotonic() - started < 10
        wait_until(task.is_done, timeout=10)
    assert ("the task thread did not end within 1 seconds of the stop; not waiting for it any longer"
            in caplog.text)
    assert not task.thread.is_alive() and task.ffmpeg.poll() is not None
    assert len(model.items) == 3  # nothing more once the call was given up
    assert "task-completed" not in api.notices()


def test_a_hung_model_call_ends_with_the_watchdog_failure(api, videos, local_files, hanging, monkeypatch):
    """The watchdog stops a task whose model call hangs: "task-failed" with the reason reaches the API and the
    task is done, while the model call still hangs."""
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=2))
    model = hanging(3)
    task = AutoAnnotationTask("task-t1-1", request(videos["small"]), runner=model, base_url=api.base_url)
    task.start()
    assert model.hung.wait(30)
    wait_until(task.is_done, timeout=30)
    task.thread.join(30)  # the task is done just before its thread returns
    assert not model.release.is_set() and not task.thread.is_alive()
    assert api.notices() == ["task-active", "task-failed"]
    assert api.annotations()[-1].data.metadata["details"] == (
        "Auto-annotation task stopped due to not uploading a batch for 0:00:02")


def test_a_hung_task_is_failed_and_answered_again_in_a_fresh_process(videos):
    """A runner whose model call hangs on the task's third frame: the watchdog fails the task, the same task
    sent again is acknowledged and completes, and the process ends with the first call still hanging."""
    ((result, _),) = run_scenario("hung_task_sent_again", videos["small"],
                                  scenario_env(MORVANE_TASK_FRAME_DELAY_STOP_SECONDS="2"))
    assert result["acks"] == ["Auto-annotation task started."] * 2, result
    assert result["notices"] == ["task-active", "task-failed", "task-active", "task-completed"], result
    assert result["details"] == ["Auto-annotation task stopped due to not uploading a batch for 0:00:02"]
    assert result["task_done"]


def _sigterm_hung_runner(video, tasks, bound):
    """Starts the hung-runner scenario with `tasks` tasks and a stop bound of `bound` seconds, sends SIGTERM
    once the model calls of all its tasks hang; returns (seconds from the signal to the exit, the process,
    its stdout, its stderr)."""
    proc = subprocess.Popen([sys.executable, SCENARIOS, "hung_runner", video],
                            env=scenario_env(MORVANE_TASK_STOP_TIMEOUT_SECONDS=str(bound),
                                             MORVANE_TEST_TASKS=str(tasks)),
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = proc.stdout.readline()
        assert line.strip() == "hung", (line, proc.stderr.read()[-3000:] if proc.poll() is not None else "")
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        out, err = proc.communicate(timeout=60)
        return time.monotonic() - sent, proc, out, err
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("tasks, bound, rounds", [(1, 2, 3), (3, 3, 1)])
def test_sigterm_ends_a_runner_whose_model_call_hangs_in_fresh_processes(videos, tasks, bound, rounds):
    """SIGTERM while the tasks' model calls never return (their threads keep coming back for the GIL, also
    while the interpreter finalises): the runner exits with status 0 within the stop bound and a margin,
    every time, however many tasks hang (their stops run side by side)."""
    for _ in range(rounds):
        seconds, proc, out, err = _sigterm_hung_runner(videos["small"], tasks, bound)
        assert proc.returncode == 0, err[-3000:]
        assert seconds < bound + 5, (seconds, err[-3000:])
        assert err.count(f"the task thread did not end within {bound} seconds of the stop; not waiting for it "
                         "any longer") == tasks, err[-3000:]
        result = json.loads(out.splitlines()[-1])
        assert result["tasks"] == tasks and result["task_done"], result

"""Auto-annotation tasks on sources that stall or probe slowly, stops and signals that must end them
promptly and leave no child behind, batches that must leave without new frames, and task settings that
must be refused at load."""

from __future__ import annotations

import datetime
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

from aat_support import (SCENARIOS, Model, REAL_FFPROBE, StallingServer, process_alive, request, run_scenario,
                         scenario_env, write_wrapper)
from loopback_api import LoopbackAPI
from support import make_video

import morvane_protocol.auto_annotation_task as aat
import morvane_protocol.utils.video_metadata as vm
from morvane_protocol.auto_annotation_task import AutoAnnotationTask


@pytest.fixture(scope="module")
def long_video(tmp_path_factory):
    """60 s of small frames: its first 200 kB hold about 180 frames."""
    return str(make_video(tmp_path_factory.mktemp("long") / "long.mkv", frames=1500, rate=25, codec="mjpeg"))


@pytest.fixture
def stalling(long_video):
    with StallingServer(long_video) as server:
        yield server


@pytest.fixture
def http_allowed(monkeypatch):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")


# The scenarios read the video over HTTP.
WHITELIST = "http,tcp,file"


# ---- a source that stalls ------------------------------------------------------------------------


def test_stall_uploads_every_batch_and_stops_promptly_in_fresh_processes(stalling):
    """While the source stalls no frame comes: the annotations of every predicted frame still leave
    (the batch age holds without frames), and a waiting stop ends ffmpeg, which a first SIGTERM does
    not end in a network read, within its grace."""
    for result, _ in run_scenario("stall", stalling.url, scenario_env(WHITELIST), times=3):
        assert result["all_uploaded"] and result["all_done"] and result["children_left"] == 0, result
        assert result["stop_seconds"] < 15, result  # ffmpeg is killed 2 s after its SIGTERM; the stop gives up at 20 s


def test_watchdog_ends_a_stalled_task_as_failed(api_and_stall, monkeypatch):
    api, url = api_and_stall
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=2))
    model = Model()
    task = AutoAnnotationTask("task-t1-1", request(url), runner=model, base_url=api.base_url)
    task.start()
    task.thread.join(60)
    assert task.is_done() and task.ffmpeg.poll() is not None
    notices = api.notices()
    assert notices[0] == "task-active" and notices[-1] == "task-failed", notices
    assert "task-completed" not in notices
    details = api.annotations()[-1].data.metadata["details"]
    assert details == "Auto-annotation task stopped due to not uploading a batch for 0:00:02"
    predictions = [a for a in api.annotations() if "runner_notice" not in a.data.metadata]
    assert len(predictions) == len(model.items) > 0


@pytest.fixture
def api_and_stall(stalling, http_allowed):
    with LoopbackAPI() as api:
        yield api, stalling.url


def _signal_runner(url, how, cleanup, polls, bin_dir=None, marker=None):
    """Starts a runner scenario on `url`, signals it once its task runs (or, with `marker`, once its
    probe runs) and returns (seconds from the signal to its exit, ffmpeg's pid or None, stderr)."""
    env = scenario_env(WHITELIST, MORVANE_ENABLE_PROCESS_CLEANUP="true" if cleanup else "false",
                       MORVANE_TEST_POLLS=str(polls))
    if bin_dir:
        env["PATH"] = f"{bin_dir}:{env['PATH']}"
    proc = subprocess.Popen([sys.executable, SCENARIOS, "runner_signalled", url], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    ffmpeg = None
    try:
        if marker:
            end = time.monotonic() + 30
            while not os.path.exists(marker) and time.monotonic() < end and proc.poll() is None:
                time.sleep(0.02)
            assert os.path.exists(marker), "the probe did not start"
            time.sleep(0.5)
        else:
            line = proc.stdout.readline()
            assert line.startswith("ffmpeg "), line
            ffmpeg = int(line.split()[1])
            time.sleep(1.5)  # past the 200 kB: ffmpeg now waits in a network read
        sent = time.monotonic()
        proc.send_signal(how)
        proc.wait(60)
        return time.monotonic() - sent, ffmpeg, proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


@pytest.mark.parametrize("how, cleanup", [(signal.SIGTERM, False), (signal.SIGTERM, True), (signal.SIGKILL, False),
                                          (signal.SIGKILL, True)])
def test_signalled_runner_with_a_stalled_source_leaves_no_child(stalling, how, cleanup):
    """A runner whose task reads a stalled source: SIGTERM ends it within a few seconds, and neither
    SIGTERM nor SIGKILL leaves its ffmpeg behind, with or without process clean-up. Repeated in fresh
    processes."""
    for _ in range(2):
        seconds, ffmpeg, proc = _signal_runner(stalling.url, how, cleanup, polls=1)
        if how == signal.SIGTERM:
            assert proc.returncode == 0, proc.stderr.read()[-3000:]
            assert seconds < 15
        end = time.monotonic() + 15
        while process_alive(ffmpeg) and time.monotonic() < end:
            time.sleep(0.05)
        assert not process_alive(ffmpeg), f"ffmpeg {ffmpeg} outlived the runner ({how!r})"


# ---- probes that take long -----------------------------------------------------------------------


def _slow_ffprobe(bin_dir, marker):
    """An ffprobe that writes `marker` and then sleeps for half a minute before it probes."""
    return write_wrapper(bin_dir, "ffprobe", f'echo $$ > "{marker}"\nsleep 30\nexec "{REAL_FFPROBE}" "$@"')


@pytest.mark.parametrize("polls", [1, 2])
def test_sigterm_ends_a_runner_during_a_slow_probe(stalling, tmp_path, polls):
    marker = str(tmp_path / "probing")
    _slow_ffprobe(tmp_path, marker)
    seconds, _, proc = _signal_runner(stalling.url, signal.SIGTERM, False, polls, bin_dir=str(tmp_path),
                                      marker=marker)
    assert proc.returncode == 0, proc.stderr.read()[-3000:]
    assert seconds < 15  # the probe alone would take half a minute


def test_stop_ends_a_slow_probe(api, stalling, http_allowed, tmp_path, monkeypatch):
    marker = str(tmp_path / "probing")
    _slow_ffprobe(tmp_path, marker)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    task = AutoAnnotationTask("task-t1-1", request(stalling.url), runner=Model(), base_url=api.base_url)
    outcome = {}

    def start():
        try:
            task.start()
        except Exception as e:  # noqa: BLE001 - the outcome is examined below
            outcome["error"] = e

    starter = threading.Thread(target=start)
    starter.start()
    end = time.monotonic() + 30
    while not os.path.exists(marker) and time.monotonic() < end:
        time.sleep(0.02)
    stopped = time.monotonic()
    task.stop(wait=True)
    starter.join(30)
    assert not starter.is_alive() and time.monotonic() - stopped < 15  # the probe sleeps half a minute
    assert isinstance(outcome.get("error"), RuntimeError)
    assert str(outcome["error"]) == "ffprobe was stopped: the task is stopping"
    assert task.ffmpeg is None
    assert not process_alive(int(open(marker).read()))


def test_probe_time_out_bounds_the_reading(tmp_path, monkeypatch):
    """An ffprobe that leaves a child holding its output open: the time-out ends the probe all the same."""
    pidfile = tmp_path / "sleeper"
    write_wrapper(tmp_path, "ffprobe", f'sleep 60 &\necho $! > "{pidfile}"\nwait')
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    monkeypatch.setattr(vm, "FFPROBE_METADATA_TIMEOUT_SECONDS", 1)
    from video_support import ListLogger

    log = ListLogger()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError, match="ffprobe failed with non-zero exit code: -9"):
            vm.get_video_metadata("http://127.0.0.1:9/v.mkv", logger=log)
        assert time.monotonic() - started < 20  # the probe's child sleeps a minute
        assert ("error", "Killing ffprobe process after 1 sec timeout") in log.lines
    finally:
        if pidfile.exists():
            try:
                os.kill(int(pidfile.read_text()), signal.SIGKILL)
            except ProcessLookupError:
                pass


# ---- failures on the task thread -----------------------------------------------------------------


def test_any_error_on_the_task_thread_fails_the_task(api, long_video, monkeypatch):
    """A batcher that cannot be made (a batch size that the load would refuse) fails the task like any
    other error: "task-failed" with the reason, ffmpeg collected, every thread of the task ended."""
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "file")
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 0)
    before = set(threading.enumerate())
    task = AutoAnnotationTask("task-t1-1", request(long_video), runner=Model(), base_url=api.base_url)
    task.start()
    task.thread.join(30)
    assert task.is_done() and task.ffmpeg.poll() is not None
    assert api.notices() == ["task-failed"]
    assert api.annotations()[-1].data.metadata["details"] == "batch_size must be greater than 0"

    def left():
        return [t for t in set(threading.enumerate()) - before if not t.name.startswith("loopback")]

    end = time.monotonic() + 10
    while left() and time.monotonic() < end:
        time.sleep(0.05)
    assert not left()

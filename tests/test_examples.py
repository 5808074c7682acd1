"""The README's example runners (examples/*.py), each run as its author would run it: a subprocess pointed at the
loopback API, answering its items, and exiting 0 on SIGTERM; the video example against the stand-in API's command
line with a generated test video."""

import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest
from loopback_api import LoopbackAPI, items, recv, send, wait_for_cancel, wait_until
from support import make_video
from morvane_grpc.grpc.api.status import status_code_pb2

ROOT = Path(__file__).resolve().parents[1]
EXAMPLE = ROOT / "examples" / "echo_runner.py"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def probe(port, path):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}{path}", timeout=10) as response:
            return response.status
    except urllib.error.HTTPError as e:
        return e.code


def posted_for(api, item_id):
    for call in api.calls_of(method="ProcessRunnerItems"):
        for request in call.requests[1:]:
            if request.runner_item_id == item_id:
                return request
    return None


@pytest.mark.parametrize("address_from", ["flag", "env"])
def test_echo_runner_serves_items_and_exits_on_sigterm(address_from):
    with LoopbackAPI() as api:
        api.script_work([send(items.work(items.unary_item("echo-6", n_inputs=6))), recv()])
        api.script_work([send(items.work(items.unary_item("echo-1", texts=["hello"]))), recv()])
        api.script_work([send(items.work(items.streaming_item("not-served"))), recv()])
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
        env.update(MORVANE_USER_ID="me", MORVANE_PAT="secret")
        health = free_port()
        argv = [sys.executable, str(EXAMPLE), "--health-port", str(health), "--health-address", "127.0.0.1"]
        if address_from == "flag":
            argv += ["--base-url", api.base_url]
        else:
            env["MORVANE_API_BASE"] = api.base_url
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        try:
            ids = ["echo-6", "echo-1", "not-served"]
            try:
                api.wait_for(lambda: all(posted_for(api, i) for i in ids), timeout=20)
            except TimeoutError:
                proc.kill()
                raise AssertionError(f"items not answered; the runner's output:\n{proc.communicate()[0]}") from None
            # Six inputs with four polling loops: two model calls (4 + 2 inputs), one merged output, in order.
            six = posted_for(api, "echo-6")
            assert six.status.code == status_code_pb2.SUCCESS
            assert items.output_texts(six) == [f"input {i}" for i in range(6)]
            assert items.output_texts(posted_for(api, "echo-1")) == ["hello"]
            # A streaming item reaches the method the model left unimplemented: the item fails, with its text.
            failed = posted_for(api, "not-served")
            assert failed.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
            assert failed.status.details == "this model serves unary items only"
            assert failed.runner_item_outputs[0].multi_output_response.status.details == failed.status.details
            # The health probes that the example started: ready and started by the script, alive by the loops.
            assert [probe(health, f"/healthz/{p}") for p in ("startup", "readiness", "liveness")] == [200] * 3
            time.sleep(0.5)  # every polling loop has started (they start 0.02 s apart)
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        assert proc.returncode == 0, out
        assert "Stopping runner..." in out


# ---- the other examples: server streaming, bidirectional, abort callback, video annotation --------------------

EXAMPLES = EXAMPLE.parent


def example_env(**extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    env.update(MORVANE_USER_ID="me", MORVANE_PAT="secret", **extra)
    return env


class Example:
    """An example runner in a subprocess, its output (stdout and stderr) collected line by line."""

    def __init__(self, name, base_url, *args, env=None):
        self.lines = []
        self.proc = subprocess.Popen([sys.executable, str(EXAMPLES / name), "--base-url", base_url, *args],
                                     env=env or example_env(), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                     text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line)

    def output(self):
        return "".join(self.lines)

    def has_line(self, text):
        return any(text in line for line in self.lines)

    def wait_for(self, api, predicate, what, timeout=30):
        try:
            return api.wait_for(predicate, timeout=timeout)
        except TimeoutError:
            self.kill()
            raise AssertionError(f"{what} not seen; the runner's output:\n{self.output()}") from None

    def stop(self):
        """SIGTERM, as a container runtime stops the runner: it exits 0."""
        time.sleep(0.3)  # every polling loop has started (they start 0.02 s apart)
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=30)
        finally:
            self.kill()
        self._reader.join(5)
        assert self.proc.returncode == 0, self.output()
        return self.output()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


def posted_all(api, item_id):
    """Every message the runner posted for `item_id`, in order."""
    return [request for call in api.calls_of(method="ProcessRunnerItems") for request in call.requests[1:]
            if request.runner_item_id == item_id]


def test_generate_runner_streams_one_output_per_word():
    with LoopbackAPI() as api:
        item = items.streaming_item("gen-1", texts=["streams come", "word by word"])
        api.script_work([send(items.work(item)), recv(5)])
        runner = Example("generate_runner.py", api.base_url)
        runner.wait_for(api, lambda: len(posted_all(api, "gen-1")) >= 5, "five streamed outputs")
        runner.stop()
        outputs = posted_all(api, "gen-1")
    assert [items.output_texts(o) for o in outputs] == [["STREAMS"], ["COME"], ["WORD"], ["BY"], ["WORD"]]
    assert all(o.status.code == status_code_pb2.SUCCESS for o in outputs)


def test_stream_runner_answers_each_message_of_the_client_stream():
    with LoopbackAPI() as api:
        api.script_work([*items.bidi_messages("chat-1", [["hello there"], ["how are you", "today"], ["bye"]]),
                         recv(3)])
        runner = Example("stream_runner.py", api.base_url)
        runner.wait_for(api, lambda: len(posted_all(api, "chat-1")) >= 3, "three answers")
        runner.stop()
        outputs = posted_all(api, "chat-1")
    assert [items.output_texts(o) for o in outputs] == [
        ["[2] HELLO THERE"], ["[6] HOW ARE YOU TODAY"], ["[7] BYE"]]


def test_abort_runner_stops_work_on_a_cancelled_item():
    with LoopbackAPI() as api:
        # A long item (200 steps of 0.05 s) cancelled by the API once the model has started it, and a short one
        # after it that runs to its end.
        api.script_work([send(items.work(items.unary_item("slow-1", texts=["a"]))), recv(timeout=60)])
        runner = None

        def started():
            return runner is not None and runner.has_line("item 'slow-1': started")

        api.script_control([wait_until(started, timeout=60), send(items.cancellation("slow-1")),
                            wait_for_cancel()])
        runner = Example("abort_runner.py", api.base_url, "--steps", "200", "--step-seconds", "0.05")
        runner.wait_for(api, lambda: runner.has_line("item 'slow-1': cancelled"), "the cancellation")
        api.script_work([send(items.work(items.unary_item("quick-1", texts=["b"]))), recv(timeout=60)])
        runner.wait_for(api, lambda: runner.has_line("item 'quick-1': done"), "the next item's end", timeout=60)
        out = runner.stop()
    (line,) = [l for l in out.splitlines() if "item 'slow-1': cancelled" in l]
    assert int(line.split("stopped after ")[1].split()[0]) < 200
    assert "Abort item id 'slow-1'" in out
    assert "abort callback not implemented" not in out


class StandinAPI:
    """`python -m loopback_api ...` in a subprocess, as the README runs it."""

    def __init__(self, *args):
        self.proc = subprocess.Popen([sys.executable, "-m", "loopback_api", "--port", "0", *args],
                                     stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        first = self.proc.stdout.readline()
        assert first.startswith("loopback API serving on "), first
        self.base_url = first.split()[-1]

    def finish(self, timeout=60):
        try:
            out, _ = self.proc.communicate(timeout=timeout)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.communicate()
        return out


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
def test_video_runner_annotates_a_test_video_from_the_standin_command_line(tmp_path):
    video = make_video(tmp_path / "testsrc.mkv", size="160x120", rate=25, seconds=1, codec="mjpeg")
    api = StandinAPI("--video", str(video), "--concept", "test-pattern", "--threshold", "0.1", "--exit-after-items")
    runner = Example("video_runner.py", api.base_url, env=example_env(MORVANE_FFMPEG_PROTOCOL_WHITELIST="file"))
    try:
        out = api.finish()  # returns once the task has sent its last notice
    finally:
        runner.kill()
    assert api.proc.returncode == 0, out
    assert "item 'task-video1-1' status=SUCCESS" in out
    notices = [line.split()[1] for line in out.splitlines() if line.startswith("  notice ")]
    # Batches go up on the upload pool's workers side by side, so only the last notice has a fixed place: the
    # task waits for every upload before it sends "task-completed".
    assert "task-active" in notices and notices[-1] == "task-completed", out
    frames = [line for line in out.splitlines() if line.startswith("  annotation frame_time=")]
    assert len(frames) == 25, out  # one second at 25 frames per second, every frame a score in [0.5, 1]
    assert all("test-pattern=" in line and "box(top=0 left=0 bottom=0.5 right=1)" in line for line in frames)
    # The API waited for the task's last metrics, which the runner sends as it cleans the task up after its final
    # notice: exiting before them, it made the runner log "Failed to upload task metrics".
    after = out[out.rindex("  notice task-completed"):]
    assert re.search(r"PostRunnerReplicaTaskMetrics kind=metrics outcome=ok", after), out


def _readme_video_walkthrough():
    """The commands of README's "Annotating a video from the command line": the API's and the runner's, as argument
    lists and the runner's environment."""
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    section = readme.split("## Annotating a video from the command line", 1)[1]
    block = section.split("```sh\n", 1)[1].split("```", 1)[0]
    commands = [shlex.split(line) for line in block.splitlines() if line and not line.startswith(("#", "mkdir"))]
    api, runner = commands
    env = dict(word.split("=", 1) for word in runner if re.fullmatch(r"[A-Z_]+=.*", word))
    return api, [word for word in runner if not re.fullmatch(r"[A-Z_]+=.*", word)], env


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
@pytest.mark.parametrize("pause", [0.0, 0.5])
def test_the_readme_video_walkthrough_shows_no_error(tmp_path, pause):
    """As README tells it: the API, the runner, and once the task has ended (its final notice, then its last metrics)
    Ctrl-C to the runner, then to the API. Neither logs an ERROR line or a traceback; both exit 0."""
    video = make_video(tmp_path / "testsrc.mkv", size="160x120", rate=25, seconds=1, codec="mjpeg")
    api_argv, runner_argv, runner_env = _readme_video_walkthrough()
    local = {".venv/bin/python": sys.executable, "build/testsrc.mkv": str(video), "50051": "0"}
    api = subprocess.Popen([local.get(w, w) for w in api_argv], cwd=ROOT, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True)
    runner = None
    try:
        first = api.stdout.readline()
        assert first.startswith("loopback API serving on "), first
        base_url = first.split()[-1]
        argv = [local.get(w, base_url if w == "http://127.0.0.1:50051" else w) for w in runner_argv]
        runner = subprocess.Popen(argv, cwd=ROOT, env={**example_env(), **runner_env}, stdout=subprocess.PIPE,
                                  stderr=subprocess.STDOUT, text=True)
        api_lines = [first]
        for line in api.stdout:
            api_lines.append(line)
            if "PostRunnerReplicaTaskMetrics" in line and any("notice task-completed" in l for l in api_lines):
                break
        time.sleep(pause)
        runner.send_signal(signal.SIGINT)
        runner_out = runner.communicate(timeout=60)[0]
        api.send_signal(signal.SIGINT)
        api_out = "".join(api_lines) + api.communicate(timeout=60)[0]
    finally:
        for proc in (api, runner):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.communicate()
    assert "notice task-completed" in api_out, api_out
    assert (runner.returncode, api.returncode) == (0, 0), runner_out + api_out
    for out in (runner_out, api_out):
        assert not re.search(r"\bERROR\b|Traceback", out), out
    assert "Stopping runner..." in runner_out


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
def test_a_task_that_does_not_start_shows_its_failure_on_the_standin(tmp_path):
    video = make_video(tmp_path / "testsrc.mkv", size="160x120", rate=25, seconds=1, codec="mjpeg")
    api = StandinAPI("--video", str(video), "--exit-after-items")
    # Without MORVANE_FFMPEG_PROTOCOL_WHITELIST=file, ffprobe may not open a local file: the task does not start.
    runner = Example("video_runner.py", api.base_url)
    try:
        out = api.finish()
    finally:
        runner.kill()
    assert api.proc.returncode == 0, out
    assert "item 'task-video1-1' status=RUNNER_PROCESSING_FAILED" in out
    assert "auto-annotation task 'video1' did not start: RUNNER_PROCESSING_FAILED ffprobe failed" in out
    assert "MORVANE_FFMPEG_PROTOCOL_WHITELIST=file" in out


def _readme_annotation_types():
    readme = (Path(__file__).resolve().parents[1] / "README.md").read_text()
    return re.search(r"`--annotation-type ([a-z|]+)`", readme).group(1).split("|")


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
@pytest.mark.parametrize("annotation_type", _readme_annotation_types())
def test_every_annotation_type_the_readme_offers_annotates(tmp_path, annotation_type):
    video = make_video(tmp_path / "testsrc.mkv", size="160x120", rate=25, seconds=1, codec="mjpeg")
    api = StandinAPI("--video", str(video), "--annotation-type", annotation_type, "--exit-after-items")
    runner = Example("video_runner.py", api.base_url, env=example_env(MORVANE_FFMPEG_PROTOCOL_WHITELIST="file"))
    try:
        out = api.finish()
    finally:
        runner.kill()
    assert api.proc.returncode == 0 and "item 'task-video1-1' status=SUCCESS" in out, out
    assert any(line.startswith("  annotation frame_time=") for line in out.splitlines()), out


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
def test_a_file_that_cannot_be_read_is_not_blamed_on_the_whitelist(tmp_path):
    api = StandinAPI("--video", str(tmp_path / "missing.mkv"), "--exit-after-items")
    runner = Example("video_runner.py", api.base_url, env=example_env(MORVANE_FFMPEG_PROTOCOL_WHITELIST="file"))
    try:
        out = api.finish()
    finally:
        runner.kill()
    assert "auto-annotation task 'video1' did not start: RUNNER_PROCESSING_FAILED ffprobe failed" in out, out
    assert "cannot read the file here either" in out and "No such file or directory" in out, out
    assert "MORVANE_FFMPEG_PROTOCOL_WHITELIST" not in out, out


def _processes_naming(text):
    """The ids of the processes whose command line holds `text`."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if text.encode() in f.read():
                    found.append(int(pid))
        except OSError:
            pass
    return found


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="needs ffmpeg")
@pytest.mark.parametrize("source, ending", [
    ("fifo", "by itself"),  # with --exit-after-items
    ("fifo", signal.SIGINT),
    ("fifo", signal.SIGTERM),
    ("stuck probe", signal.SIGINT),  # a file whose probe by the API itself never ends
    ("stuck probe", signal.SIGTERM),
])
def test_the_standin_ends_at_once_after_a_task_that_did_not_start_on_a_local_source(tmp_path, source, ending):
    """The stand-in probes a local file that a task did not start on, to say why; that probe neither waits for a
    writer of a named pipe (which the runner refuses) nor holds the API's end on SIGINT or SIGTERM."""
    env = dict(os.environ)
    runner_env = example_env()
    if source == "fifo":
        video = tmp_path / "video.mkv"
        os.mkfifo(video)
        runner_env = example_env(MORVANE_FFMPEG_PROTOCOL_WHITELIST="file")
    else:
        video = make_video(tmp_path / "video.mkv", size="160x120", rate=25, seconds=1, codec="mjpeg")
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        (bin_dir / "ffprobe").write_text("#!/bin/sh\ntrap '' TERM INT\nwhile :; do sleep 1; done\n")
        (bin_dir / "ffprobe").chmod(0o755)
        env["PATH"] = f"{bin_dir}{os.pathsep}{env['PATH']}"  # the API's own probe only
    args = ["--exit-after-items"] if ending == "by itself" else []
    api = subprocess.Popen([sys.executable, "-m", "loopback_api", "--port", "0", "--video", str(video), *args],
                           env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines, failed = [], threading.Event()

    def read():
        for line in api.stdout:
            lines.append(line)
            if "status=RUNNER_PROCESSING_FAILED" in line:
                failed.set()

    reader = threading.Thread(target=read, daemon=True)
    runner = None
    try:
        first = api.stdout.readline()
        assert first.startswith("loopback API serving on "), first
        reader.start()
        runner = Example("video_runner.py", first.split()[-1], env=runner_env)
        assert failed.wait(60), "".join(lines)
        if ending != "by itself":
            api.send_signal(ending)
        api.wait(timeout=20)
    finally:
        left = _processes_naming(str(video))
        for proc in (api, runner and runner.proc):
            if proc is not None and proc.poll() is None:
                proc.kill()
                proc.wait()
        for pid in _processes_naming(str(video)):
            os.kill(pid, signal.SIGKILL)
    reader.join(5)
    out = "".join(lines)
    assert api.returncode == 0, out
    assert left == [], out  # no probe of the API's own is left behind
    if ending == "by itself":
        assert "auto-annotation task 'video1' did not start: RUNNER_PROCESSING_FAILED The video's source is a named " \
               "pipe" in out, out
        assert "ffprobe cannot read" not in out, out


def test_standin_help_shows_the_video_options():
    out = subprocess.run([sys.executable, "-m", "loopback_api", "--help"], capture_output=True, text=True,
                         check=True, timeout=60).stdout
    for option in ("--video URL", "--threshold", "--polygon", "--time-of-day", "--sample-ms", "--concept"):
        assert option in out

@pytest.mark.parametrize("polls", [1, 4])
def test_a_stop_under_traffic_logs_no_warning_or_error_and_opens_nothing_after_it(polls):
    """SIGTERM while the example serves items as fast as the API hands them out: the runner's own cancellation
    of its calls is a normal stop, not a failure. Nothing at WARNING or above, no traceback, no reconnection
    and no new channel; the API sees no call opened after the stop."""
    with LoopbackAPI(max_workers=128) as api:
        for kind in ("primary", "work"):
            api.set_default_script(kind, [send(items.work(items.unary_item("echo", n_inputs=2))), recv(timeout=None)])
        env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
        env.update(MORVANE_USER_ID="me", MORVANE_PAT="secret")
        argv = [sys.executable, str(EXAMPLE), "--base-url", api.base_url, "--polls", str(polls)]
        proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        lines, stopped_at = [], None
        try:
            api.wait_for(lambda: posted_for(api, "echo"), timeout=20)
            time.sleep(1.5)
            proc.send_signal(signal.SIGTERM)
            for line in proc.stdout:
                lines.append(line)
                if stopped_at is None and "Stopping runner..." in line:
                    stopped_at = time.monotonic()
            proc.wait(timeout=30)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()
        out = "".join(lines)
        assert proc.returncode == 0, out
        assert stopped_at is not None, out
        assert "Control connection stopped" in out
        loud = [line for line in lines if any(f" {level} " in line for level in ("WARNING", "ERROR", "CRITICAL"))]
        assert loud == [] and "Traceback" not in out, out
        for text in ("Reconnecting...", "Successfully created new gRPC channel.", "reconnecting in 5s"):
            assert out.count(text) == (1 if text == "Successfully created new gRPC channel." else 0), (text, out)
        # A loop that had passed its stop check when the stop came may still open its call (as may a control
        # connection that was still starting); the runner cancels it at once. Nothing more is opened (no
        # reconnection): at most one call for each of them. (`stopped_at` is when this test read the line, a little
        # after the stop.)
        late = [c for c in api.calls if c.started_at > stopped_at]
        assert len(late) <= polls + 1, late
        assert all(c.wait_done(timeout=15) == "cancelled" for c in late), late

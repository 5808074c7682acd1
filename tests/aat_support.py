"""Support of the auto-annotation task tests: their input files, wrapper programs placed first on PATH, a
model stand-in, a task and a helper that runs one to its end, video sources over HTTP (whole, cut off or
stalling), and the scenarios of aat_scenarios.py run in fresh processes."""

from __future__ import annotations

import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest
from loopback_api import items
from morvane.utils.logging import logger as platform_logger
from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2
from support import make_video

REAL_FFMPEG = shutil.which("ffmpeg")
REAL_FFPROBE = shutil.which("ffprobe")

HERE = os.path.dirname(os.path.abspath(__file__))
SCENARIOS = os.path.join(HERE, "aat_scenarios.py")


def scenario_env(whitelist="file", **extra):
    """The environment of an aat_scenarios.py process: ffmpeg's protocol whitelist `whitelist`, this directory on
    PYTHONPATH, and the settings in `extra`."""
    return dict(os.environ, MORVANE_FFMPEG_PROTOCOL_WHITELIST=whitelist, PYTHONPATH=HERE, **extra)


def run_scenario(scenario, video, env, times=1, timeout=120):
    """Runs `aat_scenarios.py scenario video` with `env` in `times` processes side by side, asserts that each
    exits with status 0 and returns, for each, the JSON of its last output line and its stderr. A process still
    running when this gives up is killed."""
    procs = [subprocess.Popen([sys.executable, SCENARIOS, scenario, video], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(times)]
    results = []
    try:
        for proc in procs:
            out, err = proc.communicate(timeout=timeout)
            assert proc.returncode == 0, err[-3000:]
            results.append((json.loads(out.splitlines()[-1]), err))
    finally:
        for proc in procs:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return results


def make_audio(path, seconds=1):
    """A small file with an audio stream and no video stream."""
    subprocess.run(
        [REAL_FFMPEG, "-loglevel", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=440", "-t", str(seconds),
         str(path)],
        check=True, stdin=subprocess.DEVNULL,
    )
    return str(path)


def write_wrapper(bin_dir, name, body):
    """A shell script `name` in `bin_dir` (put first on PATH by the caller)."""
    os.makedirs(bin_dir, exist_ok=True)
    path = os.path.join(bin_dir, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")
    os.chmod(path, 0o755)
    return path


def live_ffprobe(bin_dir):
    """An ffprobe that answers like one probing a live stream: a format without a duration. (A local file is read as a
    file whatever ffprobe says: serve the video over HTTP, CutServer, to have it taken for a live stream.)"""
    return write_wrapper(bin_dir, "ffprobe", f'''
out=$("{REAL_FFPROBE}" "$@") || exit $?
printf '%s' "$out" | sed 's/"duration": *"[^"]*"/"duration": "N\\/A"/'
''')


def output(*concepts, code=status_code_pb2.SUCCESS, regions=()):
    data = resources_pb2.Data(concepts=[resources_pb2.Concept(id=c, value=v) for c, v in concepts])
    for box in regions:
        region = data.regions.add()
        region.region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(**box))
        region.data.concepts.add(id=concepts[0][0] if concepts else "concept-1", value=0.9)
    return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
        status=status_pb2.Status(code=code), outputs=[resources_pb2.Output(data=data)]))


class Model:
    """Stands in for the runner: its logger and its runner_item_predict.

    `outputs(n)` gives the output for the n-th frame (1-based); `delay(n)` the seconds it takes;
    `fail_at` raises RuntimeError("model failed on frame n") at that frame."""

    logger = platform_logger

    def __init__(self, outputs=None, delay=None, fail_at=None, on_predict=None):
        self._outputs = outputs or (lambda n: output(("concept-1", 0.9)))
        self._delay = delay or (lambda n: 0.0)
        self._fail_at = fail_at
        self._on_predict = on_predict
        self.items = []
        self.lock = threading.Lock()

    def runner_item_predict(self, item):
        with self.lock:
            self.items.append(item)
            n = len(self.items)
        if self._on_predict:
            self._on_predict(n)
        d = self._delay(n)
        if d:
            time.sleep(d)
        if self._fail_at == n:
            raise RuntimeError(f"model failed on frame {n}")
        return self._outputs(n)


def counting_task_class():
    """A task class that counts the annotations it makes (predictions and notices alike) in `made`, and the
    "task-failed" notices among them in `failure_notices` (made at the first call, once the package is
    loaded)."""
    global _CountingTask
    if _CountingTask is None:
        from morvane_protocol.auto_annotation_task import AutoAnnotationTask

        class CountingTask(AutoAnnotationTask):
            made = 0
            failure_notices = 0

            def _make_annotations(self, frame_time, frame_data=None, metadata=None):
                made = super()._make_annotations(frame_time, frame_data, metadata)
                with _counts_lock:
                    self.made += len(made)
                    if metadata and metadata.get("runner_notice") == "task-failed":
                        self.failure_notices += 1
                return made

        _CountingTask = CountingTask
    return _CountingTask


_CountingTask = None
_counts_lock = threading.Lock()


class HangsOnce:
    """A PostAnnotations handler that stores every batch but the `which`-th, whose call it holds until the
    API stops: a call that never ends and never stores. `hanging` is set once that call has come."""

    def __init__(self, which):
        self.which, self.calls, self.lock, self.hanging = which, 0, threading.Lock(), threading.Event()

    def __call__(self, request, call):
        import grpc

        with self.lock:
            self.calls += 1
            n = self.calls
        if n == self.which:
            self.hanging.set()
            call.wait_for_cancel(None)
            call.abort(grpc.StatusCode.CANCELLED, "gone")
        return items.store_annotations(request, call)


def _counted(kind):
    """A final notice's count of one kind: "3 annotations", "3 annotations and 1 notice" or "1 notice"."""
    return (rf"(?:(?P<{kind}_annotations>\d+) annotations?(?: and (?P<{kind}_notices>\d+) notices?)?"
            rf"|(?P<{kind}_only_notices>\d+) notices?)")


LOSSES_TOLD = (rf"(?:{_counted('not_uploaded')} w(?:as|ere) not uploaded\.)?(?: ?{_counted('not_confirmed')} "
               r"w(?:as|ere) not confirmed by the API \(it may have stored (?:it|them)\)\.)?$")
NOT_CONFIRMED_TOLD = (rf"{_counted('not_confirmed')} w(?:as|ere) not confirmed by the API")


def losses_told(details):
    """What a final notice's `details` count as not stored, annotations and notices together: those not uploaded
    plus those not confirmed (0 when it tells neither)."""
    found = re.search(LOSSES_TOLD, details)
    return sum(int(n) for n in found.groups() if n) if found else 0


def not_confirmed_told(texts):
    """What the `texts` (log lines, or a final notice's details) count as not confirmed by the API: the batches
    whose calls were no longer waited for, and the notice's own count (annotations and notices)."""
    found = 0
    for text in texts:
        found += sum(int(n) for n in re.findall(r"stopped waiting for the upload of a batch of (\d+) annotations", text))
        for told in re.finditer(NOT_CONFIRMED_TOLD, text):
            found += sum(int(n) for n in told.groups() if n)
    return found


def losses_match(not_stored, told, not_confirmed):
    """Whether `told`, a count of the annotations that did not reach the API, fits the `not_stored` that the API
    did not store: those are all counted, and the API may have stored any of the `not_confirmed` among the rest."""
    return told - not_confirmed <= not_stored <= told


def metrics_not_uploaded(messages):
    """What the task metrics lines among the log `messages` count as not uploaded (failed or dropped), over all
    intervals."""
    found = [re.search(r"task metrics: .*annotations_failed=(\d+), annotations_dropped=(\d+)", m) for m in messages]
    return sum(int(f.group(1)) + int(f.group(2)) for f in found if f)


@pytest.fixture(scope="session")
def half_dropping():
    """A task class whose live-stream drop chance is fixed at one half."""
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    class HalfDropping(AutoAnnotationTask):
        """A task whose live-stream drop chance is fixed at one half (frames of a fixed-size video are never
        dropped)."""

        def _setup_based_on_video_metadata(self, video_metadata):
            super()._setup_based_on_video_metadata(video_metadata)

            class Half:
                def get(self):
                    return 0.5

                def adjust(self):
                    return None

            self.frame_drop_chance_controller = Half()

    return HalfDropping


def request(video, task_id="t1", concept="concept-1", **kwargs):
    """An auto-annotation request for `video` with the one concept `concept`, or the task concepts `concepts=`."""
    kwargs.setdefault("concepts", [items.task_concept(concept)])
    return items.auto_annotation_request(task_id, video, **kwargs)


def run_task(api, video, model=None, task_id="t1", cls=None, timeout=30, **request_kwargs):
    """Makes, starts and waits for one task; returns it."""
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    cls = cls or AutoAnnotationTask
    task = cls(f"task-{task_id}-1", request(video, task_id=task_id, **request_kwargs), runner=model or Model(),
               base_url=api.base_url)
    task.start()
    task.thread.join(timeout)
    assert task.is_done(), "the task did not end in time"
    return task


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    """The inputs of the task tests: a small and a longer video, a file that is no video, an audio-only file and a missing
    file."""
    d = tmp_path_factory.mktemp("videos")
    not_video = d / "not-a-video.mkv"
    not_video.write_text("this is no video\n" * 100)
    return {
        "small": str(make_video(d / "small.mkv", frames=30, rate=25, codec="mjpeg")),
        # Long enough that the frames already in the pipe when a stop lands are never all of them.
        "long": str(make_video(d / "long.mkv", frames=150, rate=25, codec="mjpeg")),
        "not_video": str(not_video),
        "audio_only": make_audio(d / "audio-only.mka"),
        "missing": str(d / "missing.mkv"),
    }


@pytest.fixture
def local_files(monkeypatch):
    import morvane_protocol.auto_annotation_task as aat

    # Local files are outside the default whitelist; the setting is read at load, so set the constant.
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "file")


@pytest.fixture
def task(api):
    """A task made (not started) for a remote video, stopped at the end of the test."""
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    t = AutoAnnotationTask("task-t1-1", request("https://127.0.0.1/v.mkv"), runner=Model(), base_url=api.base_url)
    yield t
    t.stop(wait=True)


class CutServer:
    """An HTTP server on 127.0.0.1 that announces the whole size of `path` (or of the range asked for) but sends at
    most `send` bytes of it (all of it by default) and closes the connection: a source cut off in the middle, or a
    whole file served over HTTP (a network source). With `ranges` false it ignores Range requests and always sends
    the file from its start, without saying it could do otherwise; with `length` false it announces no length (the
    body ends when the connection closes, as HTTP/1.1 allows). It records the Authorization header of every request.
    Use as a context manager."""

    def __init__(self, path, send=None, content_type="video/x-matroska", ranges=True, length=True):
        with open(path, "rb") as f:
            data = f.read()
        send = len(data) if send is None else send
        seen = self.seen = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                seen.append(self.headers.get("Authorization"))
                # A range from an offset to the end, as ffmpeg asks for one when it seeks.
                ranged = ranges and (self.headers.get("Range") or "").startswith("bytes=")
                start = int(self.headers["Range"][6:].split("-")[0]) if ranged else 0
                self.send_response(206 if ranged else 200)
                self.send_header("Content-Type", content_type)
                if ranges:
                    self.send_header("Accept-Ranges", "bytes")
                if length:
                    self.send_header("Content-Length", str(len(data) - start))
                if ranged:
                    self.send_header("Content-Range", f"bytes {start}-{len(data) - 1}/{len(data)}")
                self.end_headers()
                try:
                    self.wfile.write(data[start:start + send])
                    self.wfile.flush()
                except OSError:
                    pass
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/{os.path.basename(path)}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()


class StallingServer:
    """An HTTP server on 127.0.0.1 that answers every GET with the whole size of `path` but sends only its
    first `send` bytes, then holds the connection open without sending more until the server is closed:
    a video source that stalls. Use as a context manager; `url` is the video's address."""

    def __init__(self, path, send=200_000):
        import http.server

        with open(path, "rb") as f:
            data = f.read()
        release = self.release = threading.Event()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200)
                self.send_header("Content-Type", "video/x-matroska")
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                try:
                    self.wfile.write(data[:send])
                    self.wfile.flush()
                except OSError:
                    return
                release.wait()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}/video.mkv"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.release.set()
        self.server.shutdown()
        self.server.server_close()


def process_alive(pid):
    """Whether process `pid` exists and is not a zombie."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False

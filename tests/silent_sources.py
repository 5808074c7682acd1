"""Video sources that fall silent, for good or for a while, and the scenario that runs a task on one in a fresh
process (the source idle time-out, MORVANE_TASK_SOURCE_IDLE_TIMEOUT_SECONDS, is read when the package loads):

    python silent_sources.py <kind> <video> <pause> [<sample_ms>]

`kind` is "http" (a body of announced length), "live_ts" (MPEG-TS over HTTP without a length, sent live),
"udp" (MPEG-TS over UDP, sent live), "hls" (a live playlist that stops growing) or "growing_hls" (a live playlist
that grows a segment at a time, then ends); `pause` is
"-" for a source that falls silent for good, or the seconds after which it sends the rest; `sample_ms` the task's
sampling interval (0 by default). The last output line is a JSON summary; its times are seconds from the moment
the source fell silent."""

from __future__ import annotations

import http.server
import json
import os
import socket
import sys
import threading
import time


class _Source:
    """What the sources share: the moment they last sent video data and the moment they fell silent, as the
    monotonic clock tells them (the last connection's, for the HTTP sources: the probe has its own), and an event
    that ends every wait of theirs when they are closed."""

    def __init__(self):
        self.closed = threading.Event()
        self.lock = threading.Lock()
        self.last_data = None
        self.silent_since = None
        self.reader = 0
        # A live source falls silent only once this is true (the task has read some of it): a loaded machine may
        # take long to start reading.
        self.ready = lambda: True

    def sent(self, silent=False, reader=None):
        """Notes that video data went to `reader` (the latest, when None), and whether it fell silent then."""
        with self.lock:
            if reader is not None and reader != self.reader:
                return
            self.last_data = time.monotonic()
            if silent:
                self.silent_since = self.last_data

    def new_reader(self):
        """A new connection: what the earlier ones are sent counts no more. Returns its number."""
        with self.lock:
            self.last_data = self.silent_since = None
            self.reader += 1
            return self.reader


class _HttpSource(_Source):
    """An HTTP server on 127.0.0.1 whose GET handler is `self.serve(handler)`. Use as a context manager."""

    path = "/video"

    def __init__(self):
        super().__init__()
        source = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                try:
                    source.serve(self)
                except OSError:
                    pass  # the reader went away
                self.close_connection = True

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.server.server_address[1]}{self.path}"
        self._thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.closed.set()
        self.server.shutdown()
        self.server.server_close()


class BodyServer(_HttpSource):
    """A video of announced length (Content-Length, no Range support) of which the server sends the first `send`
    bytes at once and then nothing: for good (`pause` None: it holds the connection open until it is closed), or
    for `pause` seconds, after which it sends the rest."""

    path = "/video.mkv"

    def __init__(self, video, send, pause=None):
        super().__init__()
        with open(video, "rb") as f:
            self.data = f.read()
        self.send, self.pause = send, pause

    def serve(self, handler):
        reader = self.new_reader()
        handler.send_response(200)
        handler.send_header("Content-Type", "video/x-matroska")
        handler.send_header("Content-Length", str(len(self.data)))
        handler.end_headers()
        handler.wfile.write(self.data[:self.send])
        handler.wfile.flush()
        self.sent(silent=True, reader=reader)
        if self.pause is None or self.closed.wait(self.pause):
            self.closed.wait()
            return
        handler.wfile.write(self.data[self.send:])
        handler.wfile.flush()
        self.sent(reader=reader)


# The live sources send their stream four times as fast as it plays: the probe, which reads its first 5 s, then
# takes a little over a second.
SPEED = 4


def _paced(data, seconds, send, closed, until=None, pause=None, on_silent=None, ready=lambda: True):
    """Sends `data`, a stream of `seconds`, through `send(chunk)` at SPEED times its pace (even slices of 40 ms of
    the stream); with `until`, only its first `until` seconds or more, up to the first slice at which `ready()` is
    true, and then, with `pause`, the rest after that many seconds. `on_silent` is called once the first part has
    gone. Returns False when `closed` ended a wait."""
    slices = max(1, round(seconds / 0.04))
    cut = slices if until is None else min(slices, round(until / 0.04))
    step = 0.04 / SPEED
    start = time.monotonic()
    for i in range(slices):
        if i == cut and not ready():
            cut += 1
        if i == cut:
            on_silent()
            if pause is None or closed.wait(pause):
                return False
            start = time.monotonic() - i * step
        delay = start + i * step - time.monotonic()
        if delay > 0 and closed.wait(delay):
            return False
        send(data[len(data) * i // slices:len(data) * (i + 1) // slices])
    if cut == slices:
        on_silent()
    return True


class LiveTsServer(_HttpSource):
    """MPEG-TS of `seconds` over HTTP without a length (a live stream for the probe), sent live (_paced): its first
    `until` seconds, then nothing for good (`pause` None: the connection stays open until the server is closed)
    or for `pause` seconds, and then the rest."""

    path = "/live.ts"

    def __init__(self, video, seconds, until, pause=None):
        super().__init__()
        with open(video, "rb") as f:
            self.data = f.read()
        self.seconds, self.until, self.pause = seconds, until, pause

    def serve(self, handler):
        reader = self.new_reader()
        handler.send_response(200)
        handler.send_header("Content-Type", "video/mp2t")
        handler.end_headers()

        def send(chunk):
            handler.wfile.write(chunk)
            handler.wfile.flush()
            self.sent(reader=reader)

        if _paced(self.data, self.seconds, send, self.closed, self.until, self.pause,
                  lambda: self.sent(silent=True, reader=reader), lambda: self.ready()):
            return
        self.closed.wait()


class UdpSender(_Source):
    """MPEG-TS of `seconds` sent live (_paced) as UDP datagrams to a port of 127.0.0.1 (`url`), its first `until`
    seconds only: then the sender stops, and nothing tells the reader so. Use as a context manager."""

    def __init__(self, video, seconds, until):
        super().__init__()
        with open(video, "rb") as f:
            self.data = f.read()
        self.seconds, self.until = seconds, until
        self.socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.bind(("127.0.0.1", 0))
            self.port = probe.getsockname()[1]
        self.url = f"udp://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        def send(chunk):
            for at in range(0, len(chunk), 1316):
                self.socket.sendto(chunk[at:at + 1316], ("127.0.0.1", self.port))
            self.sent()

        _paced(self.data, self.seconds, send, self.closed, self.until, None, lambda: self.sent(True),
               lambda: self.ready())

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.closed.set()
        self._thread.join()
        self.socket.close()


def _serve_hls(source, handler, playlist):
    """Answers `handler`'s GET for the HLS `source`: "index.m3u8" with the text that `playlist()` returns, any other
    name with the segment of that name in `source.folder` (404 if there is none)."""
    name = handler.path.lstrip("/")
    if name == "index.m3u8":
        body, kind = playlist().encode(), "application/vnd.apple.mpegurl"
    else:
        try:
            with open(os.path.join(source.folder, os.path.basename(name)), "rb") as f:
                body, kind = f.read(), "video/mp2t"
        except OSError:
            handler.send_error(404)
            return
    handler.send_response(200)
    handler.send_header("Content-Type", kind)
    handler.send_header("Content-Length", str(len(body)))
    handler.end_headers()
    handler.wfile.write(body)
    handler.wfile.flush()
    if kind == "video/mp2t":
        source.sent(silent=True)  # each segment may be the last


class LiveHlsServer(_HttpSource):
    """A live HLS playlist (no end marker) of the segments in the folder `hls` (made by ffmpeg's HLS muxer as
    "index.m3u8"), which stops growing: its last segment is the last video data sent."""

    path = "/index.m3u8"

    def __init__(self, hls):
        super().__init__()
        self.folder = hls
        with open(os.path.join(hls, "index.m3u8")) as f:
            self.playlist = f.read().replace("#EXT-X-ENDLIST\n", "").replace("#EXT-X-PLAYLIST-TYPE:EVENT\n", "")
        self.silent_since = None

    def serve(self, handler):
        _serve_hls(self, handler, lambda: self.playlist)


class GrowingHlsServer(_HttpSource):
    """A live HLS playlist of the segments in the folder `hls` (made by ffmpeg's HLS muxer as "index.m3u8") that
    grows at the stream's pace, as a live encoder publishes it: its first segment at the first request, each next
    one a segment's length later, and once the last segment's time has passed, the end marker."""

    path = "/index.m3u8"

    def __init__(self, hls):
        super().__init__()
        self.folder = hls
        with open(os.path.join(hls, "index.m3u8")) as f:
            lines = f.read().splitlines()
        self.head = [line for line in lines if line.startswith("#EXT") and not line.startswith("#EXTINF")
                     and line not in ("#EXT-X-ENDLIST", "#EXT-X-PLAYLIST-TYPE:VOD", "#EXT-X-PLAYLIST-TYPE:EVENT")]
        self.segments = [(float(line[8:].split(",")[0]), lines[i + 1]) for i, line in enumerate(lines)
                         if line.startswith("#EXTINF:")]
        self.start = None

    def playlist(self):
        with self.lock:
            if self.start is None:
                self.start = time.monotonic()
            now = time.monotonic() - self.start
        listed, due = [], 0.0
        for seconds, name in self.segments:
            if due > now:
                break
            listed += [f"#EXTINF:{seconds:.6f},", name]
            due += seconds
        ended = due <= now and len(listed) == 2 * len(self.segments)
        return "\n".join(self.head + listed + (["#EXT-X-ENDLIST"] if ended else [])) + "\n"

    def serve(self, handler):
        _serve_hls(self, handler, self.playlist)


def make_sources(folder):
    """The videos of the sources in `folder`, of small frames at 25 fps: 10 s as Matroska ("mkv", 250 MJPEG
    frames), 20 s and 40 s as MPEG-TS ("ts", "long_ts"), six one-second HLS segments of MPEG-TS ("hls", a folder)
    and three two-second ones ("hls_2s", a folder)."""
    import subprocess

    from support import FFMPEG

    src = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=10"]
    paths = {"mkv": os.path.join(folder, "v.mkv"), "ts": os.path.join(folder, "v.ts"),
             "long_ts": os.path.join(folder, "long.ts"), "hls": os.path.join(folder, "hls"),
             "hls_2s": os.path.join(folder, "hls_2s")}
    os.makedirs(paths["hls"], exist_ok=True)
    os.makedirs(paths["hls_2s"], exist_ok=True)
    for args in ([*src, "-c:v", "mjpeg", paths["mkv"]],
                 [*src[:-1], src[-1].replace("duration=10", "duration=20"), "-c:v", "mpeg2video", "-g", "5", "-q:v",
                  "4", paths["ts"]],
                 [*src[:-1], src[-1].replace("duration=10", "duration=40"), "-c:v", "mpeg2video", "-g", "5", "-q:v",
                  "4", paths["long_ts"]],
                 ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=6", "-c:v", "mpeg2video", "-g", "5",
                  "-q:v", "4", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0",
                  os.path.join(paths["hls"], "index.m3u8")],
                 ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=6", "-c:v", "mpeg2video", "-g", "25",
                  "-q:v", "4", "-f", "hls", "-hls_time", "2", "-hls_list_size", "0",
                  os.path.join(paths["hls_2s"], "index.m3u8")]):
        subprocess.run([FFMPEG, "-v", "error", "-nostdin", *args[:-1], "-y", args[-1]], check=True, timeout=60)
    return paths


def source(kind, video, pause):
    """The source of `kind` on `video` (see the module's text)."""
    if kind == "http":
        # The first third: the frames up to about 3.4 s of 10.
        return BodyServer(video, send=os.path.getsize(video) * 34 // 100, pause=pause)
    # The live sources: the probe reads the first 5 s, and the task what follows (ffmpeg's own connection, or
    # the datagrams that come once the probe has ended: a long stream, which falls silent once the task has read
    # some of it).
    if kind == "live_ts":
        return LiveTsServer(video, seconds=20, until=6.4, pause=pause)
    if kind == "udp":
        assert pause is None
        return UdpSender(video, seconds=40, until=14)
    assert kind in ("hls", "growing_hls") and pause is None
    return LiveHlsServer(video) if kind == "hls" else GrowingHlsServer(video)


def metrics_frames(api):
    """The frames processed, dropped and skipped that the task's metrics told the API, over all intervals."""
    counted = [0, 0, 0]
    for call in api.calls_of(kind="metrics"):
        for m in (m for r in call.requests for m in r.runner_replica_task_metrics):
            counted = [counted[0] + m.frames_processed, counted[1] + m.frames_dropped, counted[2] + m.frames_skipped]
    return counted


def run(kind, video, pause, sample_ms=0):
    """Runs a task on the source and sums up how it ended."""
    from aat_support import Model, request
    from loopback_api import LoopbackAPI
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    model = Model()
    with LoopbackAPI() as api, source(kind, video, pause) as src:
        src.ready = lambda: len(model.items) >= 5
        task = AutoAnnotationTask("task-t1-1", request(src.url, sample_ms=sample_ms), runner=model,
                                  base_url=api.base_url)
        task.start()
        task.thread.join(120)
        ended = time.monotonic()
        details = [a.data.metadata["details"] for a in api.annotations() if "runner_notice" in a.data.metadata
                   and a.data.metadata["runner_notice"] == "task-failed"]
        with src.lock:
            silent_since, last_data = src.silent_since, src.last_data
        return {"notices": api.notices(), "details": details, "done": task.is_done(), "live": task._is_livestream,
                "ffmpeg_ended": task.ffmpeg.poll() is not None, "predicted": len(model.items),
                "metrics_frames": metrics_frames(api),
                # None: the task ended before the source fell silent.
                "ended": None if silent_since is None else round(ended - silent_since, 3),
                "last_data": None if silent_since is None else round(last_data - silent_since, 3)}


if __name__ == "__main__":
    kind, video, pause = sys.argv[1], sys.argv[2], sys.argv[3]
    sample_ms = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    print(json.dumps(run(kind, video, None if pause == "-" else float(pause), sample_ms)))

"""How a task's source is chosen and how its end is judged: sources cut off before their end, or whose frames
ffmpeg reports missing, fail the task with the reason; sources whose damaged packets ffmpeg reads past to their end
complete, and so do videos of varying frame rate; cover pictures are never annotated, a failed start says why, and
the credential never goes to a URL that is not https."""

from __future__ import annotations

import datetime
import logging
import os
import re
import shutil
import struct
import subprocess
import urllib.parse
from pathlib import Path

import pytest

from aat_support import CutServer, Model, make_audio, request, run_task, write_wrapper, REAL_FFMPEG
from silent_sources import LiveTsServer, metrics_frames
from support import make_video

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask


@pytest.fixture(scope="module")
def sources(tmp_path_factory):
    """Four-second videos (100 frames) in the containers of the cases, and damaged or cut copies of them."""
    d = tmp_path_factory.mktemp("sources")
    mkv = make_video(d / "v.mkv", frames=100, rate=25, codec="mjpeg")
    ts = make_video(d / "v.ts", frames=100, rate=25, size="160x120", codec="mpeg2video", extra=("-q:v", "2"))
    webm = make_video(d / "v.webm", frames=100, rate=25, codec="libvpx", extra=("-b:v", "100k"))
    data = mkv.read_bytes()
    (d / "half.mkv").write_bytes(data[:len(data) // 2])
    damaged = bytearray(data)
    for at in (len(data) // 3, len(data) // 2):
        damaged[at:at + 300] = bytes(300)  # inside a frame: ffmpeg decodes past it
    (d / "damaged.mkv").write_bytes(bytes(damaged))
    # A WebM file whose header is whole and whose clusters are zeros from a few bytes into the first on: it probes
    # as a four-second video, and ffmpeg reads one frame of it.
    # A video of two seconds whose sound goes on for four: the video's own end is what counts.
    longer_audio = d / "longer-audio.mkv"
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=duration=4", "-map", "0:v", "-map", "1:a", "-c:v", "mjpeg", "-y",
                    str(longer_audio)], check=True)
    webm_data = webm.read_bytes()
    cut = webm_data.find(b"\x1f\x43\xb6\x75") + 60
    (d / "broken.webm").write_bytes(webm_data[:cut] + bytes(len(webm_data) - cut))
    return {"mkv": str(mkv), "ts": str(ts), "webm": str(webm), "half": str(d / "half.mkv"),
            "damaged": str(d / "damaged.mkv"), "broken": str(d / "broken.webm"), "longer_audio": str(longer_audio)}


def _details(api):
    return api.annotations()[-1].data.metadata["details"]


def _predictions(api):
    return [a for a in api.annotations() if "runner_notice" not in a.data.metadata]


# ---- the end of a fixed-size source -------------------------------------------------------------------


@pytest.mark.parametrize("source, fraction, content_type", [("mkv", 0.4, "video/x-matroska"), ("ts", 0.5, "video/mp2t")])
def test_a_source_cut_off_over_http_fails_the_task_with_the_reason(api, sources, monkeypatch, caplog, capfd,
                                                                    source, fraction, content_type):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    size = os.path.getsize(sources[source])
    model = Model()
    with CutServer(sources[source], send=int(size * fraction), content_type=content_type) as server, \
            caplog.at_level(logging.ERROR, logger="morvane"):
        run_task(api, server.url, model=model)
    assert api.notices() == ["task-active", "task-failed"]
    details = _details(api)
    assert details.startswith(f"The video ended early: {len(model.items)} frames read, the last at 0:00:0")
    assert " of a video that ends at 0:00:0" in details
    # ffmpeg's own lines: the HTTP body ended before its announced length, and reading the input failed.
    assert "; ffmpeg: " in details and "Stream ends prematurely" in details
    assert f"{server.url}: Input/output error" in details
    assert 0 < len(model.items) < 100 and len(_predictions(api)) == len(model.items)
    assert any(r.getMessage() == "[t1] Auto-annotation task t1 failed." for r in caplog.records)
    assert "Stream ends prematurely" in capfd.readouterr().err  # ffmpeg's lines still reach standard error


@pytest.mark.parametrize("source, read, said", [
    # A file cut in the middle: ffmpeg reads what is there, says that the file ended before its last element did,
    # and ends with 0.
    ("half", lambda n: 0 < n < 100, r"; ffmpeg: \[matroska,webm\] File ended prematurely"),
    # A file whose frames but the first are broken: the demuxer says where it found no element.
    ("broken", lambda n: n == 1,
     r"; ffmpeg: \[matroska,webm\] 0x00 at pos \d+ \(0x[0-9a-f]+\) invalid as first byte of an EBML number"),
])
def test_a_truncated_file_fails_the_task(api, sources, local_files, source, read, said):
    model = Model()
    run_task(api, sources[source], model=model)
    assert api.notices() == ["task-active", "task-failed"]
    details = _details(api)
    assert re.fullmatch("The video ended early: .* of a video that ends at 0:00:04" + said, details), details
    assert read(len(model.items))


def test_a_source_that_gives_no_frame_fails_the_task(api, sources, local_files, tmp_path, monkeypatch):
    # An ffmpeg that writes the stream's header and no frame, and ends with 0: a four-second video of which nothing
    # came.
    write_wrapper(tmp_path, "ffmpeg", 'for a in "$@"; do shift; [ "$a" = pipe:1 ] && set -- "$@" -frames:v 0; '
                                      f'set -- "$@" "$a"; done\nexec "{REAL_FFMPEG}" "$@"')
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    model = Model()
    run_task(api, sources["mkv"], model=model)
    assert api.notices() == ["task-active", "task-failed"]
    assert _details(api) == "The video ended early: no frame was read of a video that ends at 0:00:04"
    assert model.items == []


@pytest.mark.parametrize("source, frames", [("damaged", 100), ("mkv", 100), ("ts", 100), ("webm", 100),
                                            ("longer_audio", 50)])
def test_a_source_that_reaches_its_end_completes(api, sources, local_files, source, frames):
    model = Model()
    run_task(api, sources[source], model=model)
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == frames


# ---- sources over HTTP whose server cannot seek or announces no length ------------------------------------------


@pytest.fixture(scope="module")
def network(tmp_path_factory):
    """Four-second videos (100 frames at 25 fps) in the containers that servers send: MPEG-TS, MPEG-PS and Ogg,
    whose length ffprobe finds only by seeking to their end, and Matroska, MP4 (plain and fragmented), WebM, FLV
    and AVI."""
    d = tmp_path_factory.mktemp("network")
    src = ["-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4"]
    made = {
        "ts": (["-c:v", "mpeg2video", "-q:v", "2"], "ts"),
        "mpg": (["-c:v", "mpeg1video", "-q:v", "2", "-f", "vob"], "mpg"),
        "ogv": (["-c:v", "libtheora", "-q:v", "7"], "ogv"),
        "mkv": (["-c:v", "mjpeg"], "mkv"),
        "mp4": (["-c:v", "libx264", "-pix_fmt", "yuv420p"], "mp4"),
        "fragmented_mp4": (["-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "frag_keyframe+empty_moov"],
                           "mp4"),
        "webm": (["-c:v", "libvpx", "-b:v", "200k"], "webm"),
        "flv": (["-c:v", "flv1"], "flv"),
        "avi": (["-c:v", "mjpeg"], "avi"),
    }
    paths = {}
    for name, (args, ext) in made.items():
        paths[name] = str(d / f"{name}.{ext}")
        subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", *src, *args, "-y", paths[name]], check=True)
    return paths


@pytest.mark.parametrize("kind", ["ts", "mpg", "ogv"])
def test_a_source_cut_short_of_its_announced_length_fails_even_without_a_duration(api, network, monkeypatch, kind):
    # The server announces the length but cannot seek: ffprobe finds no duration, and the task reads the source as a
    # live stream. ffmpeg's report that the body ended before that length still makes the end a failure.
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    size = os.path.getsize(network[kind])
    sent = int(size * 0.4)
    model = Model()
    with CutServer(network[kind], send=sent, content_type="application/octet-stream", ranges=False) as server:
        run_task(api, server.url, model=model)
    assert api.notices() == ["task-active", "task-failed"]
    details = _details(api)
    assert details.startswith("The video ended early: "), details
    assert f"Stream ends prematurely at {sent}, should be {size}" in details
    assert len(model.items) < 100


@pytest.mark.parametrize("kind", ["mkv", "mp4", "fragmented_mp4", "webm", "flv", "avi"])
def test_a_whole_source_without_an_announced_length_completes(api, network, monkeypatch, kind):
    # No Content-Length and no Range support: the body ends where the connection closes (valid HTTP/1.1), which
    # ffmpeg reports as an early end of a body of unknown length.
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    model = Model()
    with CutServer(network[kind], content_type="application/octet-stream", ranges=False, length=False) as server:
        task = run_task(api, server.url, model=model)
    assert api.notices() == ["task-active", "task-completed"], _details(api)
    assert not task._is_livestream
    assert len(model.items) == len(_predictions(api)) == 100


def test_a_source_without_an_announced_length_that_is_cut_fails(api, network, monkeypatch):
    # Without a length the frames' times tell an early end: they stop well before the probed end, where the body
    # ended (and the demuxer could read no further).
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    size = os.path.getsize(network["mkv"])
    model = Model()
    with CutServer(network["mkv"], send=int(size * 0.4), content_type="application/octet-stream", ranges=False,
                   length=False) as server:
        run_task(api, server.url, model=model)
    assert api.notices() == ["task-active", "task-failed"]
    details = _details(api)
    assert details.startswith(f"The video ended early: {len(model.items)} frames read, the last at 0:00:0")
    assert " of a video that ends at 0:00:04" in details and "Stream ends prematurely" not in details
    assert 0 < len(model.items) < 100


# ---- sources that can be read once, or that fall silent ------------------------------------------------------


def test_a_named_pipe_is_refused_at_the_start(api, sources, local_files, tmp_path):
    # The probe would read the pipe and leave ffmpeg nothing: refused before anything reads it.
    fifo = tmp_path / "video.pipe"
    os.mkfifo(fifo)
    writer = subprocess.Popen(["sh", "-c", f'cat "{sources["mkv"]}" > "{fifo}"'])
    try:
        for url in (str(fifo), f"file:{fifo}"):
            task = AutoAnnotationTask("task-t1-1", request(url), runner=Model(), base_url=api.base_url)
            refused = r"^The video's source is a named pipe \(or a socket\), which can be read only once"
            with pytest.raises(ValueError, match=refused):
                task.start()
            assert task.ffmpeg is None
        assert writer.poll() is None  # nobody opened the pipe: its writer still waits for a reader
    finally:
        writer.kill()
        writer.wait()
    assert api.annotations() == []


@pytest.fixture
def silent_after_a_while(sources):
    """An HTTP server that sends the first part of a video and then nothing, holding the connection open."""
    from aat_support import StallingServer

    with StallingServer(sources["mkv"], send=os.path.getsize(sources["mkv"]) // 3) as server:
        yield server


def test_a_source_that_falls_silent_ends_the_task_saying_so(api, silent_after_a_while, monkeypatch):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    monkeypatch.setattr(aat, "SOURCE_IDLE_TIMEOUT", datetime.timedelta(seconds=1.5))
    model = Model()
    task = run_task(api, silent_after_a_while.url, model=model)
    assert api.notices() == ["task-active", "task-failed"]
    assert _details(api) == "The video source sent nothing for 0:00:01.500000"
    assert 0 < len(model.items) < 100 and len(_predictions(api)) == len(model.items)
    assert task.ffmpeg.poll() is not None


def test_an_ended_udp_stream_ends_the_task_saying_so(api, sources, monkeypatch, tmp_path):
    # A sender streams the video in real time over UDP and ends: nothing says that the stream is over.
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "udp")
    monkeypatch.setattr(aat, "SOURCE_IDLE_TIMEOUT", datetime.timedelta(seconds=2))
    import socket

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    sender = subprocess.Popen([REAL_FFMPEG, "-v", "error", "-nostdin", "-re", "-stream_loop", "1", "-i",
                               sources["ts"], "-c", "copy", "-f", "mpegts", f"udp://127.0.0.1:{port}?pkt_size=1316"])
    try:
        model = Model()
        run_task(api, f"udp://127.0.0.1:{port}", model=model, timeout=60)
    finally:
        sender.kill()
        sender.wait()
    assert api.notices()[0] == "task-active" and api.notices()[-1] == "task-failed", api.notices()
    assert _details(api) == "The video source sent nothing for 0:00:02"


@pytest.fixture(scope="module")
def timelines(tmp_path_factory):
    """Whole two-second videos (50 frames at 25 fps) whose timelines are no plain 0 to 2 s, and cut copies of some:
    Matroska and WebM that start at 30 s, FLV and NUT whose sound runs 10 s past the video, a GIF whose last frame is
    shown 5 s (10 frames at 10 fps), a raw H.264 stream (no duration at all), and a video-only FLV."""
    d = tmp_path_factory.mktemp("timelines")
    src = ["-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2"]
    sound = ["-f", "lavfi", "-i", "sine=duration=12:sample_rate=8000"]
    made = {
        "mkv_at_30s": (src + ["-output_ts_offset", "30", "-c:v", "mjpeg"], "mkv"),
        "webm_at_30s": (src + ["-output_ts_offset", "30", "-c:v", "libvpx", "-b:v", "100k"], "webm"),
        "flv_longer_sound": (src + sound + ["-c:v", "flv1", "-c:a", "aac"], "flv"),
        "nut_longer_sound": (src + sound + ["-c:v", "mjpeg", "-c:a", "pcm_u8"], "nut"),
        "gif_long_last_frame": (["-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-final_delay", "500"],
                                "gif"),
        "h264_raw": (src + ["-c:v", "libx264", "-f", "h264"], "h264"),
        "flv_video_only": (src + ["-c:v", "flv1"], "flv"),
    }
    paths = {}
    for name, (args, ext) in made.items():
        paths[name] = str(d / f"{name}.{ext}")
        subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", *args, "-y", paths[name]], check=True)
    for name in ("mkv_at_30s", "flv_video_only"):
        data = open(paths[name], "rb").read()
        paths[f"{name}_cut"] = str(d / f"cut-{os.path.basename(paths[name])}")
        with open(paths[f"{name}_cut"], "wb") as f:
            f.write(data[:len(data) // 2])
    return paths


@pytest.mark.parametrize("source, sample_ms, frames, cut", [
    # The stream's DURATION tag (32 s) is where it ends, not how long it lasts; a cut copy still fails.
    ("mkv_at_30s", 0, 50, "mkv_at_30s_cut"),
    ("webm_at_30s", 0, 50, None),
    # The container's duration (12 s) is its sound's; with the video alone it is the video's, and a cut copy fails.
    ("flv_longer_sound", 0, 50, "flv_video_only_cut"),
    ("nut_longer_sound", 0, 50, None),
    ("gif_long_last_frame", 0, 10, None),  # its 5.9 s end is the last frame's, shown from 0.9 s on
    ("mkv_at_30s", 10000, 1, None),  # one frame every 10 s of a 2 s video: the first is all there is
])
def test_a_whole_video_completes_whatever_its_timeline(api, timelines, local_files, caplog, source, sample_ms, frames,
                                                      cut):
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        task = run_task(api, timelines[source], model=model, sample_ms=sample_ms)
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == len(_predictions(api)) == frames
    assert not task._is_livestream
    assert "could not be read" not in caplog.text  # no frame was lost, also not to the sampling
    if cut:
        model = Model()
        run_task(api, timelines[cut], model=model, task_id="t2")
        assert api.notices()[2:] == ["task-active", "task-failed"]
        assert api.annotations()[-1].data.metadata["details"].startswith(
            f"The video ended early: {len(model.items)} frames read, the last at 0:00:")
        assert 0 < len(model.items) < 50


def test_a_stream_without_a_duration_is_read_as_a_file_when_it_is_one(api, timelines, monkeypatch, half_dropping,
                                                                      caplog, tmp_path):
    # A raw H.264 stream has no duration. A local file is read whole, like the same video in any container, and so
    # is one served over HTTP with its length; served without a length it is a live stream, whose frames are dropped
    # while uploads fall behind (here at a fixed chance).
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "file,http,tcp")
    local, sized, remote = Model(), Model(), Model()
    with caplog.at_level(logging.INFO, logger="morvane"):
        task = run_task(api, timelines["h264_raw"], model=local, cls=half_dropping)
        assert not task._is_livestream and len(local.items) == 50
        assert "[t1] Fixed-size video detected (a local file without a duration)" in caplog.messages
        with CutServer(timelines["h264_raw"], content_type="video/h264") as server:
            task = run_task(api, server.url, model=sized, cls=half_dropping, task_id="t2")
        assert not task._is_livestream and len(sized.items) == 50
        assert "[t2] Fixed-size video detected (a body of a known size without a duration)" in caplog.messages
        # Sent live, five times over, without a length: the probe reads its first seconds, not its end.
        looped = tmp_path / "looped.h264"
        looped.write_bytes(Path(timelines["h264_raw"]).read_bytes() * 5)
        with LiveTsServer(str(looped), seconds=10, until=None) as server:
            task = run_task(api, server.url, model=remote, cls=half_dropping, task_id="t3")
        assert task._is_livestream and 0 < len(remote.items) < 250
        assert "[t3] Livestream video detected" in caplog.messages
    assert api.notices() == ["task-active", "task-completed"] * 3


def test_a_whole_source_over_http_completes(api, sources, monkeypatch):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    with CutServer(sources["mkv"]) as server:
        run_task(api, server.url)
    assert api.notices() == ["task-active", "task-completed"]


def test_a_low_sampling_rate_reaches_the_end(api, sources, local_files):
    # One frame every 1.5 s of a 4 s video: the last frame is far from the end, and that is no early end.
    model = Model()
    run_task(api, sources["mkv"], model=model, sample_ms=1500)
    assert api.notices() == ["task-active", "task-completed"]
    assert 2 <= len(model.items) <= 4


# ---- damaged and cut MP4 files, and valid ones of varying frame rate ----------------------------------------------


def _boxes(data):
    """Where each box of an MP4 file first appears: {type: offset of its size field}, through the boxes that hold the
    sample tables."""
    found = {}

    def walk(start, end):
        at = start
        while at + 8 <= end:
            size, kind = struct.unpack(">I4s", data[at:at + 8])
            if size < 8:
                return
            found.setdefault(kind.decode("latin-1"), at)
            if kind in (b"moov", b"trak", b"mdia", b"minf", b"stbl"):
                walk(at + 8, at + size)
            at += size

    walk(0, len(data))
    return found


def _damaged_index(data):
    """`data`, an MP4 file of one H.264 track with its index at the end, with two bits flipped in its index, as a
    damaged copy may have them: the composition offset of a frame near 3.6 s that has one of its own gets 2^15 ticks
    more (2.56 s at 12,800 ticks a second), and the size of a frame nine frames on 2^24 bytes more, so that it and
    every later frame of its chunk lie past the end of the data ("partial file"). The frames come up to 3.6 s, then
    the one pushed to 6.2 s, and ffmpeg drops the few decoded after it, whose times do not go forward."""
    damaged = bytearray(data)
    boxes = _boxes(data)
    ctts = boxes["ctts"] + 8
    sample, pushed = 0, None
    for k in range(struct.unpack(">I", data[ctts + 4:ctts + 8])[0]):
        count = struct.unpack(">I", data[ctts + 8 + 8 * k:ctts + 12 + 8 * k])[0]
        if count == 1 and 80 <= sample <= 100:
            pushed = sample
            damaged[ctts + 12 + 8 * k + 2] ^= 0x80
            break
        sample += count
    assert pushed is not None, "no frame near 3.6 s has a composition offset of its own"
    stsz = boxes["stsz"] + 8
    damaged[stsz + 12 + 4 * (pushed + 9)] ^= 0x01
    return bytes(damaged)


@pytest.fixture(scope="module")
def mp4s(tmp_path_factory):
    """Ten-second MP4 videos of 250 frames (x264 on one thread: the same bytes on every machine of the same
    ffmpeg): whole with its index at the end and with its index in front, a copy of the latter cut at 60 % (its
    index lists every frame), and a copy of the former with a damaged index (_damaged_index); and videos of varying
    frame rate (50 frames 40 ms apart, then 10 frames 0.5 s apart) as MP4, Matroska and WebM."""
    d = tmp_path_factory.mktemp("mp4s")
    x264 = ("-threads", "1", "-pix_fmt", "yuv420p")
    whole = make_video(d / "whole.mp4", frames=250, rate=25, size="160x120", codec="libx264", extra=x264)
    front = make_video(d / "front.mp4", frames=250, rate=25, size="160x120", codec="libx264",
                       extra=(*x264, "-movflags", "+faststart"))
    data = front.read_bytes()
    (d / "cut.mp4").write_bytes(data[:len(data) * 6 // 10])
    (d / "damaged.mp4").write_bytes(_damaged_index(whole.read_bytes()))
    paths = {"whole": str(whole), "front": str(front), "cut": str(d / "cut.mp4"), "damaged": str(d / "damaged.mp4")}
    for ext, codec in (("mp4", "libx264"), ("mkv", "libx264"), ("webm", "libvpx")):
        paths[f"vfr_{ext}"] = str(make_video(
            d / f"vfr.{ext}", frames=60, rate=25, codec=codec,
            extra=("-vf", "setpts='if(lt(N,50),N*0.04,2+(N-50)*0.5)/TB'", "-fps_mode", "passthrough", "-bf", "0",
                   "-threads", "1", "-pix_fmt", "yuv420p")))
    return paths


@pytest.mark.parametrize("source, head", [
    ("cut", "The video ended early"),  # the frames stop at about 6 s of 10
    # The frames stop at 3.6 s but for the one pushed to 6.2 s: its distance from the one before would pass for the
    # length of a last frame. ffmpeg's report of the frames it could not read tells.
    ("damaged", "The video is damaged"),
])
def test_an_mp4_whose_frames_are_missing_fails_saying_where_they_stopped_and_why(api, mp4s, local_files, caplog,
                                                                                 source, head):
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, mp4s[source], model=model)
    assert api.notices() == ["task-active", "task-failed"]
    read = len(model.items)
    assert 0 < read < 250 and len(_predictions(api)) == read
    details = _details(api)
    # The frames lost behind a frame that the damaged index pushed ahead are told with those read.
    lost = r", (\d+) lost \(ffmpeg dropped them because their times did not go forward\)" if source == "damaged" else ""
    assert re.fullmatch(rf"{head}: {read} frames read{lost}, the last at 0:00:0\d\.\d{{6}} "
                        rf"of a video that ends at 0:00:10; "
                        rf"ffmpeg: \[mov,mp4,m4a,3gp,3g2,mj2\] stream 0, offset 0x[0-9a-f]+: partial file; .*"
                        rf"\(and \d+ more\)", details), details
    # A warning on the frames that ffmpeg dropped names the damage it saw, not a restart of the frame times.
    dropped = [r.getMessage() for r in caplog.records if "frames of the video could not be read" in r.getMessage()]
    assert len(dropped) == (source == "damaged"), caplog.text
    for line in dropped:
        assert "(the video is damaged; ffmpeg: [mov,mp4,m4a,3gp,3g2,mj2] stream 0, offset 0x" in line, line
        assert "restart" not in line
        # The details' count of lost frames is the one in the warning and in the metrics.
        lost = int(re.search(r", (\d+) lost \(", details).group(1))
        assert line.split("] ", 1)[-1].startswith(f"{lost} frames of the video could not be read"), line
        assert metrics_frames(api)[1] == lost > 0


@pytest.mark.parametrize("source, frames", [("whole", 250), ("front", 250), ("vfr_mp4", 60), ("vfr_mkv", 60),
                                            ("vfr_webm", 60)])
def test_a_whole_mp4_or_video_of_varying_frame_rate_completes(api, mp4s, local_files, caplog, source, frames):
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, mp4s[source], model=model)
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == len(_predictions(api)) == frames
    assert "could not be read" not in caplog.text


def test_ffmpeg_failure_says_why_with_the_credential_masked(api, sources, local_files, tmp_path, monkeypatch,
                                                           capfd):
    secret = "s3cr3t-pat"
    write_wrapper(tmp_path, "ffmpeg", f'echo "opening failed for {secret}: Invalid argument" >&2\n'
                                      f'echo "Last message repeated 1 times" >&2\nexit 1')
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    run_task(api, sources["mkv"], authorization_value=secret)
    assert api.notices() == ["task-active", "task-failed"]
    assert _details(api) == ("ffmpeg failed with non-zero exit code: 1 "
                             "(opening failed for ***REDACTED***: Invalid argument)")
    err = capfd.readouterr().err
    assert "opening failed for ***REDACTED***" in err and secret not in err


# ---- what a task is given: file URLs, the model's replies ---------------------------------------------------------


@pytest.fixture(scope="module")
def spaced(tmp_path_factory, sources):
    """The four-second Matroska video under a name with a blank and a percent sign."""
    path = tmp_path_factory.mktemp("spaced") / "my video 100%.mkv"
    shutil.copy(sources["mkv"], path)
    return str(path)


@pytest.mark.parametrize("url", [
    "file://{quoted}",  # RFC 8089's form: an empty host, the path percent-encoded
    "file://localhost{quoted}",
    "FILE://LocalHost{quoted}",
    "file:{path}",  # ffmpeg's own form: the path as it is
    "{path}",
])
def test_a_file_url_reads_the_file_it_names(api, spaced, local_files, url):
    model = Model()
    run_task(api, url.format(quoted=urllib.parse.quote(spaced), path=spaced), model=model)
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == 100


@pytest.mark.parametrize("url, reason", [
    ("file://example.com/v.mkv", "names a file on another host (example.com); only local files can be read."),
    ("file:///v%2.mkv", "holds a broken percent escape"),
    ("file://localhost", "names no file."),
])
def test_a_file_url_that_names_no_local_file_is_refused(api, local_files, url, reason):
    task = AutoAnnotationTask("task-t1-1", request(url), runner=Model(), base_url=api.base_url)
    with pytest.raises(ValueError) as e:
        task.start()
    assert str(e.value).startswith(f"The video URL {url} ") and reason in str(e.value)
    assert task.ffmpeg is None


def test_a_model_that_answers_with_another_message_fails_the_task_saying_so(api, sources, local_files):
    from morvane_grpc.grpc.api import service_pb2

    model = Model(outputs=lambda n: service_pb2.MultiOutputResponse())
    run_task(api, sources["mkv"], model=model)
    assert api.notices() == ["task-active", "task-failed"]
    assert _details(api) == "The model's runner_item_predict returned MultiOutputResponse, not a RunnerItemOutput"
    assert len(model.items) == 1


# ---- cover pictures ---------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def covered(tmp_path_factory):
    """Files with a cover picture bigger than their video (MP4 and MKV), and an MP3 whose only picture is a cover."""
    d = tmp_path_factory.mktemp("covered")
    video = make_video(d / "video.mp4", frames=20, rate=10, size="64x48")
    cover = d / "cover.png"
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i", "color=c=red:size=400x400",
                    "-frames:v", "1", "-y", str(cover)], check=True)
    made = {"mp4": str(d / "covered.mp4"), "mkv": str(d / "covered.mkv")}
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-i", str(video), "-i", str(cover), "-map", "0", "-map",
                    "1", "-c:v:0", "copy", "-c:v:1", "mjpeg", "-disposition:v:1", "attached_pic", "-y", made["mp4"]],
                   check=True)
    # Matroska keeps a cover as an attachment, which ffprobe shows as an attached picture.
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-i", str(video), "-attach", str(cover),
                    "-metadata:s:t", "mimetype=image/png", "-metadata:s:t", "filename=cover.png", "-c", "copy", "-y",
                    made["mkv"]], check=True)
    audio = make_audio(d / "tone.wav")
    mp3 = d / "covered.mp3"
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-i", audio, "-i", str(cover), "-map", "0", "-map", "1",
                    "-c:v", "mjpeg", "-disposition:v", "attached_pic", "-y", str(mp3)], check=True)
    made["mp3"] = str(mp3)
    return made


@pytest.mark.parametrize("kind", ["mp4", "mkv"])
def test_the_video_is_annotated_not_its_cover(api, covered, local_files, kind):
    model = Model()
    run_task(api, covered[kind], model=model)
    assert api.notices() == ["task-active", "task-completed"]
    assert len(model.items) == 20


def test_a_file_whose_only_picture_is_a_cover_is_refused(api, covered, local_files):
    task = AutoAnnotationTask("task-t1-1", request(covered["mp3"]), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError, match="^ffprobe found no video stream with a width and a height in the input.$"):
        task.start()
    assert task.ffmpeg is None and api.annotations() == []


# ---- a failed start says why ------------------------------------------------------------------------


def test_a_start_that_cannot_reach_the_source_says_why(api):
    # Nothing listens on port 9 of 127.0.0.1.
    task = AutoAnnotationTask("task-t1-1", request("https://127.0.0.1:9/v.mkv"), runner=Model(),
                              base_url=api.base_url)
    with pytest.raises(RuntimeError) as e:
        task.start()
    assert str(e.value) == ("ffprobe failed with non-zero exit code: 1 ([tcp] Connection to tcp://127.0.0.1:9 failed: "
                            "Connection refused; https://127.0.0.1:9/v.mkv: Connection refused)")


# ---- the credential goes only over https ----------------------------------------------------------------


@pytest.mark.parametrize("scheme", ["http", "HTTP", "file"])
def test_a_credential_for_a_url_that_is_not_https_is_refused_before_anything_is_sent(api, sources, monkeypatch,
                                                                                      caplog, scheme):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp,file")
    with CutServer(sources["mkv"]) as server:
        url = server.url.replace("http", scheme, 1) if scheme != "file" else "file:" + sources["mkv"]
        task = AutoAnnotationTask("task-t1-1", request(url, crossorigin="use-credentials",
                                                       authorization_value="s3cr3t"),
                                  runner=Model(), base_url=api.base_url)
        with caplog.at_level(logging.DEBUG, logger="morvane"), pytest.raises(ValueError) as e:
            task.start()
        assert str(e.value) == ("The video's credential is only sent over https: a video whose crossorigin is "
                                "'use-credentials' needs a URL that starts with https://.")
        assert server.seen == []
    assert task.ffmpeg is None and api.annotations() == []
    assert not [r for r in caplog.records if "Starting subprocess" in r.getMessage()]

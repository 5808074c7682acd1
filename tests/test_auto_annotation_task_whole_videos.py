"""Valid videos whose timelines mislead a judge of their end, or whose frames come closer together than their
nominal frame rate: each completes with every frame that ffprobe decodes (one per interval when sampled), locally
and over HTTP, and no frame is dropped without being counted and told."""

from __future__ import annotations

import logging
import math
import struct
import subprocess

import pytest

from aat_support import CutServer, Model, run_task, REAL_FFMPEG, REAL_FFPROBE
from silent_sources import metrics_frames

import morvane_protocol.auto_annotation_task as aat

X264 = ("-c:v", "libx264", "-bf", "0", "-threads", "1", "-pix_fmt", "yuv420p")
VPX = ("-c:v", "libvpx", "-b:v", "100k")
MJPEG = ("-c:v", "mjpeg")
CODECS = {"mkv": MJPEG, "webm": VPX, "mp4": X264, "nut": MJPEG}
TWO_SECONDS = ("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=2")


def _ffmpeg(*args):
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-y", *args], check=True,
                   stdin=subprocess.DEVNULL, timeout=60)


def _frame_times(path):
    """The times of the frames of the video stream that ffprobe decodes, in seconds."""
    out = subprocess.run([REAL_FFPROBE, "-v", "error", "-select_streams", "v:0", "-show_entries",
                          "frame=pts_time,pkt_dts_time", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    times = []
    for line in out.split():
        pts = line.split(",")[0]
        times.append(float(pts if pts != "N/A" else line.split(",")[1]))
    return times


def _decoded(path):
    out = subprocess.run([REAL_FFPROBE, "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                          "stream=nb_read_frames", "-of", "csv=p=0", path],
                         check=True, capture_output=True, text=True, timeout=60).stdout
    return int(out.strip())


def _fix_duration(data, seconds):
    """A Matroska file's bytes with its segment Duration set to `seconds` and its streams' DURATION tags renamed
    away: a recording whose duration a tool wrote in afterwards."""
    data = bytearray(data)
    at = data.index(b"\x44\x89\x88")  # Duration, a float of 8 bytes, in milliseconds (the default scale)
    data[at + 3:at + 11] = struct.pack(">d", seconds * 1000)
    return bytes(data).replace(b"DURATION", b"DURATIOX")


@pytest.fixture(scope="module")
def corpus(tmp_path_factory):
    """Tiny valid videos (64x48) of the classes that misled the end of a task:
    - still tails: 50 frames at 25 fps, the last shown 2 s (the stream ends at 4 s) in Matroska, WebM and MP4, and a
      GIF whose last frame is shown 5 s;
    - an MP4 of 125 samples trimmed by an edit list to the last 100;
    - a video-only WebM whose segment duration was written afterwards (longer than its frames), without tags;
    - sound that runs a second past a two-second video, the file cut inside that tail (Matroska, WebM, MP4);
    - varying frame rates: bursts of 20 frames 10 ms apart every 0.5 s (240 frames, as screen recordings come), and
      100 frames at 25 fps, a 2 s gap, then 6 frames 10 ms apart (106 frames); the bursts also in NUT."""
    d = tmp_path_factory.mktemp("whole")
    paths = {}
    for ext in ("mkv", "webm", "mp4"):
        plain = str(d / f"plain.{ext}")
        _ffmpeg(*TWO_SECONDS, *CODECS[ext], plain)
        paths[f"still_{ext}"] = str(d / f"still.{ext}")
        _ffmpeg("-i", plain, "-c", "copy", "-bsf:v", "setts=duration='if(eq(N,49),2.04/TB,DURATION)'",
                paths[f"still_{ext}"])
    paths["still_gif"] = str(d / "still.gif")
    _ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=10:duration=1", "-final_delay", "500", paths["still_gif"])
    five = str(d / "five.mp4")
    _ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=5", *X264, five)
    paths["edit_list_mp4"] = str(d / "edit-list.mp4")
    _ffmpeg("-ss", "1", "-i", five, "-c", "copy", paths["edit_list_mp4"])
    plain = (d / "plain.webm").read_bytes()
    paths["fixed_duration_webm"] = str(d / "fixed-duration.webm")
    with open(paths["fixed_duration_webm"], "wb") as f:
        f.write(_fix_duration(plain, 2.6))
    sound = ("-f", "lavfi", "-i", "sine=duration=3:sample_rate=8000")
    for ext, audio in (("mkv", "pcm_s16le"), ("webm", "libvorbis"), ("mp4", "aac")):
        whole = d / f"long-sound.{ext}"
        _ffmpeg(*TWO_SECONDS, *sound, *CODECS[ext], "-c:a", audio, str(whole))
        data = whole.read_bytes()
        paths[f"sound_cut_{ext}"] = str(d / f"sound-cut.{ext}")
        with open(paths[f"sound_cut_{ext}"], "wb") as f:
            f.write(data[:len(data) * 95 // 100] if ext != "mp4" else data[:len(data) - 800])
    # Cuts that do reach the video: the same file cut in half, and a video-only file without its last frames.
    data = (d / "long-sound.mkv").read_bytes()
    paths["both_cut_mkv"] = str(d / "both-cut.mkv")
    with open(paths["both_cut_mkv"], "wb") as f:
        f.write(data[:len(data) // 2])
    data = (d / "plain.mkv").read_bytes()
    paths["video_cut_mkv"] = str(d / "video-cut.mkv")
    with open(paths["video_cut_mkv"], "wb") as f:
        f.write(data[:len(data) - 1500])
    vfr = ("-fps_mode", "passthrough", "-enc_time_base", "1/1000")
    for ext in ("mkv", "webm", "mp4", "nut"):
        paths[f"bursts_{ext}"] = str(d / f"bursts.{ext}")
        _ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=9.6",
                "-vf", "settb=1/1000,setpts='floor(N/20)*500+mod(N,20)*10'", *vfr, *CODECS[ext], paths[f"bursts_{ext}"])
        if ext == "nut":
            continue
        paths[f"gap_{ext}"] = str(d / f"gap.{ext}")
        _ffmpeg("-f", "lavfi", "-i", "testsrc=size=64x48:rate=25:duration=4.24",
                "-vf", "settb=1/1000,setpts='if(lt(N,100),N*40,6000+(N-100)*10)'", *vfr, *CODECS[ext],
                paths[f"gap_{ext}"])
    return paths


def _sampled(path, sample_ms):
    """The frames that ffmpeg's sampling at one frame every `sample_ms` keeps of the video."""
    made = subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-i", path, "-map", "0:v:0", "-copyts", "-r",
                           f"1000/{sample_ms}", "-codec", "mjpeg", "-f", "nut", "pipe:1"],
                          check=True, capture_output=True, timeout=60).stdout
    out = subprocess.run([REAL_FFPROBE, "-v", "error", "-count_frames", "-show_entries", "stream=nb_read_frames",
                          "-of", "csv=p=0", "-"], input=made, check=True, capture_output=True, timeout=60).stdout
    return int(out.strip())


def _expected(path, sample_ms):
    """The frames the model should see: every decoded one, or, sampled, those that ffmpeg's sampling keeps: at
    least one in each interval that holds a frame (it keeps a frame that comes a little before its interval's
    start in that interval, so a burst across a boundary may give two)."""
    if sample_ms == 0:
        return _decoded(path)
    times = _frame_times(path)
    held = len({math.floor(t * 1000 / sample_ms + 1e-6) for t in times})
    sampled = _sampled(path, sample_ms)
    assert held <= sampled <= min(len(times), 2 * held)
    return sampled


def _check(api, task, model, caplog, expected):
    assert api.notices() == ["task-active", "task-completed"], api.annotations()[-1].data.metadata
    assert not task._is_livestream
    assert len(model.items) == expected
    processed, dropped, skipped = metrics_frames(api)
    assert (processed, dropped, skipped) == (expected, 0, 0)
    assert "could not be read" not in caplog.text


LOCAL = [
    ("still_mkv", 0), ("still_webm", 0), ("still_mp4", 200), ("still_mkv", 200), ("still_gif", 300),
    ("edit_list_mp4", 0), ("fixed_duration_webm", 0),
    ("sound_cut_mkv", 0), ("sound_cut_webm", 0), ("sound_cut_mp4", 0),
    ("bursts_mkv", 0), ("bursts_webm", 0), ("gap_mkv", 0), ("gap_webm", 0),
]
SWEEP = [
    ("still_webm", 200), ("still_mp4", 0), ("edit_list_mp4", 200), ("bursts_mp4", 0), ("gap_mp4", 0),
    ("bursts_mkv", 200), ("gap_mkv", 1000), ("bursts_nut", 0),
]


def _completes_with_every_frame(api, corpus, caplog, source, sample_ms):
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        task = run_task(api, corpus[source], model=model, sample_ms=sample_ms)
    _check(api, task, model, caplog, _expected(corpus[source], sample_ms))


@pytest.mark.parametrize("source, sample_ms", LOCAL)
def test_a_valid_local_video_completes_with_every_frame(api, corpus, local_files, caplog, source, sample_ms):
    _completes_with_every_frame(api, corpus, caplog, source, sample_ms)


@pytest.mark.slow
@pytest.mark.parametrize("source, sample_ms", SWEEP)
def test_more_valid_local_videos_complete_with_every_frame(api, corpus, local_files, caplog, source, sample_ms):
    _completes_with_every_frame(api, corpus, caplog, source, sample_ms)


HTTP = [("still_mkv", True), ("sound_cut_mkv", True), ("bursts_mkv", True), ("bursts_mkv", False),
        ("still_webm", False)]
HTTP_SWEEP = [("edit_list_mp4", True), ("sound_cut_webm", True), ("gap_webm", False), ("fixed_duration_webm", False),
              ("gap_mkv", True)]


def _over_http(api, corpus, monkeypatch, caplog, source, ranges):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    model = Model()
    with CutServer(corpus[source], content_type="application/octet-stream", ranges=ranges) as server, \
            caplog.at_level(logging.WARNING, logger="morvane"):
        task = run_task(api, server.url, model=model)
    _check(api, task, model, caplog, _decoded(corpus[source]))


@pytest.mark.parametrize("source, ranges", HTTP)
def test_a_valid_video_over_http_completes_with_every_frame(api, corpus, monkeypatch, caplog, source, ranges):
    _over_http(api, corpus, monkeypatch, caplog, source, ranges)


@pytest.mark.slow
@pytest.mark.parametrize("source, ranges", HTTP_SWEEP)
def test_more_valid_videos_over_http_complete_with_every_frame(api, corpus, monkeypatch, caplog, source, ranges):
    _over_http(api, corpus, monkeypatch, caplog, source, ranges)


@pytest.mark.parametrize("source, head", [
    ("both_cut_mkv", "The video ended early"),  # the frames stop at about half of the video
    ("video_cut_mkv", "The video is damaged"),  # the frames reach the end but for the last: nothing else was cut
])
def test_a_cut_that_reaches_the_video_still_fails(api, corpus, local_files, source, head):
    model = Model()
    run_task(api, corpus[source], model=model)
    assert api.notices() == ["task-active", "task-failed"]
    details = api.annotations()[-1].data.metadata["details"]
    assert details.startswith(f"{head}: {len(model.items)} frames read, the last at 0:00:0"), details
    assert details.endswith(" of a video that ends at 0:00:02; ffmpeg: [matroska,webm] File ended prematurely")
    assert 0 < len(model.items) < 50

"""Frame times of MPEG-TS sources whose times do not simply go on: a 33-bit wrap (near the first frame and later),
a source that restarts its times far back, two files joined end to end, and a damaged time (one flipped bit of a
presentation time). Each is read as a local file and as a live stream (sent at its pace over HTTP without a
length): every frame that ffprobe decodes is read, and the frame times go on one frame after another, inside the
video."""

from __future__ import annotations

import json
import logging
import subprocess

import pytest

from aat_support import Model, REAL_FFMPEG, REAL_FFPROBE, run_task
from silent_sources import LiveTsServer, metrics_frames

import morvane_protocol.auto_annotation_task as aat

# 2^33 ticks of 90 kHz: where MPEG-TS times wrap to zero.
WRAP_SECONDS = 2 ** 33 / 90000
FRAME_MS = 40  # 25 frames a second


def _ts(path, seconds, first_time=None):
    """`seconds` of small MPEG-TS at 25 fps; its first frame stamped `first_time` seconds (ffmpeg's own start
    otherwise)."""
    stamp = [] if first_time is None else ["-mpegts_copyts", "1", "-output_ts_offset", f"{first_time:.6f}"]
    subprocess.run([REAL_FFMPEG, "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                    f"testsrc=size=64x48:rate=25:duration={seconds}", "-c:v", "mpeg2video", "-g", "5", "-q:v", "4",
                    *stamp, "-y", str(path)], check=True, timeout=60)
    return path


def _flip_pts_bit(data, nth, bit):
    """`data` (MPEG-TS) with bit `bit` (15 to 32) of the presentation time of its `nth` video PES header flipped."""
    data = bytearray(data)
    seen = 0
    for at in range(0, len(data), 188):
        if data[at] != 0x47 or not data[at + 1] & 0x40:  # a packet that starts a PES packet
            continue
        start = at + 4 + (1 + data[at + 4] if data[at + 3] & 0x20 else 0)
        if data[start:start + 4] != b"\x00\x00\x01\xe0":
            continue
        if seen == nth:
            # The time's first byte: 0010 or 0011, bits 32 to 30, then a marker bit; the next two bytes: bits 29 to
            # 15, then a marker bit.
            if bit >= 30:
                data[start + 9] ^= 1 << (bit - 29)
            elif bit >= 22:
                data[start + 10] ^= 1 << (bit - 22)
            else:
                data[start + 11] ^= 1 << (bit - 14)
            return bytes(data)
        seen += 1
    raise AssertionError("no such PES header")


def _decoded(path):
    """The frames that ffprobe decodes of the video, and its first frame time in milliseconds."""
    out = subprocess.run([REAL_FFPROBE, "-v", "error", "-correct_ts_overflow", "0", "-select_streams", "v",
                          "-count_frames", "-show_entries", "stream=nb_read_frames,start_time", "-of", "json",
                          str(path)], check=True, capture_output=True, text=True, timeout=60).stdout
    stream = json.loads(out)["streams"][0]
    return int(stream["nb_read_frames"]), round(float(stream["start_time"]) * 1000)


@pytest.fixture(scope="module")
def timelines(tmp_path_factory):
    """The sources by name: path, frames decoded, first frame time (ms)."""
    d = tmp_path_factory.mktemp("timelines")
    paths = {
        # Four seconds whose times wrap 1 s and 3 s after the first frame.
        "wrap_near_start": _ts(d / "wrap1.ts", 4, WRAP_SECONDS - 1),
        "wrap_later": _ts(d / "wrap3.ts", 4, WRAP_SECONDS - 3),
    }
    # A source that restarts its times 100 s back (far enough for libavformat to take it for a wrap).
    restart = d / "restart.ts"
    restart.write_bytes(_ts(d / "before.ts", 2, 100).read_bytes() + _ts(d / "after.ts", 2, 0).read_bytes())
    # Two recordings joined end to end: the second's times start again where the first's started.
    joined = d / "joined.ts"
    joined.write_bytes(_ts(d / "part.ts", 2).read_bytes() * 2)
    # One damaged time: 2^31 ticks (about 6.6 hours) too late, on the 40th frame of four seconds.
    flipped = d / "flipped.ts"
    flipped.write_bytes(_flip_pts_bit(_ts(d / "clean.ts", 4).read_bytes(), 40, 31))
    paths.update(restart=restart, joined=joined, pts_flip=flipped)
    timelines = {name: (str(path), *_decoded(path)) for name, path in paths.items()}
    # The damaged time does not cost ffprobe a frame; its first frame is the clean file's.
    assert timelines["pts_flip"][1:] == _decoded(d / "clean.ts")
    return timelines


def _prediction_times(api):
    return [a.data.frames[0].frame_info.time for a in api.annotations() if "runner_notice" not in a.data.metadata]


@pytest.mark.parametrize("name", ["wrap_near_start", "wrap_later", "restart", "joined", "pts_flip"])
@pytest.mark.parametrize("live", [False, True], ids=["local", "live"])
def test_every_frame_is_read_with_its_time_inside_the_video(api, timelines, monkeypatch, caplog, name, live):
    path, frames, first_ms = timelines[name]
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp" if live else "file")
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        if live:
            with LiveTsServer(path, seconds=frames * FRAME_MS / 1000, until=None) as server:
                task = run_task(api, server.url, model=model)
        else:
            task = run_task(api, path, model=model)
    assert task._is_livestream is live
    assert api.notices() == ["task-active", "task-completed"], caplog.text
    times = _prediction_times(api)
    assert len(times) == len(model.items)
    if live:
        # A live stream's frames may be dropped while uploads fall behind: they are counted as such.
        processed, dropped, skipped = metrics_frames(api)
        assert processed + dropped + skipped == frames and processed == len(model.items)
    else:
        assert len(model.items) == frames
    # From the first frame on, one frame after another (a live stream's dropped frames leave their steps out):
    # across the wrap, the restart, the join and the damaged time alike.
    # (ffmpeg may put the times on a grid of its output's time base, one frame at most.)
    assert abs(times[0] - first_ms) < FRAME_MS or (live and times[0] > first_ms), (times[0], first_ms)
    steps = [b - a for a, b in zip(times, times[1:])]
    assert all(s > 0 and s % FRAME_MS == 0 for s in steps), sorted(set(steps))
    assert times[-1] < first_ms + frames * FRAME_MS
    if not live:
        assert set(steps) == {FRAME_MS}
    assert "could not be read" not in caplog.text and "damaged" not in caplog.text


@pytest.fixture(scope="module")
def steps_ahead(tmp_path_factory):
    """Two sources whose times step ahead by a few seconds, within the bound of a jump (10 s): a real pause of
    the source (two seconds, three more seconds on, two seconds), and one damaged time (2^19 ticks, about 5.8 s,
    too late on the 40th frame of four seconds), after which the times go on from where they were."""
    d = tmp_path_factory.mktemp("steps_ahead")
    first = _ts(d / "first.ts", 2)
    _, start_ms = _decoded(first)
    paused = d / "paused.ts"
    paused.write_bytes(first.read_bytes() + _ts(d / "second.ts", 2, start_ms / 1000 + 5).read_bytes())
    damaged = d / "damaged.ts"
    damaged.write_bytes(_flip_pts_bit(_ts(d / "clean.ts", 4).read_bytes(), 40, 19))
    return {name: (str(path), *_decoded(path)) for name, path in (("paused", paused), ("damaged", damaged))}


@pytest.mark.parametrize("live", [False, True], ids=["local", "live"])
def test_a_pause_of_the_source_keeps_its_times(api, steps_ahead, monkeypatch, caplog, live):
    path, frames, first_ms = steps_ahead["paused"]
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp" if live else "file")
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        if live:
            with LiveTsServer(path, seconds=frames * FRAME_MS / 1000, until=None) as server:
                run_task(api, server.url, model=model)
        else:
            run_task(api, path, model=model)
    assert api.notices() == ["task-active", "task-completed"], caplog.text
    times = _prediction_times(api)
    processed, dropped, skipped = metrics_frames(api)
    assert processed + dropped + skipped == frames and processed == len(model.items) == len(times)
    if not live:
        assert len(times) == frames
    # The pause stays where it was: the frames after it keep their own times.
    assert [t for t in times if t >= first_ms + 5000] and max(times) < first_ms + 5000 + 50 * FRAME_MS
    assert not [t for t in times if first_ms + 50 * FRAME_MS <= t < first_ms + 5000]
    assert all(b > a for a, b in zip(times, times[1:]))
    assert "could not be read" not in caplog.text and "damaged" not in caplog.text


def test_a_time_damaged_within_the_bound_of_a_jump_is_told(api, steps_ahead, monkeypatch, caplog):
    # The frames after the damaged time go on with their own times: those that lie behind it are lost and told,
    # and no frame lands past the end of the video.
    path, frames, first_ms = steps_ahead["damaged"]
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "file")
    model = Model()
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, path, model=model)
    assert api.notices() == ["task-active", "task-failed"], caplog.text
    read = len(model.items)
    details = api.annotations()[-1].data.metadata["details"]
    assert details.startswith(f"The video is damaged: {read} frames read, {frames - read} lost ("), details
    times = _prediction_times(api)
    assert len(times) == read and times[:40] == [first_ms + i * FRAME_MS for i in range(40)]
    assert all(b > a for a, b in zip(times, times[1:]))
    # The damaged time is the last read: about 5.8 s on, within the video that the probe sees.
    assert read == 41 and 5800 <= times[-1] - first_ms - 40 * FRAME_MS < 5900
    processed, dropped, _ = metrics_frames(api)
    assert processed == read and dropped == frames - read
    assert "a frame's time is damaged" in caplog.text

"""Damaged videos, made small from tiny valid ones: cut short, bits flipped, the index gone, TS packets cut out.
Each either has every frame that ffprobe decodes read, with times inside the video, and completes; or it ends with
"task-failed" whose details say that the video is damaged or ended early, how many frames were read and how many
were lost, and the lost frames count in the metrics' `frames_dropped`. A file so damaged that ffprobe finds no video
in it is refused at the start with ffprobe's own words."""

from __future__ import annotations

import logging
import re

import pytest

import damage_corpus as dc
from aat_support import CutServer, Model, run_task
from silent_sources import metrics_frames

import morvane_protocol.auto_annotation_task as aat

FRAME_MS = 1000 // dc.RATE


@pytest.fixture(scope="module")
def damaged_dir(tmp_path_factory):
    return tmp_path_factory.mktemp("damaged")


def _make(d, name):
    base = dc.make_base(d, dc.base_of(name))
    path = d / (name + base.suffix)
    if not path.exists():
        path.write_bytes(dc.damaged(name, base.read_bytes()))
    return path


def _prediction_times(api):
    return [a.data.frames[0].frame_info.time for a in api.annotations() if "runner_notice" not in a.data.metadata]


def _failure_details(api):
    return [a.data.metadata["details"] for a in api.annotations()
            if "runner_notice" in a.data.metadata and a.data.metadata["runner_notice"] == "task-failed"]


def _run(api, path, monkeypatch, over_http):
    """Runs a task on the damaged file; gives the model, or None when the start refused the file."""
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp" if over_http else "file")
    model = Model()
    try:
        if over_http:
            with CutServer(str(path), content_type="application/octet-stream") as server:
                run_task(api, server.url, model=model)
        else:
            run_task(api, str(path), model=model)
    except RuntimeError as e:
        assert str(e).startswith("ffprobe "), e
        return None
    return model


def _check_rule(api, model, path):
    """The rule every damaged file holds; gives how the task ended ("task-completed" or the details' head)."""
    decoded, start, end = dc.probe(path)
    if model is None:
        assert decoded == 0, "a file with frames to decode was refused"
        return "refused"
    notices = api.notices()
    assert notices[0] == "task-active" and notices[-1] in ("task-completed", "task-failed"), notices
    read = len(model.items)
    times = _prediction_times(api)
    assert len(times) == read
    if times and start is not None and end is not None:
        assert start * 1000 - FRAME_MS <= min(times) and max(times) <= end * 1000 + FRAME_MS, \
            (min(times), max(times), start, end)
    processed, dropped, _ = metrics_frames(api)
    assert processed == read
    if notices[-1] == "task-completed":
        assert read == decoded
        assert dropped == 0
        return "task-completed"
    details = _failure_details(api)[-1]
    head = re.match(r"(The video is damaged|The video ended early): ", details)
    assert head, details
    told = re.match(r"[^:]*: (?:no frame was read|(\d+) frames? read)(?:, (\d+) lost \()?", details)
    assert told and int(told.group(1) or 0) == read, details
    lost = decoded - read
    assert lost >= 0
    # The frames lost on the way are told and counted; ffmpeg may lose none but the frames past a cut.
    assert int(told.group(2) or 0) == lost == dropped, (details, decoded, read, dropped)
    return head.group(1)


# Damaged files with how their task ends: completed with every frame, or failed with the reason's head.
CASES = [
    ("mkv-flip2-1e-3", False, "The video ended early"),  # a damaged index hides 33 frames behind one pushed ahead
    ("mkv-flip1-1e-3", False, "The video is damaged"),  # reaches the end, but one frame is lost
    ("mp4_end-flip3-1e-4", False, "The video is damaged"),
    ("mkv-cut10", False, "The video is damaged"),  # no frame at all: its codec's parameters were cut off
    ("mp4_end-flip1-1e-3", False, "The video is damaged"),  # an index that names no usable stream
    ("mp4_front-cut50", False, "The video ended early"),
    ("ts-lost2-0.05", False, "task-completed"),  # packets lost on the way: every frame left is read
    ("mp4_end-cut50", False, "refused"),  # the index at the end was cut off
    ("mkv-flip2-1e-3", True, "The video ended early"),
    ("mp4_end-flip2-1e-3", True, "The video is damaged"),  # no duration, but a body of a known size: a file
    # Its damaged duration gone, a body of a known length is still a file: its lost frame ends it.
    ("mkv-flip1-1e-3", True, "The video is damaged"),
    # One frame's time damaged ahead (by less than a step that counts as a jump): the frames after it go on from
    # the time it left, those behind the damaged time lost, never shifted past the end of the video.
    ("ts-flip1-1e-4", False, "The video is damaged"),
]


@pytest.mark.parametrize("name, over_http, ending", CASES)
def test_a_damaged_video_is_read_whole_or_told_damaged(api, damaged_dir, monkeypatch, caplog, name, over_http,
                                                       ending):
    path = _make(damaged_dir, name)
    with caplog.at_level(logging.WARNING, logger="morvane"):
        model = _run(api, path, monkeypatch, over_http)
    assert _check_rule(api, model, path) == ending


def _sweep():
    names = []
    for base in ("mp4_end", "mp4_front", "mkv", "webm", "ts"):
        names += [f"{base}-cut{p}" for p in (10, 50, 90)]
    for base in ("mp4_end", "mp4_front", "mkv", "ts"):
        names += [f"{base}-flip{s}-{d}" for s in (1, 2, 3) for d in ("1e-5", "1e-4", "1e-3")]
    names += ["mp4_end-nomoov", "mp4_front-nomoov", "ts-lost1-0", "ts-lost1-0.01", "ts-lost3-0.2"]
    cases = []
    for name in names:
        for over_http in (False, True):
            cases.append(pytest.param(name, over_http, id=f"{name}-{'http' if over_http else 'local'}"))
    return cases


@pytest.mark.slow
@pytest.mark.parametrize("name, over_http", _sweep())
def test_every_damaged_video_is_read_whole_or_told_damaged(api, damaged_dir, monkeypatch, caplog, name, over_http):
    path = _make(damaged_dir, name)
    with caplog.at_level(logging.WARNING, logger="morvane"):
        model = _run(api, path, monkeypatch, over_http)
    _check_rule(api, model, path)

"""A task's source that falls silent (MORVANE_TASK_SOURCE_IDLE_TIMEOUT_SECONDS): silent for good, the task ends
once the setting has passed, with the reason; silent for less than the setting, it reads on and completes; silent
for longer, it ends at the setting and does not read on when the source comes back. Every frame read reaches the
model and the metrics. The setting is read at load: each run is a fresh process (silent_sources.py), several side
by side."""

from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

from silent_sources import make_sources

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "silent_sources.py")

# How much later than the setting a task may end, after the source's last data, on a loaded machine: the task
# fails, uploads its notice and cleans up (well under a second when idle).
LATE = 3.0
# How much earlier: a live source's last frame reaches ffmpeg's output with the next one, so ffmpeg's output may
# fall silent a frame before the source does.
EARLY = 0.5


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    return make_sources(str(tmp_path_factory.mktemp("silent")))


def run_all(runs, times=2, timeout=120):
    """Runs each (kind, video, idle setting, pause, sample_ms) of `runs` `times` in fresh processes, all side by side;
    returns for each run the list of its JSON summaries."""
    procs = []
    for kind, video, idle, pause, sample_ms in runs:
        env = dict(os.environ, PYTHONPATH=HERE, MORVANE_FFMPEG_PROTOCOL_WHITELIST="http,tcp,udp",
                   MORVANE_TASK_SOURCE_IDLE_TIMEOUT_SECONDS=str(idle))
        args = [sys.executable, SCRIPT, kind, video, "-" if pause is None else str(pause), str(sample_ms)]
        procs.append([subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                      for _ in range(times)])
    try:
        results = []
        for group in procs:
            found = []
            for proc in group:
                out, err = proc.communicate(timeout=timeout)
                assert proc.returncode == 0, err[-3000:]
                found.append(json.loads(out.splitlines()[-1]))
            results.append(found)
        return results
    finally:
        for proc in (p for group in procs for p in group):
            if proc.poll() is None:
                proc.kill()
                proc.wait()


def reason(idle):
    return f"The video source sent nothing for 0:00:0{idle}"


def test_a_source_silent_for_good_ends_the_task_once_the_setting_has_passed(videos):
    # A body of announced length that stops coming, a live MPEG-TS over HTTP that stops, a UDP sender that stops and
    # a live HLS playlist that stops growing. With a setting of 1 s, UDP's ffmpeg takes longer than that to write
    # its first frame (it reads as much of the stream as the probe did first): no verdict before the setting has
    # passed after that.
    runs = [("http", videos["mkv"], 2, None, 0), ("http", videos["mkv"], 4, None, 0),
            ("live_ts", videos["ts"], 3, None, 0), ("udp", videos["long_ts"], 1, None, 0),
            ("hls", videos["hls"], 3, None, 0)]
    for (kind, _, idle, _, _), results in zip(runs, run_all(runs)):
        for r in results:
            assert r["notices"][0] == "task-active" and r["notices"][-1] == "task-failed", f"{kind}: {r}"
            assert r["details"] == [reason(idle)], f"{kind}: {r}"
            assert r["live"] == (kind != "http") and r["done"] and r["ffmpeg_ended"], f"{kind}: {r}"
            assert r["ended"] is not None and idle - EARLY <= r["ended"] <= idle + LATE, f"{kind}, idle {idle}: {r}"
            # The frames that came before the silence were read, each counted once as processed.
            assert r["predicted"] > 0 and r["metrics_frames"] == [r["predicted"], 0, 0], f"{kind}: {r}"


def test_a_source_silent_for_less_than_the_setting_is_read_to_its_end(videos):
    # Silent for well under the setting, then the rest: every frame, and no verdict. With a sampling interval
    # longer than the setting, a live stream's ffmpeg writes a frame only once an interval: no silence either.
    runs = [("http", videos["mkv"], 3, 1, 0), ("live_ts", videos["ts"], 4, 1.5, 0),
            ("live_ts", videos["ts"], 1, 0.1, 6000)]
    for (kind, _, idle, pause, sample_ms), results in zip(runs, run_all(runs)):
        for r in results:
            assert r["notices"][0] == "task-active" and r["notices"][-1] == "task-completed", f"{kind}: {r}"
            assert r["details"] == [], f"{kind}: {r}"
            if sample_ms:
                assert 0 < r["predicted"] <= 5, f"{kind}: {r}"  # about one frame for every 6 s of a 20 s stream
            else:
                assert r["predicted"] == {"http": 250, "live_ts": 500}[kind], f"{kind}: {r}"
            assert r["metrics_frames"] == [r["predicted"], 0, 0], f"{kind}: {r}"


def test_a_source_silent_for_longer_than_the_setting_ends_the_task_then_though_it_comes_back(videos):
    # Silent for 3 s longer than the setting (a task that lags behind its source finds the silence that much
    # shorter), then the rest: the task ends once the setting has passed, with the reason, and reads nothing that
    # comes afterwards; what it read went to the model and the metrics.
    runs = [("http", videos["mkv"], 2, 5, 0), ("http", videos["mkv"], 4, 7, 0), ("live_ts", videos["ts"], 2, 5, 0)]
    for (kind, _, idle, pause, _), results in zip(runs, run_all(runs)):
        for r in results:
            assert r["notices"][0] == "task-active" and r["notices"][-1] == "task-failed", f"{kind}: {r}"
            assert r["details"] == [reason(idle)], f"{kind}: {r}"
            assert r["ended"] is not None and idle - EARLY <= r["ended"] <= idle + LATE, f"{kind}, idle {idle}: {r}"
            assert 0 < r["predicted"] < {"http": 250, "live_ts": 500}[kind], f"{kind}: {r}"
            assert r["metrics_frames"] == [r["predicted"], 0, 0], f"{kind}: {r}"


def test_a_live_hls_playlist_that_grows_is_read_with_a_setting_above_its_segment_length(videos):
    # A live HLS source sends a segment at a time: ffmpeg reads each one as soon as the playlist lists it and then
    # waits for the next, which comes a segment's length later (two seconds here), or up to half as long again
    # when its reload of the playlist came just before. A setting of twice the segment length or more reads the
    # growing playlist to its end; a setting under the segment length ends the task in the first gap between
    # segments, while the playlist still grows.
    runs = [("growing_hls", videos["hls_2s"], 5, None, 0), ("growing_hls", videos["hls_2s"], 1, None, 0)]
    (holds, ends) = run_all(runs)
    for r in holds:
        assert r["notices"] == ["task-active", "task-completed"] and r["details"] == [], r
        assert r["predicted"] == 150 and r["metrics_frames"] == [150, 0, 0], r
    for r in ends:
        assert r["notices"][0] == "task-active" and r["notices"][-1] == "task-failed", r
        assert r["details"] == [reason(1)], r
        assert 0 < r["predicted"] < 150 and r["metrics_frames"] == [r["predicted"], 0, 0], r

"""Auto-annotation tasks over live streams: dropped and skipped frames, the probed duration that makes a
stream live, HLS over HTTP, and credentials masked in what is logged."""

from __future__ import annotations

import json
import logging
import os
import subprocess
import threading
import time

import pytest

from aat_support import (CutServer, Model, live_ffprobe, request, run_scenario, run_task, scenario_env, write_wrapper,
                         REAL_FFMPEG, REAL_FFPROBE)

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
from morvane_protocol.utils import ffmpeg


# ---- live streams ----------------------------------------------------------------------------------


def test_live_stream_drops_frames(api, videos, tmp_path, monkeypatch, caplog, half_dropping):
    live_ffprobe(tmp_path)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    with CutServer(videos["small"]) as server, caplog.at_level(logging.INFO, logger="morvane"):
        task = run_task(api, server.url, cls=half_dropping)
    assert task._is_livestream
    assert "Livestream video detected" in caplog.text
    assert 0 < len(task.runner.items) < 30
    assert api.notices() == ["task-active", "task-completed"]


@pytest.mark.parametrize("fmt, live", [
    ({"format_name": "dash"}, True), ({"duration": "N/A"}, True),
    # A source without a duration, or with an empty or non-positive one, is live too (HLS being written,
    # MPEG-TS over HTTP): it used to be taken for a file of 0 s.
    ({"format_name": "hls"}, True), ({"format_name": "mpegts", "duration": ""}, True),
    ({"duration": "0.000000"}, True), ({"duration": "-3"}, True),
    ({"duration": "0.04"}, False), ({"format_name": "dash", "duration": "120.5"}, False),
    # A body whose size the probe found (a length the server announced, or an end that it reached) is a file, even
    # when its container lost its duration; a playlist's size, or a source marked live, says nothing of its frames.
    ({"format_name": "matroska,webm", "size": "9273"}, False), ({"format_name": "mpegts", "size": "1316"}, False),
    ({"format_name": "mpegts", "size": "N/A"}, True), ({"format_name": "hls", "size": "512"}, True),
    ({"format_name": "dash", "size": "512"}, True), ({"format_name": "matroska,webm", "duration": "N/A",
                                                      "size": "9273"}, True),
])
def test_live_or_fixed_size_by_the_probed_duration(task, fmt, live, caplog):
    from morvane_protocol.utils.video_metadata import VideoMetadata

    metadata = VideoMetadata.from_ffprobe_output(json.dumps({"format": fmt}), task.logger)
    with caplog.at_level(logging.INFO, logger="morvane"):
        task._setup_based_on_video_metadata(metadata)
    assert task._is_livestream is live
    assert (task.frame_drop_chance_controller is not None) is live
    assert ("Livestream video detected" in caplog.text) is live
    assert ("Fixed-size video detected" in caplog.text) is not live


@pytest.fixture
def hls_being_written(tmp_path):
    """A live HLS playlist that ffmpeg writes in real time into a directory served over HTTP."""
    import functools
    import http.server

    directory = tmp_path / "hls"
    directory.mkdir()
    playlist = directory / "live.m3u8"
    writer = subprocess.Popen(
        [REAL_FFMPEG, "-loglevel", "error", "-re", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=25", "-t", "30",
         "-c:v", "mpeg2video", "-g", "25", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0", str(playlist)],
        stdin=subprocess.DEVNULL)

    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), functools.partial(Quiet, directory=str(directory)))
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        deadline = time.monotonic() + 20
        while not playlist.exists() or playlist.read_text().count("#EXTINF") < 2:
            assert time.monotonic() < deadline, "no playlist written"
            time.sleep(0.05)
        yield f"http://127.0.0.1:{server.server_address[1]}/live.m3u8"
    finally:
        writer.kill()
        writer.wait()
        server.shutdown()
        server.server_close()


def test_live_hls_over_http_is_a_live_stream(api, hls_being_written, monkeypatch, caplog):
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "http,tcp")
    predicted = threading.Event()
    model = Model(on_predict=lambda n: n >= 10 and predicted.set())
    task = AutoAnnotationTask("task-t1-1", request(hls_being_written), runner=model, base_url=api.base_url)
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        task.start()
        controller = task.frame_drop_chance_controller  # let go of by the ended task
        assert predicted.wait(30)
        task.stop(wait=True)
    assert task.is_done() and task._is_livestream and controller is not None
    assert "format_name: hls" in caplog.text
    assert "Livestream video detected" in caplog.text and "Fixed-size video detected" not in caplog.text
    assert "Invalid duration value" not in caplog.text  # a live stream has none: nothing to warn about
    assert api.notices()[0] == "task-active"


def test_credential_echoed_into_probed_values_is_masked(api, videos, local_files, tmp_path, monkeypatch, caplog):
    # An ffprobe that echoes its arguments, the credential header among them, into the format name and
    # the duration it reports.
    secret = "pat-s3cr3t-0123"
    # The credential goes only to an https URL: the wrappers open the local file in its place.
    url = "https://video.invalid/small.mkv"
    to_file = f'for a in "$@"; do shift; [ "$a" = "{url}" ] && a="{videos["small"]}"; set -- "$@" "$a"; done'
    write_wrapper(tmp_path, "ffprobe", f"""{to_file}
out=$("{REAL_FFPROBE}" "$@") || exit $?
args=$(printf '%s' "$*" | tr -d '\\r\\n')
printf '%s' "$out" | sed -e 's|"format_name": *"[^"]*"|"format_name": "'"$args"'"|' \
                         -e 's|"duration": *"[^"]*"|"duration": "'"$args"'"|'
""")
    # A local file takes no HTTP options: the ffmpeg wrapper leaves them out.
    write_wrapper(tmp_path, "ffmpeg", f"""{to_file}
skip=0; n=$#
while [ $n -gt 0 ]; do
  a=$1; shift; n=$((n - 1))
  if [ $skip = 1 ]; then skip=0; elif [ "$a" = -headers ] || [ "$a" = -tls_verify ] || [ "$a" = -max_redirects ]; then skip=1; else set -- "$@" "$a"; fi
done
exec "{REAL_FFMPEG}" "$@"
""")
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        run_task(api, url, crossorigin="use-credentials", authorization_value=secret)
    assert secret not in caplog.text
    echoed = ("-headers Authorization: Key ***REDACTED*** -tls_verify 1 -max_redirects 0 -protocol_blacklist http "
              f"-format_whitelist {ffmpeg._credential_format_whitelist()} -protocol_whitelist file -correct_ts_overflow 0 -i ")
    line = next(r.getMessage() for r in caplog.records if "Video metadata:" in r.getMessage())
    assert f"[format_name: {echoed}" in line
    assert any(r.getMessage().startswith(f"[t1] Invalid duration value: {echoed}") for r in caplog.records)
    assert api.notices() == ["task-active", "task-completed"]


@pytest.mark.parametrize("scenario, skip, stop", [("skip", "1", "300"), ("stop", "3", "3")])
def test_live_stream_skips_and_stops_on_excessive_delay(tmp_path, videos, scenario, skip, stop):
    env = scenario_env("http,tcp", MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS=skip,
                       MORVANE_TASK_FRAME_DELAY_STOP_SECONDS=stop)
    live_ffprobe(tmp_path)
    env["PATH"] = f"{tmp_path}:{env['PATH']}"
    ((result, err),) = run_scenario(scenario, videos["small"], env, timeout=90)
    assert result["done"] and result["predicted"] < 30
    if scenario == "skip":
        # A model slow on its first frames: later frames are skipped, one notice per stretch, and the
        # task catches up and completes.
        assert result["notices"][0] == "task-active" and "skipping-frames" in result["notices"]
        assert result["notices"][-1] == "task-completed"
    else:
        # A model always slower than the stream: the task stops itself and reports the failure with its reason.
        assert "due to excessive delay of 0:00:03." in err
        assert "not uploading a batch" not in err
        assert "task-completed" not in result["notices"] and result["notices"][-1] == "task-failed"
        (details,) = result["details"]
        assert details.startswith("Auto-annotation task stopped due to excessive delay of 0:00:03."), details

"""The auto-annotation task: settings, validation, annotations, and whole tasks over small videos made
with ffmpeg, uploaded to the loopback API."""

from __future__ import annotations

import datetime
import json
import logging
import os
import shutil
import subprocess
import sys
import threading
import time

import pytest

from aat_support import (Model, live_ffprobe, make_audio, output, request, run_task, write_wrapper, REAL_FFMPEG,
                         REAL_FFPROBE)
from support import make_video
from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask

HERE = os.path.dirname(os.path.abspath(__file__))


@pytest.fixture(scope="module")
def videos(tmp_path_factory):
    d = tmp_path_factory.mktemp("videos")
    not_video = d / "not-a-video.mkv"
    not_video.write_text("this is no video\n" * 100)
    return {
        "small": str(make_video(d / "small.mkv", frames=30, rate=25, codec="mjpeg")),
        "not_video": str(not_video),
        "audio_only": make_audio(d / "audio-only.mka"),
        "missing": str(d / "missing.mkv"),
    }


@pytest.fixture
def local_files(monkeypatch):
    # Local files are outside the default whitelist; the setting is read at load, so set the constant.
    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "file")


# ---- ids, times of day, settings ---------------------------------------------------------------


@pytest.mark.parametrize("item_id, task_id", [("task-7f3a", "7f3a"), ("task-7f3a-2-b", "7f3a")])
def test_task_id_from_item_id(item_id, task_id):
    assert aat.extract_task_id_from_runner_item_id(item_id) == task_id


@pytest.mark.parametrize("item_id, message", [
    ("task-", "Invalid format for auto annotation task item id 'task-'; missing task ID."),
    ("task--2", "Invalid format for auto annotation task item id 'task--2'; missing task ID."),
    ("Task-7f3a", "item_id for auto annotation task must start with 'task-'."),
    ("7f3a", "item_id for auto annotation task must start with 'task-'."),
])
def test_task_id_refused(item_id, message):
    with pytest.raises(ValueError) as e:
        aat.extract_task_id_from_runner_item_id(item_id)
    assert str(e.value) == message


@pytest.mark.parametrize("tod, text", [
    ((7, 5, 0, 0), "7:05"), ((7, 5, 3, 0), "7:05:03"), ((7, 5, 0, 500_000_000), "7:05:00.5"),
    ((23, 59, 59, 123456789), "23:59:59.123456789"), ((0, 0, 0, 1000), "0:00:00.000001"),
])
def test_format_time_of_day(tod, text):
    assert aat._format_time_of_day(items.time_of_day(*tod)) == text


def test_default_settings():
    td = datetime.timedelta
    assert aat.ANNOTATIONS_UPLOAD_BATCH_SIZE == 128
    assert aat.ANNOTATIONS_UPLOAD_BATCH_INTERVAL == td(seconds=1)
    assert aat.ANNOTATIONS_UPLOAD_QUEUE_SIZE == 500
    assert aat.FFMPEG_PROTOCOL_WHITELIST == "https,tcp,tls,crypto"
    assert (aat.FRAME_DELAY_SYNC_INTERVAL, aat.FRAME_DELAY_SKIP, aat.FRAME_DELAY_STOP) == (
        td(seconds=60), td(seconds=30), td(seconds=300))
    assert aat.FRAME_DROP_CHANCE_UPDATE_INTERVAL == aat.METRICS_UPLOAD_INTERVAL == td(seconds=5)
    assert aat.TIME_OF_DAY_REFRESH_INTERVAL == aat.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL == td(seconds=5)
    assert aat.TIME_OF_DAY_INACTIVE_MAX_WAIT == td(seconds=600)
    assert aat.FFMPEG_GLOBAL_ARGS == ["-loglevel", "warning"]
    assert aat.FFMPEG_INPUT_ARGS == []
    assert aat.FFMPEG_OUTPUT_ARGS == ["-write_index", "0"]


@pytest.mark.parametrize("value, words", [
    ("", []), ("  \t\n ", []), ("-loglevel 'error' -nostdin", ["-loglevel", "error", "-nostdin"]),
    ("a'' '' \"x\\\"y\\\\z\\q\" b\\ c #d", ["a", "", 'x"y\\z\\q', "b c", "#d"]),
])
def test_args_from_env(monkeypatch, value, words):
    monkeypatch.setenv("MORVANE_TEST_WORDS", value)
    assert aat._args_from_env("MORVANE_TEST_WORDS", ["x"]) == words


def test_args_from_env_unset_and_malformed(monkeypatch):
    default = ["a", "b"]
    monkeypatch.delenv("MORVANE_TEST_WORDS", raising=False)
    assert aat._args_from_env("MORVANE_TEST_WORDS", default) is default
    for bad in ["'open", '"open', "end\\"]:
        monkeypatch.setenv("MORVANE_TEST_WORDS", bad)
        with pytest.raises(ValueError):
            aat._args_from_env("MORVANE_TEST_WORDS", default)


def test_settings_from_environment(python):
    env = {
        "MORVANE_TASK_ANNOTATIONS_UPLOAD_BATCH_SIZE": " 1_0 ",
        "MORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS": "12.5",
        "MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS": "0.0000025",
        "MORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS": "0.0000015",
        "MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS": "+5",
        "MORVANE_FFMPEG_OUTPUT_ARGS": "",
        "MORVANE_FFMPEG_PROTOCOL_WHITELIST": "",
        "MORVANE_FFMPEG_GLOBAL_ARGS": "-loglevel 'error' -nostdin",
    }
    proc = python("""
        import morvane_protocol.auto_annotation_task as a
        print(repr([a.ANNOTATIONS_UPLOAD_BATCH_SIZE, a.METRICS_UPLOAD_INTERVAL.total_seconds(),
                    a.TIME_OF_DAY_REFRESH_INTERVAL.microseconds, a.TIME_OF_DAY_INACTIVE_WAIT_INTERVAL.microseconds,
                    a.FRAME_DELAY_SKIP.total_seconds(), a.FFMPEG_OUTPUT_ARGS, a.FFMPEG_PROTOCOL_WHITELIST,
                    a.FFMPEG_GLOBAL_ARGS]))
    """, env=env, check=True)
    assert proc.stdout.strip() == repr([10, 12.5, 2, 2, 5.0, [], "", ["-loglevel", "error", "-nostdin"]])


@pytest.mark.parametrize("name, value, error", [
    ("MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS", "12.5", "ValueError"),
    ("MORVANE_TASK_ANNOTATIONS_UPLOAD_QUEUE_SIZE", "", "ValueError"),
    ("MORVANE_TASK_METRICS_UPLOAD_INTERVAL_SECONDS", "inf", "OverflowError"),
    ("MORVANE_FFMPEG_INPUT_ARGS", "-x 'unclosed", "ValueError"),
])
def test_malformed_setting_fails_the_load(python, name, value, error):
    proc = python("import morvane_protocol", env={name: value})
    assert proc.returncode != 0
    assert error in proc.stderr.strip().splitlines()[-1]


# ---- construction ------------------------------------------------------------------------------


def _invalid(change):
    def make(video):
        req = request(video)
        change(req)
        return req
    return make


@pytest.mark.parametrize("item_id, change, error, message", [
    ("task-7f3a-1", None, ValueError,
     "Mismatched task ID in auto annotation request. item_id is 'task-7f3a-1', but request.task.id is 't1'."),
    ("task-t1", lambda r: r.post_model_outputs_request.ClearField("inputs"), ValueError,
     "Expected exactly one input for auto-annotation task."),
    ("task-t1", lambda r: r.post_model_outputs_request.inputs.add(), ValueError,
     "Expected exactly one input for auto-annotation task."),
    ("task-t1", lambda r: setattr(r.post_model_outputs_request.inputs[0].data.video, "url", ""), ValueError,
     "Input video URL is missing."),
    ("task-t1", lambda r: (r.task.ClearField("concepts"), setattr(r.task, "user_id", "")), ValueError,
     "At least one task concept must be provided"),
    ("task-t1", lambda r: (setattr(r.task, "user_id", ""), setattr(r.task, "app_id", "")), ValueError,
     "User ID is missing in auto-annotation request."),
    ("task-t1", lambda r: setattr(r.task, "app_id", ""), ValueError, "App ID is missing in auto-annotation request."),
    ("task-t1", lambda r: (setattr(r.task.input_source, "type", 0), setattr(r.task.input_source, "id", "")),
     NotImplementedError, "Input source type 0 not supported."),
    ("task-t1", lambda r: setattr(r.task.input_source, "id", ""), ValueError,
     "Input ID is missing in auto-annotation request."),
    ("task-t1", lambda r: setattr(r.task.worker.workers[0].model.model_version, "id", ""), ValueError,
     "Model version ID is missing in auto-annotation request."),
    ("task-t1", lambda r: r.task.worker.ClearField("workers"), IndexError, None),
    # A window outside the clock (it made the activation wait spin, flooding the API with notices).
    ("task-t1", lambda r: setattr(r.task.concepts[0].auto_annotation_config.time_of_day_range.start, "hours", -30),
     ValueError, "Invalid time_of_day_range.start.hours: -30 (must be from 0 to 23)"),
    ("task-t1", lambda r: setattr(r.task.concepts[0].auto_annotation_config.time_of_day_range.end, "nanos", 10**9),
     ValueError, "Invalid time_of_day_range.end.nanos: 1000000000 (must be from 0 to 999999999)"),
    ("task-t1", lambda r: r.task.concepts[0].auto_annotation_config.polygon.points.extend(
        [resources_pb2.Point(col=0.0, row=0.0), resources_pb2.Point(col=float("nan"), row=1.0),
         resources_pb2.Point(col=1.0, row=1.0)]),
     ValueError, "polygon point 1 has a coordinate that is not a finite number (col=nan, row=1)"),
])
def test_construction_refuses_bad_requests(api, item_id, change, error, message):
    req = request("https://127.0.0.1/v.mkv")
    if change:
        change(req)
    before = threading.active_count()
    with pytest.raises(error) as e:
        AutoAnnotationTask(item_id, req, runner=Model(), base_url=api.base_url)
    if message is not None:
        assert str(e.value) == message
    time.sleep(0.05)
    assert threading.active_count() == before  # no pool thread left behind


def test_constructed_task(api):
    task = AutoAnnotationTask("task-t1-1", request("https://127.0.0.1/v.mkv"), runner=Model(), base_url=api.base_url)
    assert (task.item_id, task.task_id, task.input_id, task.model_version_id) == (
        "task-t1-1", "t1", "input-1", "model-version-1")
    assert task.ffmpeg is None and task.thread is None and not task.is_done()
    task.refresh("task-t1-2", request("https://127.0.0.1/other.mkv"))
    assert task.item_id == "task-t1-1"
    task.stop(wait=True)  # before start: stops the blocks, sends nothing
    task.stop(wait=False)
    assert not task.is_done() and task.executor.is_shutdown()
    with pytest.raises(TypeError):
        AutoAnnotationTask("task-t1-1", request("https://127.0.0.1/v.mkv"), runner=Model(), pat="x")


# ---- annotations -------------------------------------------------------------------------------


@pytest.fixture
def task(api):
    t = AutoAnnotationTask("task-t1-1", request("https://127.0.0.1/v.mkv"), runner=Model(), base_url=api.base_url)
    yield t
    t.stop(wait=True)


def test_annotations_of_regions_and_notices(task, caplog):
    data = resources_pb2.Data(concepts=[resources_pb2.Concept(id="top", value=0.5)])
    for box in [dict(top_row=-0.25, left_col=0.0, bottom_row=1.0, right_col=0.5),
                dict(top_row=0.1, left_col=0.2, bottom_row=1.5, right_col=1.25)]:
        data.regions.add().region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(**box))
    data.regions.add()  # without a box
    with caplog.at_level(logging.WARNING, logger="morvane"):
        anns = task._make_annotations(datetime.timedelta(seconds=1.9999), data)
    assert len(anns) == 3
    for a, region in zip(anns, data.regions):
        assert (a.input_id, a.task_id, a.worker.model.model_version.id) == ("input-1", "t1", "model-version-1")
        assert a.status.code == status_code_pb2.ANNOTATION_SUCCESS
        assert len(a.data.frames) == 1 and a.data.frames[0].frame_info.time == 1999
        assert list(a.data.frames[0].data.regions) == [region] and not a.data.frames[0].data.concepts
    assert data.regions[0].region_info.bounding_box.top_row == 0.0
    warnings = [r.getMessage() for r in caplog.records if "clamping" in r.getMessage()]
    assert warnings == ["[t1 0:00:01.999900] clamping bounding box top row value -0.25 to 0.0",
                        "[t1 0:00:01.999900] clamping bounding box bottom row value 1.5 to 1.0, right column value "
                        "1.25 to 1.0"]

    (notice,) = task._make_annotations(None, metadata={"runner_notice": "task-active"})
    assert dict(notice.data.metadata) == {"runner_notice": "task-active"} and not notice.data.frames
    (notice,) = task._make_annotations(datetime.timedelta(seconds=0), metadata={"runner_notice": "x"})
    assert notice.data.frames[0].frame_info.time == 0 and not notice.data.frames[0].HasField("data")
    # A source whose time stamps start below zero: its frames are written at 0, never refused.
    (early,) = task._make_annotations(datetime.timedelta(seconds=-1.5), frame_data=resources_pb2.Data())
    assert early.data.frames[0].frame_info.time == 0


def test_batch_frame_time(task):
    def ann(*times):
        a = resources_pb2.Annotation()
        for t in times:
            a.data.frames.add().frame_info.time = t
        return a
    f = aat._get_annotations_batch_max_frame_time
    assert f([ann(), ann()]) is None
    assert f([ann(40), ann(1000, 0)]) == datetime.timedelta(seconds=1)
    assert f([ann(0)]) == datetime.timedelta(0)


# ---- whole tasks over local files ----------------------------------------------------------------


def test_local_video_completes(api, videos, local_files, caplog):
    model = Model()
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        task = run_task(api, videos["small"], model=model)
    assert api.notices() == ["task-active", "task-completed"]
    predictions = [a for a in api.annotations() if "runner_notice" not in a.data.metadata]
    assert len(predictions) == len(model.items) == 30
    times = [a.data.frames[0].frame_info.time for a in predictions]
    assert times == sorted(times) and times[-1] == 1160
    item = model.items[0]
    assert not item.id and len(item.post_model_outputs_request.inputs) == 1
    assert item.post_model_outputs_request.inputs[0].data.image.base64[:2] == b"\xff\xd8"  # a JPEG image
    assert predictions[0].data.frames[0].data.concepts[0].value == 1.0  # the task concept's value
    line = next(r.getMessage() for r in caplog.records if "Starting subprocess: ffmpeg" in r.getMessage())
    assert line.endswith(f"Starting subprocess: ffmpeg -loglevel warning -protocol_whitelist file -i "
                         f"{videos['small']} -write_index 0 -map 0:0 -copyts -codec mjpeg -f nut pipe:1")
    assert task.ffmpeg.poll() == 0 and task.executor.is_shutdown()
    assert api.calls_of(method="PostRunnerReplicaTaskMetrics")
    task.stop(wait=True)  # a finished task: nothing to signal, the blocks accept a second stop


def test_region_whose_box_is_no_box_is_dropped_and_the_task_goes_on(api, videos, local_files, caplog):
    # A concept inside a polygon; every frame has one region inside it, and some frames one more whose box
    # has a coordinate that is not a finite number (it used to fail the whole task on frame 10).
    nan, inf = float("nan"), float("inf")
    bad = {10: dict(right_col=nan), 12: dict(left_col=nan), 14: dict(right_col=inf), 16: dict(top_row=-inf)}

    def outputs(n):
        good = dict(left_col=0.1, top_row=0.1, right_col=0.2, bottom_row=0.2)
        boxes = [good] + ([dict(good, **bad[n])] if n in bad else [])
        return output(("concept-1", 0.9), regions=boxes)

    concept = items.task_concept("concept-1", data_types=resources_pb2.BOUNDING_BOX,
                                 polygon=[(0.0, 0.0), (0.5, 0.0), (0.5, 0.5), (0.0, 0.5)])
    req = items.auto_annotation_request("t1", videos["small"], concepts=[concept])
    task = AutoAnnotationTask("task-t1-1", req, runner=Model(outputs=outputs), base_url=api.base_url)
    with caplog.at_level(logging.WARNING, logger="morvane"):
        task.start()
        task.thread.join(30)
    assert task.is_done() and api.notices() == ["task-active", "task-completed"]
    predictions = [a for a in api.annotations() if "runner_notice" not in a.data.metadata]
    assert len(predictions) == 30
    boxes = [r.region_info.bounding_box for a in predictions for r in a.data.frames[0].data.regions]
    assert len(boxes) == 30 and all(b.right_col == pytest.approx(0.2) for b in boxes)
    warnings = [r.getMessage() for r in caplog.records if "not a finite number" in r.getMessage()]
    assert warnings == ["[t1] Dropped a predicted region whose bounding box has a coordinate that is not a finite "
                        "number: it lies outside every polygon. Further such regions are dropped without a warning."]


@pytest.mark.parametrize("model, notices, details, uploaded", [
    (Model(fail_at=3), ["task-active", "task-failed"], "model failed on frame 3", 2),
    (Model(outputs=lambda n: output(code=status_code_pb2.FAILURE)),
     ["task-active", "predict-failure", "task-failed"], "All predictions failed.", 0),
    (Model(outputs=lambda n: output(("other-concept", 0.9))), ["task-active", "empty-frames", "task-completed"],
     None, 0),
])
def test_tasks_that_fail_or_find_nothing(api, videos, local_files, model, notices, details, uploaded):
    run_task(api, videos["small"], model=model)
    assert api.notices() == notices
    ended = api.annotations()[-1]
    assert (ended.data.metadata["details"] if "details" in ended.data.metadata else None) == details
    assert len([a for a in api.annotations() if "runner_notice" not in a.data.metadata]) == uploaded


@pytest.mark.parametrize("failing, ending, details", [
    ((), "task-failed", "All predicted annotations failed."),
    ((1,), "task-completed", None),  # one annotation of each batch fails: the rest were stored
])
def test_uploads_that_fail(api, videos, local_files, failing, ending, details):
    api.set_unary_handler("PostAnnotations", items.fail_annotations(*failing))
    task = run_task(api, videos["small"])
    assert api.notices()[-1] == ending
    if details:
        assert api.annotations()[-1].data.metadata["details"] == details
    assert task._at_least_one_prediction_uploaded.is_set() == (details is None)


@pytest.mark.parametrize("video, message", [
    ("missing", "ffprobe failed with non-zero exit code: 1"),
    ("not_video", "ffprobe failed with non-zero exit code: 1"),
    # Refused before "task-active": ffmpeg would map the audio stream and fail only then.
    ("audio_only", "ffprobe found no video stream with a width and a height in the input."),
])
def test_bad_input_fails_the_start(api, videos, local_files, video, message):
    before = threading.active_count()
    task = AutoAnnotationTask("task-t1-1", request(videos[video]), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError) as e:
        task.start()
    assert str(e.value) == message
    assert task.ffmpeg is None and task.thread is None and not task.is_done()
    time.sleep(0.05)
    assert threading.active_count() == before  # the pool's thread ended too
    assert api.annotations() == []


def test_stream_that_ends_in_the_middle(api, videos, local_files, tmp_path, monkeypatch):
    # An ffmpeg that dies after a few kilobytes of its stream.
    write_wrapper(tmp_path, "ffmpeg", f'"{REAL_FFMPEG}" "$@" | head -c 6000\nexit 3')
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    task = run_task(api, videos["small"])
    assert api.notices() == ["task-active", "task-failed"]
    assert api.annotations()[-1].data.metadata["details"] == "ffmpeg failed with non-zero exit code: 3"
    assert 0 < len(task.runner.items) < 30
    assert len([a for a in api.annotations() if "runner_notice" not in a.data.metadata]) == len(task.runner.items)


@pytest.mark.parametrize("wait", [True, False])
def test_stop_while_running(api, videos, local_files, wait):
    started = threading.Event()
    model = Model(delay=lambda n: 0.05, on_predict=lambda n: started.set())
    task = AutoAnnotationTask("task-t1-1", request(videos["small"]), runner=model, base_url=api.base_url)
    task.start()
    assert os.readlink(f"/proc/{task.ffmpeg.pid}/fd/0") == "/dev/null"
    assert started.wait(10)
    stopper = threading.Thread(target=task.stop, kwargs={"wait": wait})
    stopper.start()
    stopper.join(15)
    assert not stopper.is_alive()
    task.thread.join(15)
    assert task.is_done() and task.ffmpeg.poll() is not None
    assert "task-completed" not in api.notices() and "task-failed" not in api.notices()
    assert len(model.items) < 30
    task.stop(wait=True)


# ---- live streams ----------------------------------------------------------------------------------


class HalfDropping(AutoAnnotationTask):
    """A task whose live-stream drop chance is fixed at one half."""

    def _setup_based_on_video_metadata(self, video_metadata):
        super()._setup_based_on_video_metadata(video_metadata)

        class Half:
            def get(self):
                return 0.5

            def adjust(self):
                return None

        self.frame_drop_chance_controller = Half()


def test_live_stream_drops_frames(api, videos, local_files, tmp_path, monkeypatch, caplog):
    live_ffprobe(tmp_path)
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    with caplog.at_level(logging.INFO, logger="morvane"):
        task = run_task(api, videos["small"], cls=HalfDropping)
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
        assert predicted.wait(30)
        task.stop(wait=True)
    assert task.is_done() and task._is_livestream and task.frame_drop_chance_controller is not None
    assert "format_name: hls" in caplog.text
    assert "Livestream video detected" in caplog.text and "Fixed-size video detected" not in caplog.text
    assert api.notices()[0] == "task-active"


def test_credential_echoed_into_probed_values_is_masked(api, videos, local_files, tmp_path, monkeypatch, caplog):
    # An ffprobe that echoes its arguments, the credential header among them, into the format name and
    # the duration it reports.
    secret = "pat-s3cr3t-0123"
    write_wrapper(tmp_path, "ffprobe", f"""
out=$("{REAL_FFPROBE}" "$@") || exit $?
args="$*"
printf '%s' "$out" | sed -e 's|"format_name": *"[^"]*"|"format_name": "'"$args"'"|' \
                         -e 's|"duration": *"[^"]*"|"duration": "'"$args"'"|'
""")
    # A local file takes no HTTP options: the ffmpeg wrapper leaves them out.
    write_wrapper(tmp_path, "ffmpeg", f"""
skip=0; n=$#
while [ $n -gt 0 ]; do
  a=$1; shift; n=$((n - 1))
  if [ $skip = 1 ]; then skip=0; elif [ "$a" = -headers ] || [ "$a" = -tls_verify ]; then skip=1; else set -- "$@" "$a"; fi
done
exec "{REAL_FFMPEG}" "$@"
""")
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        run_task(api, videos["small"], crossorigin="use-credentials", authorization_value=secret)
    assert secret not in caplog.text
    echoed = "-headers Authorization: Key ***REDACTED*** -tls_verify 1 -protocol_whitelist file -i "
    line = next(r.getMessage() for r in caplog.records if "Video metadata:" in r.getMessage())
    assert f"[format_name: {echoed}" in line
    assert any(r.getMessage().startswith(f"[t1] Invalid duration value: {echoed}") for r in caplog.records)
    assert api.notices() == ["task-active", "task-completed"]


@pytest.mark.parametrize("scenario, skip, stop", [("skip", "1", "300"), ("stop", "3", "3")])
def test_live_stream_skips_and_stops_on_excessive_delay(tmp_path, videos, scenario, skip, stop):
    env = dict(os.environ, MORVANE_FFMPEG_PROTOCOL_WHITELIST="file", MORVANE_TASK_FRAME_DELAY_SKIP_SECONDS=skip,
               MORVANE_TASK_FRAME_DELAY_STOP_SECONDS=stop, PYTHONPATH=HERE)
    live_ffprobe(tmp_path)
    env["PATH"] = f"{tmp_path}:{env['PATH']}"
    proc = subprocess.run([sys.executable, os.path.join(HERE, "aat_scenarios.py"), scenario, videos["small"]],
                          env=env, capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    assert result["done"] and result["predicted"] < 30
    if scenario == "skip":
        # A model slow on its first frames: later frames are skipped, one notice per stretch, and the
        # task catches up and completes.
        assert result["notices"][0] == "task-active" and "skipping-frames" in result["notices"]
        assert result["notices"][-1] == "task-completed"
    else:
        # A model always slower than the stream: the task stops itself, without a completion notice.
        assert "due to excessive delay of 0:00:03." in proc.stderr
        assert "not uploading a batch" not in proc.stderr
        assert "task-completed" not in result["notices"] and "task-failed" not in result["notices"]


def test_watchdog_stops_a_task_whose_uploads_hang(videos):
    env = dict(os.environ, MORVANE_FFMPEG_PROTOCOL_WHITELIST="file", MORVANE_TASK_FRAME_DELAY_STOP_SECONDS="1",
               PYTHONPATH=HERE)
    proc = subprocess.run([sys.executable, os.path.join(HERE, "aat_scenarios.py"), "watchdog", videos["small"]],
                          env=env, capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr[-3000:]
    result = json.loads(proc.stdout.splitlines()[-1])
    assert "stopping auto-annotation task due to not uploading a batch for 0:00:01" in proc.stderr
    assert result["done"] and "task-completed" not in result["notices"]


def test_stops_repeated_in_fresh_processes(videos):
    """Stops that race the task at every point of its life, in fresh processes."""
    env = dict(os.environ, MORVANE_FFMPEG_PROTOCOL_WHITELIST="file", PYTHONPATH=HERE)
    procs = [subprocess.Popen([sys.executable, os.path.join(HERE, "aat_scenarios.py"), "stops", videos["small"]],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for _ in range(3)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err[-3000:]
        assert json.loads(out.splitlines()[-1]) == {"rounds": 8, "all_done": True, "children_left": 0}


def test_window_closing_at_the_end_of_a_task_in_fresh_processes(videos):
    env = dict(os.environ, MORVANE_FFMPEG_PROTOCOL_WHITELIST="file", PYTHONPATH=HERE,
               MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS="0.02")
    procs = [subprocess.Popen([sys.executable, os.path.join(HERE, "aat_scenarios.py"), "window_closes",
                               videos["small"]], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for _ in range(3)]
    for p in procs:
        out, err = p.communicate(timeout=120)
        assert p.returncode == 0, err[-3000:]
        assert json.loads(out.splitlines()[-1]) == {"rounds": 8, "all_done": True, "children_left": 0}


def test_runner_hands_an_item_to_a_task(videos):
    env = dict(os.environ, MORVANE_FFMPEG_PROTOCOL_WHITELIST="file", PYTHONPATH=HERE)
    proc = subprocess.run([sys.executable, os.path.join(HERE, "aat_scenarios.py"), "runner", videos["small"]],
                          env=env, capture_output=True, text=True, timeout=90)
    assert proc.returncode == 0, proc.stderr[-3000:]
    assert json.loads(proc.stdout.splitlines()[-1]) == {
        "ack": "Auto-annotation task started.", "notices": ["task-active", "task-completed"], "predictions": 30,
        "task_done": True}


# ---- HTTPS: the credential goes only to a verified peer -------------------------------------------


def _private_authority(directory):
    """A certificate authority of the test's own and a server certificate for 127.0.0.1 that it signed."""
    ca, ca_key = directory / "ca.pem", directory / "ca-key.pem"
    cert, key, request_file = directory / "cert.pem", directory / "key.pem", directory / "cert.csr"
    extensions = directory / "server.ext"
    extensions.write_text("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    for args in (
        ["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=Test private CA", "-addext",
         "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-keyout",
         str(ca_key), "-out", str(ca)],
        ["req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out",
         str(request_file)],
        ["x509", "-req", "-in", str(request_file), "-CA", str(ca), "-CAkey", str(ca_key), "-CAcreateserial", "-days",
         "1", "-extfile", str(extensions), "-out", str(cert)],
    ):
        subprocess.run(["openssl", *args], check=True, capture_output=True)
    return ca, cert, key


@pytest.fixture
def https_video(tmp_path, videos):
    """An HTTPS server on 127.0.0.1 serving the small video, with a certificate from a private authority
    made here; it records the Authorization header of every request."""
    import http.server
    import ssl

    ca, cert, key = _private_authority(tmp_path)
    with open(videos["small"], "rb") as f:
        body = f.read()
    seen = []

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append(self.headers.get("Authorization"))
            self.send_response(200)
            self.send_header("Content-Type", "video/x-matroska")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield {"url": f"https://127.0.0.1:{server.server_address[1]}/small.mkv", "ca": str(ca), "seen": seen}
    finally:
        server.shutdown()
        server.server_close()


def test_https_credential_reaches_only_a_verified_server(api, https_video, tmp_path, monkeypatch, caplog):
    secret = "secret-pat-123"
    kwargs = dict(crossorigin="use-credentials", authorization_value=secret)
    # Nobody vouches for the server's certificate: no request reaches it, the start fails clearly.
    task = AutoAnnotationTask("task-t1-1", request(https_video["url"], **kwargs), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError, match="ffprobe failed with non-zero exit code"):
        task.start()
    assert https_video["seen"] == [] and task.ffmpeg is None

    # Only ffprobe trusts the certificate: ffmpeg checks the peer as well, sends nothing, and the
    # task fails with ffmpeg's exit status.
    bin_dir = tmp_path / "bin"
    write_wrapper(bin_dir, "ffprobe", f'exec "{REAL_FFPROBE}" -ca_file "{https_video["ca"]}" "$@"')
    monkeypatch.setenv("PATH", f"{bin_dir}:{os.environ['PATH']}")
    task = AutoAnnotationTask("task-t1-1", request(https_video["url"], **kwargs), runner=Model(), base_url=api.base_url)
    task.start()
    probed = len(https_video["seen"])
    assert probed >= 1
    task.thread.join(30)
    assert task.is_done() and len(https_video["seen"]) == probed
    assert api.notices() == ["task-active", "task-failed"]
    assert api.annotations()[-1].data.metadata["details"].startswith("ffmpeg failed with non-zero exit code: ")
    earlier = len(api.notices())

    # The operator's programs trust the test's authority (wrappers first on PATH add -ca_file).
    write_wrapper(bin_dir, "ffmpeg", f'exec "{REAL_FFMPEG}" -ca_file "{https_video["ca"]}" "$@"')
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        run_task(api, https_video["url"], **kwargs)
    assert api.notices()[earlier:] == ["task-active", "task-completed"]
    assert len(https_video["seen"]) >= probed + 2 and set(https_video["seen"]) == {f"Key {secret}"}
    assert secret not in caplog.text
    line = next(r.getMessage() for r in caplog.records if "Starting subprocess: ffmpeg" in r.getMessage())
    assert ("ffmpeg -loglevel warning -headers 'Authorization: Key ***REDACTED***' -tls_verify 1 "
            "-protocol_whitelist https,tcp,tls,crypto -i " + https_video["url"]) in line


# The task's side of a private authority's test: one credentialed task against the URL, run in a
# process of its own, whose environment or view of the files differs.
_CREDENTIALED_TASK = """
import json, sys
from aat_support import Model, request
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
url, base_url = sys.argv[1:3]
task = AutoAnnotationTask("task-t1-1", request(url, crossorigin="use-credentials", authorization_value="pat-42"),
                          runner=Model(), base_url=base_url)
try:
    task.start()
except RuntimeError as e:
    print(json.dumps({"refused": str(e)}))
    sys.exit(0)
task.thread.join(30)
print(json.dumps({"done": task.is_done()}))
"""

# Where this machine's FFmpeg, built with GnuTLS, finds the system's trust store.
_SYSTEM_BUNDLE = "/etc/ssl/certs/ca-certificates.crt"


def test_private_authority_through_the_system_trust_store(api, https_video, tmp_path):
    conf = subprocess.run([REAL_FFMPEG, "-hide_banner", "-buildconf"], capture_output=True, text=True).stdout
    if "--enable-gnutls" not in conf:
        pytest.skip("ffmpeg is not built with GnuTLS")

    def run(prefix=(), **env):
        proc = subprocess.run([*prefix, sys.executable, "-c", _CREDENTIALED_TASK, https_video["url"], api.base_url],
                              env=dict(os.environ, PYTHONPATH=HERE, **env), capture_output=True, text=True,
                              timeout=60)
        assert proc.returncode == 0, proc.stderr[-3000:]
        return json.loads(proc.stdout.splitlines()[-1])

    # GnuTLS reads neither of OpenSSL's variables: pointed at the authority, the peer is still refused.
    certs = tmp_path / "certs"
    certs.mkdir()
    shutil.copy(https_video["ca"], certs / "ca.pem")
    subprocess.run(["openssl", "rehash", str(certs)], check=True, capture_output=True)
    assert run(SSL_CERT_FILE=https_video["ca"], SSL_CERT_DIR=str(certs)) == {
        "refused": "ffprobe failed with non-zero exit code: 1"}
    assert https_video["seen"] == [] and api.notices() == []

    # The system's trust store: the authority in the bundle, seen only by this process (a private mount
    # namespace; the machine's store is not changed).
    if not os.path.exists(_SYSTEM_BUNDLE) or subprocess.run(["unshare", "-Urm", "true"],
                                                           capture_output=True).returncode != 0:
        pytest.skip("no private mount namespace here")
    bundle = tmp_path / "bundle.pem"
    bundle.write_bytes(open(_SYSTEM_BUNDLE, "rb").read() + open(https_video["ca"], "rb").read())
    mounted = ["unshare", "-Urm", "sh", "-c", 'mount --bind "$0" "$1" && shift && exec "$@"', str(bundle),
               _SYSTEM_BUNDLE]
    assert run(mounted) == {"done": True}
    assert api.notices() == ["task-active", "task-completed"]
    assert len(https_video["seen"]) >= 2 and set(https_video["seen"]) == {"Key pat-42"}


# ---- notices and the upload pool's callbacks -------------------------------------------------------


def test_repeated_notices_and_dropped_batches(task, caplog):
    from morvane_protocol.utils.batcher import Batcher

    batcher = Batcher(batch_size=128, max_interval=datetime.timedelta(seconds=60))
    batcher.get()  # starts the age: nothing is released before a minute
    second = datetime.timedelta(seconds=1)
    task._send_notice(second, "skipping-frames", batcher)
    task._send_notice(2 * second, "skipping-frames", batcher)  # a repeat of the last pending item
    task._send_notice(3 * second, "empty-frames", batcher)
    task._send_notice(4 * second, "skipping-frames", batcher)
    pending = batcher.get(force=True)
    assert [(a.data.metadata["runner_notice"], a.data.frames[0].frame_info.time) for a in pending] == [
        ("skipping-frames", 1000), ("empty-frames", 3000), ("skipping-frames", 4000)]

    batch = task._make_annotations(datetime.timedelta(milliseconds=40), frame_data=resources_pb2.Data()) * 3
    with caplog.at_level(logging.DEBUG, logger="morvane"):
        task._on_upload_queue_full_block(None, (batch,), {})
        task._on_upload_queue_full_drop(None, (batch,), {})
        task.executor.shutdown(wait=True)
        task._on_upload_queue_full_drop(None, (batch,), {})
        task._stop.set()
        task._on_upload_queue_full_drop(None, (batch,), {})
    lines = [r.getMessage() for r in caplog.records if "batch of 3" in r.getMessage()]
    assert lines == ["[t1 0:00:00.040000] waiting to upload batch of 3 annotations due to full queue...",
                     "[t1 0:00:00.040000] dropping batch of 3 annotations due to overload",
                     "[t1 0:00:00.040000] dropping batch of 3 annotations due to shutdown",
                     "[t1 0:00:00.040000] dropping batch of 3 annotations due to stop signal"]
    assert task.metrics_collector.pop().annotations_dropped == 9


def _abort_unavailable(request, call):
    import grpc

    call.abort(grpc.StatusCode.UNAVAILABLE, "down")


@pytest.mark.parametrize("handler, notices_only, uploaded, failed, batches, prediction_uploaded", [
    # (uploaded, failed) annotations; batches (uploaded, failed).
    (None, False, 10, 0, (1, 0), True),
    (None, True, 10, 0, (1, 0), False),  # notices alone are no prediction
    (items.fail_annotations(1, 4, 7), False, 7, 3, (0, 1), True),  # the stored part still counts
    (items.fail_annotations(*range(1, 10)), False, 1, 9, (0, 1), False),  # only the notice was stored
    (items.fail_annotations(), False, 0, 10, (0, 1), False),
    (_abort_unavailable, False, 0, 10, (0, 1), False),
])
def test_upload_outcomes(api, task, handler, notices_only, uploaded, failed, batches, prediction_uploaded):
    from morvane_protocol.utils.batcher import Batcher

    if handler is not None:
        api.set_unary_handler("PostAnnotations", handler)
    second = datetime.timedelta(seconds=1)
    batch = task._make_annotations(second, metadata={"runner_notice": "skipping-frames"})
    for i in range(9):
        if notices_only:
            batch += task._make_annotations(second, metadata={"runner_notice": f"n{i}"})
        else:
            batch += task._make_annotations(second, resources_pb2.Data(concepts=[resources_pb2.Concept(id="c")]))
    batcher = Batcher(batch_size=128, max_interval=datetime.timedelta(seconds=60))
    batcher.add(batch)
    task._async_upload_annotations(batcher, force=True)
    task.executor.wait_until_idle()
    m = task.metrics_collector.pop()
    assert (m.annotations_uploaded, m.annotations_failed) == (uploaded, failed)
    assert (m.batches_uploaded, m.batches_failed) == batches
    assert task._at_least_one_prediction_uploaded.is_set() == prediction_uploaded


# ---- time-of-day windows ---------------------------------------------------------------------------


def _window(start_in, end_in):
    """A time-of-day range from `start_in` to `end_in` seconds from now (UTC)."""
    now = datetime.datetime.now(datetime.timezone.utc)

    def tod(seconds):
        t = now + datetime.timedelta(seconds=seconds)
        return items.time_of_day(t.hour, t.minute, t.second, t.microsecond * 1000)

    return resources_pb2.TimeOfDayRange(start=tod(start_in), end=tod(end_in), is_start_inclusive=True,
                                        is_end_inclusive=True)


def _windowed_request(video, window):
    return items.auto_annotation_request("t1", video, concepts=[items.task_concept("concept-1",
                                                                                  time_of_day_range=window)])


@pytest.mark.parametrize("opens_in, notices", [
    (7200, []),  # later than the longest wait: the task ends without a word
    (1.0, ["task-inactive", "task-active", "task-completed"]),  # the task waits, then runs
])
def test_task_waits_for_its_time_of_day(api, videos, local_files, monkeypatch, opens_in, notices):
    monkeypatch.setattr(aat, "TIME_OF_DAY_INACTIVE_WAIT_INTERVAL", datetime.timedelta(seconds=0.3))
    task = AutoAnnotationTask("task-t1-1", _windowed_request(videos["small"], _window(opens_in, opens_in + 3600)),
                              runner=Model(), base_url=api.base_url)
    task.start()
    task.thread.join(30)
    assert task.is_done() and task.ffmpeg.poll() is not None and task.executor.is_shutdown()
    got = api.notices()
    assert [n for i, n in enumerate(got) if i == 0 or n != got[i - 1]] == notices  # repeats folded
    if notices:
        details = api.annotations()[0].data.metadata["details"]
        assert details.startswith("Task is inactive due to time_of_day_range. The task is scheduled to start at "
                                  "the next active time of day: ") and details.endswith(" UTC.")


def test_task_stops_when_its_window_closes(api, videos, local_files, monkeypatch):
    monkeypatch.setattr(aat, "TIME_OF_DAY_REFRESH_INTERVAL", datetime.timedelta(seconds=0.1))
    model = Model(delay=lambda n: 0.1)  # 3 s for the whole video
    task = AutoAnnotationTask("task-t1-1", _windowed_request(videos["small"], _window(-3600, 1.0)),
                              runner=model, base_url=api.base_url)
    task.start()
    task.thread.join(30)
    # The refresher sent the notice and stopped the task; the task thread did not clean up itself.
    assert task.is_done() and task.ffmpeg.poll() is not None
    # Frames still in the pipe are read and come out empty of the window's concept.
    notices = api.notices()
    assert notices[:2] == ["task-active", "task-inactive"] and set(notices[2:]) <= {"empty-frames"}
    api.wait_for(lambda: task.executor.is_shutdown() and not task.concept_filter_refresher._refresh_thread.is_alive())


def test_stop_ends_a_pending_activation_wait(api, videos, local_files):
    task = AutoAnnotationTask("task-t1-1", _windowed_request(videos["small"], _window(300, 3600)),
                              runner=Model(), base_url=api.base_url)
    task.start()
    api.wait_for(lambda: "task-inactive" in api.notices())  # the task waits for its window
    began = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - began < 10
    assert task.is_done() and not task.thread.is_alive() and api.notices() == ["task-inactive"]

"""Auto-annotation task item ids, times of day, settings read at load, and the requests that a task refuses
when it is made."""

from __future__ import annotations

import datetime
import threading

import pytest

from aat_support import Model, request
from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
from support import wait_until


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
    assert aat.STOP_TIMEOUT == td(seconds=20)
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
        "MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS": "0.0100025",
        "MORVANE_TASK_TIME_OF_DAY_INACTIVE_WAIT_INTERVAL_SECONDS": "0.0100015",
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
    assert proc.stdout.strip() == repr([10, 12.5, 10002, 10002, 5.0, [], "", ["-loglevel", "error", "-nostdin"]])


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
    wait_until(lambda: threading.active_count() == before)  # no pool thread left behind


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

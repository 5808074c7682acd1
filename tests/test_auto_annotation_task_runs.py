"""Whole auto-annotation tasks over small local videos made with ffmpeg, uploaded to the loopback API: tasks
that complete, fail or are stopped, tasks in fresh processes, and time-of-day windows."""

from __future__ import annotations

import datetime
import logging
import os
import re
import threading
import time

import pytest

from aat_support import Model, output, request, run_scenario, run_task, scenario_env, write_wrapper, REAL_FFMPEG
from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

import morvane_protocol.auto_annotation_task as aat
from morvane_protocol.auto_annotation_task import AutoAnnotationTask
from support import wait_until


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
    assert line.endswith(f"Starting subprocess: ffmpeg -loglevel warning -protocol_whitelist file -correct_ts_overflow 0 -i "
                         f"{videos['small']} -write_index 0 -map 0:0 -copyts -codec mjpeg -f nut "
                         "-enc_time_base -1 -progress pipe:3 pipe:1")
    assert task.ffmpeg.poll() == 0
    # The ended task let go of its upload pool and its client (and the client's channel).
    assert task.executor is None and task.client is None and task.metrics_uploader is None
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


def _status_output(**status):
    return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
        status=status_pb2.Status(**status)))


# (the model's output for every frame, why the frame failed as the error line tells it)
FAILED_FRAMES = [
    (service_pb2.RunnerItemOutput(), "the output has no multi_output_response"),
    (_status_output(), "the output's multi_output_response.status is unset (code ZERO)"),
    (_status_output(description="ok"), "the output's multi_output_response.status is description: \"ok\""),
    (_status_output(code=status_code_pb2.FAILURE, description="out of memory"),
     "the output's multi_output_response.status is code: FAILURE description: \"out of memory\""),
]


@pytest.mark.parametrize("frame_output, reason", FAILED_FRAMES, ids=["no-response", "unset", "no-code", "failure"])
def test_a_failed_frame_is_told_with_its_status_and_what_an_output_must_carry(api, videos, local_files, caplog,
                                                                              frame_output, reason):
    with caplog.at_level(logging.ERROR, logger="morvane"):
        run_task(api, videos["small"], model=Model(outputs=lambda n: frame_output))
    lines = [r.getMessage() for r in caplog.records if "failed to predict frame" in r.getMessage()]
    assert len(lines) == 30, lines  # one per frame, each with its frame time
    assert {re.sub(r"^\[t1 [0-9:.]+\] ", "", line) for line in lines} == {
        f"failed to predict frame: {reason}; a frame's output must carry a multi_output_response whose status has "
        "the code SUCCESS"}, lines[0]
    # The repeated failures make one notice while no other item follows it in the batch.
    assert api.notices() == ["task-active", "predict-failure", "task-failed"]
    assert api.annotations()[-1].data.metadata["details"] == "All predictions failed."


def _data_output(fill):
    data = resources_pb2.Data()
    fill(data)
    return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
        status=status_pb2.Status(code=status_code_pb2.SUCCESS), outputs=[resources_pb2.Output(data=data)]))


def _unboxed_region(data):
    region = data.regions.add()
    region.region_info.polygon.points.add(col=0.1, row=0.1)
    region.data.concepts.add(id="concept-1", value=0.9)


def _box_without_concepts(data):
    data.regions.add().region_info.bounding_box.CopyFrom(resources_pb2.BoundingBox(bottom_row=0.5, right_col=0.5))


@pytest.mark.parametrize("fill, holds", [
    (lambda d: setattr(d.text, "raw", "a cat on a mat"), "text"),
    (lambda d: setattr(d.image, "base64", b"\xff\xd8 an image"), "image"),
    (_unboxed_region, "regions"),
    (_box_without_concepts, "regions"),
    # Nothing predicted on a frame, or concepts that the task does not ask for: nothing to warn of.
    (lambda d: None, None),
    (lambda d: d.concepts.add(id="other-concept", value=0.9), None),
], ids=["text", "image", "region-without-box", "box-without-concepts", "empty", "other-concept"])
def test_a_model_whose_outputs_can_make_no_annotation_is_told_once(api, videos, local_files, caplog, fill, holds):
    with caplog.at_level(logging.WARNING, logger="morvane"):
        run_task(api, videos["small"], model=Model(outputs=lambda n: _data_output(fill)))
    assert api.notices() == ["task-active", "empty-frames", "task-completed"]
    warnings = [r.getMessage() for r in caplog.records if "nothing that can become an annotation" in r.getMessage()]
    if holds is None:
        assert warnings == []
        return
    (warning,) = warnings  # once for the 30 frames
    assert re.fullmatch(
        r"\[t1 [0-9:.]+\] the model's output holds " + holds + " and nothing that can become an annotation: "
        r"annotations are made from the concepts of an output's data \(tags\) and from its regions that have a "
        r"bounding box and concepts \(boxes\); further outputs like it are not reported", warning), warning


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
    ("missing", "ffprobe failed with non-zero exit code: 1 ({path}: No such file or directory)"),
    ("not_video", "ffprobe failed with non-zero exit code: 1 ([matroska,webm] EBML header parsing failed; "
                  "{path}: Invalid data found when processing input)"),
    # Refused before "task-active": ffmpeg would map the audio stream and fail only then.
    ("audio_only", "ffprobe found no video stream with a width and a height in the input."),
])
def test_bad_input_fails_the_start(api, videos, local_files, video, message):
    before = threading.active_count()
    task = AutoAnnotationTask("task-t1-1", request(videos[video]), runner=Model(), base_url=api.base_url)
    with pytest.raises(RuntimeError) as e:
        task.start()
    assert str(e.value) == message.format(path=videos[video])
    assert task.ffmpeg is None and task.thread is None and not task.is_done()
    wait_until(lambda: threading.active_count() == before)  # the pool's thread ends too
    assert api.annotations() == []


def test_stream_that_ends_in_the_middle(api, videos, local_files, tmp_path, monkeypatch):
    # An ffmpeg that dies after a few kilobytes of its stream.
    write_wrapper(tmp_path, "ffmpeg", f'"{REAL_FFMPEG}" "$@" | head -c 6000\nexit 3')
    monkeypatch.setenv("PATH", f"{tmp_path}:{os.environ['PATH']}")
    task = run_task(api, videos["small"])
    assert api.notices() == ["task-active", "task-failed"]
    # ffmpeg's last word follows: it could not write to the pipe that was closed under it.
    assert api.annotations()[-1].data.metadata["details"].startswith("ffmpeg failed with non-zero exit code: 3 (")
    assert "Broken pipe" in api.annotations()[-1].data.metadata["details"]
    assert 0 < len(task.runner.items) < 30
    assert len([a for a in api.annotations() if "runner_notice" not in a.data.metadata]) == len(task.runner.items)


@pytest.mark.parametrize("wait", [True, False])
def test_stop_while_running(api, videos, local_files, wait):
    started = threading.Event()
    model = Model(delay=lambda n: 0.05, on_predict=lambda n: started.set())
    task = AutoAnnotationTask("task-t1-1", request(videos["long"]), runner=model, base_url=api.base_url)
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
    assert len(model.items) < 150
    task.stop(wait=True)


def test_a_stop_that_shuts_the_upload_pool_under_a_frame_is_no_failure(api, videos, local_files, caplog,
                                                                        monkeypatch):
    """The stop (here from the model itself, on the task thread, so that it falls between the frame's prediction
    and the hand-over of its annotations) shuts the upload pool down: the pool's refusal of that batch ends the
    run like the stop's end of the stream does, with no failure logged, no notice and no error out of the
    thread."""
    escaped = []
    monkeypatch.setattr(threading, "excepthook", lambda args: escaped.append(args.exc_value))
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 1)  # every frame's annotations go up at once
    caplog.set_level(logging.DEBUG)
    tasks = []
    model = Model(on_predict=lambda n: n == 3 and tasks[0].stop(wait=False))
    task = AutoAnnotationTask("task-t1-1", request(videos["long"]), runner=model, base_url=api.base_url)
    tasks.append(task)
    task.start()
    task.thread.join(15)
    assert task.is_done() and not escaped
    assert not [r for r in caplog.records if "failed" in r.getMessage()]
    assert "task-completed" not in api.notices() and "task-failed" not in api.notices()
    task.stop(wait=True)


# ---- whole tasks in fresh processes ------------------------------------------------------------


def test_watchdog_stops_a_task_whose_uploads_hang(videos):
    env = scenario_env(MORVANE_TASK_FRAME_DELAY_STOP_SECONDS="1")
    ((result, err),) = run_scenario("watchdog", videos["small"], env, timeout=90)
    assert "stopping auto-annotation task due to not uploading a batch for 0:00:01" in err
    assert result["done"] and "task-completed" not in result["notices"]


def test_stops_repeated_in_fresh_processes(videos):
    """Stops that race the task at every point of its life, in fresh processes."""
    for result, _ in run_scenario("stops", videos["small"], scenario_env(), times=3):
        assert result == {"rounds": 8, "all_done": True, "children_left": 0}


def test_window_closing_at_the_end_of_a_task_in_fresh_processes(videos):
    env = scenario_env(MORVANE_TASK_TIME_OF_DAY_REFRESH_INTERVAL_SECONDS="0.02")
    for result, _ in run_scenario("window_closes", videos["small"], env, times=3):
        assert result == {"rounds": 8, "all_done": True, "children_left": 0}


def test_runner_hands_an_item_to_a_task(videos):
    ((result, _),) = run_scenario("runner", videos["small"], scenario_env(), timeout=90)
    assert result == {
        "ack": "Auto-annotation task started.", "notices": ["task-active", "task-completed"], "predictions": 30,
        "task_done": True}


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
    executor = task.executor  # let go of by the ended task
    task.start()
    task.thread.join(30)
    assert task.is_done() and task.ffmpeg.poll() is not None and executor.is_shutdown()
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
    executor, refresher = task.executor, task.concept_filter_refresher  # let go of by the ended task
    task.start()
    task.thread.join(30)
    # The refresher sent the notice and stopped the task; the task thread did not clean up itself.
    assert task.is_done() and task.ffmpeg.poll() is not None
    # The refresher's stop ends after the task thread: its clean-up uploads the notice, then shuts the pool.
    api.wait_for(lambda: executor.is_shutdown() and not refresher._refresh_thread.is_alive())
    # Frames still in the pipe are read and come out empty of the window's concept; the refresher publishes the
    # closed window before it sends its notice, so a frame filtered in between is empty before that notice.
    notices = api.notices()
    assert notices[0] == "task-active" and notices.count("task-inactive") == 1
    assert set(notices[1:]) <= {"empty-frames", "task-inactive"}


def test_stop_ends_a_pending_activation_wait(api, videos, local_files):
    task = AutoAnnotationTask("task-t1-1", _windowed_request(videos["small"], _window(300, 3600)),
                              runner=Model(), base_url=api.base_url)
    task.start()
    api.wait_for(lambda: "task-inactive" in api.notices())  # the task waits for its window
    began = time.monotonic()
    task.stop(wait=True)
    assert time.monotonic() - began < 30  # the window opens in five minutes
    assert task.is_done() and not task.thread.is_alive() and api.notices() == ["task-inactive"]

"""What an auto-annotation task uploads to the loopback API: annotations of regions and notices, the frame time
of a batch, repeated notices, dropped batches and the outcomes of uploads."""

from __future__ import annotations

import datetime
import logging

import pytest

from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2
from morvane_grpc.grpc.api.status import status_code_pb2

import morvane_protocol.auto_annotation_task as aat


# ---- annotations -------------------------------------------------------------------------------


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

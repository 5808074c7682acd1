"""A video task and a client that does not do what the task hopes: one without `upload_annotations`, one whose
call raises AttributeError (a stub without the method it wants, say), one whose call never returns. No batch is
lost without a word: each failure is logged with its traceback and counted in the metrics; a call that never
returns is left on its one thread, and no second call starts while it hangs. And the frames reach the model
through the task's own `_predict_frame`."""

from __future__ import annotations

import datetime
import logging
import threading

import pytest

from aat_support import Model, counting_task_class, metrics_not_uploaded, request
from platform_fakes import WrittenInputs, written_inputs
from support import wait_until

import morvane_protocol.auto_annotation_task as aat


class WithoutUpload(WrittenInputs):
    """A client that lacks `upload_annotations`."""

    _members = WrittenInputs._members - {"upload_annotations"}


class UploadRaises(WrittenInputs):
    """A client whose upload call raises AttributeError, as one whose stub lacks a method would."""

    calls = 0

    def upload_annotations(self, annotations, show_log=True):
        type(self).calls += 1
        raise AttributeError("'Stub' object has no attribute 'PostAnnotations'")


class UploadHangs(WrittenInputs):
    """A client whose upload call never returns until `release` is set (then it raises)."""

    calls = 0
    release = threading.Event()

    def upload_annotations(self, annotations, show_log=True):
        type(self).calls += 1
        type(self).release.wait()
        raise ConnectionError("the connection ended")


@pytest.mark.parametrize("client, error", [
    (WithoutUpload, AttributeError),
    (UploadRaises, AttributeError),
    (UploadHangs, TimeoutError),
], ids=["no upload_annotations", "upload raises", "upload never returns"])
def test_an_upload_that_fails_is_logged_and_counted(api, videos, local_files, monkeypatch, caplog, client, error):
    written_inputs(monkeypatch, client)
    monkeypatch.setattr(aat, "FRAME_DELAY_STOP", datetime.timedelta(seconds=1))
    monkeypatch.setattr(aat, "STOP_TIMEOUT", datetime.timedelta(seconds=1))
    monkeypatch.setattr(aat, "METRICS_UPLOAD_INTERVAL", datetime.timedelta(seconds=60))
    client.calls = 0
    client.release = threading.Event()
    threads_before = set(threading.enumerate())
    task = counting_task_class()("task-t1-1", request(videos["small"]), runner=Model(), base_url=api.base_url)
    try:
        with caplog.at_level(logging.DEBUG, logger="morvane"):
            task.start()
            task.thread.join(60)
            assert task.is_done(), "the task did not end"
            # A task stopped by its watchdog does not wait for its metrics uploader, whose last record may come
            # after the task's end.
            wait_until(lambda: any("task metrics: " in r.getMessage() for r in caplog.records), timeout=30,
                       message="no task metrics were recorded")
        lines = [r.getMessage() for r in caplog.records]
        failures = [r for r in caplog.records if r.getMessage().endswith("] failed to upload annotations")]
        assert failures and all(r.exc_info for r in failures)
        assert any(isinstance(r.exc_info[1], error) for r in failures)
        # Every annotation and notice made is counted as not uploaded, none as uploaded.
        assert metrics_not_uploaded(lines) == task.made > 0
        assert not any("annotations_uploaded=" in line and "annotations_uploaded=0," not in line for line in lines)
        assert not api.annotations()
        if client is UploadHangs:
            # One call hangs, on its one thread; no second call began.
            assert client.calls == 1
            hung = [t for t in threading.enumerate() if t.name == "auto-annotation-upload" and t not in threads_before]
            assert len(hung) == 1
            client.release.set()
            hung[0].join(10)
            assert not hung[0].is_alive()
        elif client is UploadRaises:
            assert client.calls > 1  # each batch had its own call
    finally:
        client.release.set()


def test_frames_reach_the_model_through_the_tasks_predict_frame(api, videos, local_files):
    """An override of `_predict_frame` (a model that prepares its frames there) sees every frame, on a thread of
    its own (one a stop can give up), and what it returns is what the task uses."""
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    seen = []

    class Preparing(AutoAnnotationTask):
        def _predict_frame(self, image_data):
            seen.append((bytes(image_data[:2]), threading.current_thread().name))
            return super()._predict_frame(image_data)

    model = Model()
    task = Preparing("task-t1-1", request(videos["small"]), runner=model, base_url=api.base_url)
    task.start()
    task.thread.join(60)
    assert task.is_done()
    assert len(seen) == len(model.items) == 30
    assert {start for start, _ in seen} == {b"\xff\xd8"}  # each a JPEG image, as read
    assert {name for _, name in seen} == {"auto-annotation-predict"}
    assert api.notices()[-1] == "task-completed"
    assert len([a for a in api.annotations() if "runner_notice" not in a.data.metadata]) == 30

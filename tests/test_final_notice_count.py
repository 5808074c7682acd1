"""The final notice's count of what did not reach the API says what it counts: the task's annotations (its
predictions) and, apart, its notices, so that a lost notice is not taken for a lost prediction."""

from __future__ import annotations

import datetime
import threading

import grpc
import pytest
from loopback_api import items

from aat_support import Model, losses_told, metrics_not_uploaded, output, run_task

import morvane_protocol.auto_annotation_task as aat


class _RefusesTheBatchWith:
    """A PostAnnotations handler that fails, with `code`, every call whose batch holds the notice `notice`, and
    stores the others."""

    def __init__(self, notice, code):
        self.notice, self.code, self.lock, self.failed = notice, code, threading.Lock(), []

    def __call__(self, request, call):
        if any(a.data.metadata["runner_notice"] == self.notice for a in request.annotations
               if "runner_notice" in a.data.metadata):
            with self.lock:
                self.failed.append(list(request.annotations))
            call.abort(self.code, "not this one")
        return items.store_annotations(request, call)


NOT_UPLOADED, NOT_CONFIRMED = grpc.StatusCode.INVALID_ARGUMENT, grpc.StatusCode.UNAVAILABLE


@pytest.mark.parametrize("empty_frames, notice, code, details", [
    # Frame 5 finds nothing: its notice goes in the batch of frames 6 to 8.
    ({5}, "empty-frames", NOT_UPLOADED, "3 annotations and 1 notice were not uploaded."),
    ({5}, "empty-frames", NOT_CONFIRMED,
     "3 annotations and 1 notice were not confirmed by the API (it may have stored them)."),
    # Frames 5 and 7 find nothing: two notices among frames 6 and 8.
    ({5, 7}, "empty-frames", NOT_UPLOADED, "2 annotations and 2 notices were not uploaded."),
    # The first notice goes up alone.
    (set(), "task-active", NOT_UPLOADED, "1 notice was not uploaded."),
    (set(), "task-active", NOT_CONFIRMED, "1 notice was not confirmed by the API (it may have stored it)."),
])
def test_the_final_notice_counts_annotations_and_notices_apart(api, videos, local_files, monkeypatch, caplog,
                                                               empty_frames, notice, code, details):
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_SIZE", 4)
    monkeypatch.setattr(aat, "ANNOTATIONS_UPLOAD_BATCH_INTERVAL", datetime.timedelta(seconds=60))
    handler = _RefusesTheBatchWith(notice, code)
    api.set_unary_handler("PostAnnotations", handler)
    model = Model(outputs=lambda n: output() if n in empty_frames else output(("concept-1", 0.9)))
    with caplog.at_level("DEBUG", logger="morvane"):
        run_task(api, videos["small"], model=model)
    final = api.annotations()[-1]
    assert final.data.metadata["runner_notice"] == "task-completed"
    assert final.data.metadata["details"] == details
    (lost,) = handler.failed
    assert losses_told(details) == len(lost)
    # The metrics count every annotation that did not reach the API, notices included.
    assert metrics_not_uploaded([r.getMessage() for r in caplog.records]) == len(lost)

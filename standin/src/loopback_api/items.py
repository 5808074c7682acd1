"""Builders of the messages that tests hand to runners through the loopback API."""

from __future__ import annotations

from typing import Iterable, Sequence

from morvane_grpc.grpc.api import resources_pb2, service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2
from morvane_grpc.grpc.api.utils import time_pb2

UNARY = resources_pb2.UNARY_UNARY
STREAMING = resources_pb2.UNARY_STREAMING
BIDI = resources_pb2.STREAMING_STREAMING

_METHODS = {
    "unary": UNARY,
    "streaming": STREAMING,
    "generate": STREAMING,
    "bidi": BIDI,
    "stream": BIDI,
}


def method_type(method: str | int) -> int:
    """A RunnerMethodType from "unary", "streaming" (or "generate"), "bidi" (or "stream"), or a number."""
    if isinstance(method, int):
        return method
    try:
        return _METHODS[method]
    except KeyError:
        raise ValueError(f"unknown method {method!r}; use one of {sorted(_METHODS)}") from None


def status(code: int, description: str = "", **fields) -> status_pb2.Status:
    return status_pb2.Status(code=code, description=description, **fields)


def text_input(text: str, input_id: str = "") -> resources_pb2.Input:
    return resources_pb2.Input(id=input_id, data=resources_pb2.Data(text=resources_pb2.Text(raw=text)))


def runner_item(
    item_id: str,
    method: str | int = "unary",
    *,
    texts: Sequence[str] | None = None,
    n_inputs: int | None = None,
    with_request: bool = True,
    description: str = "",
) -> service_pb2.RunnerItem:
    """A work item with a prediction request of text inputs.

    `texts` gives the inputs' texts; otherwise `n_inputs` inputs "input 0", "input 1", ... (one
    when neither is given; zero leaves an empty prediction request). `with_request=False` makes an
    item without any request.
    """
    item = service_pb2.RunnerItem(
        id=item_id,
        description=description,
        processing_info=resources_pb2.ProcessingInfo(runner_method_type=method_type(method)),
    )
    if with_request:
        if texts is None:
            texts = [f"input {i}" for i in range(1 if n_inputs is None else n_inputs)]
        request = item.post_model_outputs_request
        request.SetInParent()
        for i, text in enumerate(texts):
            request.inputs.append(text_input(text, input_id=f"{item_id}-in-{i}"))
    return item


def unary_item(item_id: str, **kwargs) -> service_pb2.RunnerItem:
    return runner_item(item_id, UNARY, **kwargs)


def streaming_item(item_id: str, **kwargs) -> service_pb2.RunnerItem:
    return runner_item(item_id, STREAMING, **kwargs)


def bidi_item(item_id: str, **kwargs) -> service_pb2.RunnerItem:
    return runner_item(item_id, BIDI, **kwargs)


def work(*items: service_pb2.RunnerItem, code: int = status_code_pb2.SUCCESS, req_id: str = "") -> service_pb2.MultiRunnerItemResponse:
    """A work message carrying `items` (normally exactly one) with status `code`."""
    return service_pb2.MultiRunnerItemResponse(status=status(code, req_id=req_id), runner_items=list(items))


def status_response(code: int, description: str = "") -> service_pb2.MultiRunnerItemResponse:
    """A message without items, e.g. RUNNER_NEEDS_RETRY, RUNNER_STREAM_END, CONN_DOES_NOT_EXIST."""
    return service_pb2.MultiRunnerItemResponse(status=status(code, description))


def stream_end() -> service_pb2.MultiRunnerItemResponse:
    """The end of the client's request stream (status RUNNER_STREAM_END)."""
    return status_response(status_code_pb2.RUNNER_STREAM_END)


def cancellation(item_id: str) -> service_pb2.MultiRunnerItemResponse:
    """The API's notice that item `item_id` was cancelled: one item whose
    processing_info.status.code is RUNNER_ITEM_CANCELLED."""
    item = service_pb2.RunnerItem(
        id=item_id,
        processing_info=resources_pb2.ProcessingInfo(status=status(status_code_pb2.RUNNER_ITEM_CANCELLED)),
    )
    return service_pb2.MultiRunnerItemResponse(status=status(status_code_pb2.SUCCESS), runner_items=[item])


def bidi_messages(item_id: str, chunks: Sequence[Sequence[str]], end: bool = True) -> list[service_pb2.MultiRunnerItemResponse]:
    """The messages of one bidirectional item: one work message per chunk of texts, all with the
    same item id, then (with `end`) the RUNNER_STREAM_END message."""
    messages = [work(bidi_item(item_id, texts=list(chunk))) for chunk in chunks]
    if end:
        messages.append(stream_end())
    return messages


def text_output(*texts: str, code: int = status_code_pb2.SUCCESS, description: str = "Success") -> service_pb2.RunnerItemOutput:
    """A RunnerItemOutput with one output per text, each with status `code`."""
    return service_pb2.RunnerItemOutput(
        multi_output_response=service_pb2.MultiOutputResponse(
            status=status(code, description),
            outputs=[
                resources_pb2.Output(status=status(code, description), data=resources_pb2.Data(text=resources_pb2.Text(raw=t)))
                for t in texts
            ],
        )
    )


def output_texts(request: service_pb2.PostRunnerItemOutputsRequest) -> list[str]:
    """The texts of every output of a posted request, in order."""
    return [
        output.data.text.raw
        for item_output in request.runner_item_outputs
        for output in item_output.multi_output_response.outputs
    ]


# ---- auto-annotation ---------------------------------------------------------------------------


def time_of_day(hours: int = 0, minutes: int = 0, seconds: int = 0, nanos: int = 0) -> time_pb2.TimeOfDay:
    return time_pb2.TimeOfDay(hours=hours, minutes=minutes, seconds=seconds, nanos=nanos)


def task_concept(
    concept_id: str,
    value: float = 1.0,
    *,
    data_types: int = resources_pb2.TAG,
    lower: float = 0.0,
    upper: float = 1.0,
    lower_inclusive: bool = True,
    upper_inclusive: bool = True,
    polygon: Iterable[tuple[float, float]] | None = None,
    time_of_day_range: resources_pb2.TimeOfDayRange | None = None,
    status_code: int = status_code_pb2.ANNOTATION_SUCCESS,
) -> resources_pb2.TaskConcept:
    """A task concept; `polygon` is a list of (col, row) vertices."""
    config = resources_pb2.TaskConceptAutoAnnotationConfig(
        annotation_data_types=data_types,
        threshold_range=resources_pb2.ThresholdRange(
            lower=lower, upper=upper, is_lower_inclusive=lower_inclusive, is_upper_inclusive=upper_inclusive
        ),
        status_code=status_code,
    )
    if polygon is not None:
        config.polygon.points.extend(resources_pb2.Point(col=c, row=r) for c, r in polygon)
    if time_of_day_range is not None:
        config.time_of_day_range.CopyFrom(time_of_day_range)
    return resources_pb2.TaskConcept(
        concept=resources_pb2.Concept(id=concept_id, value=value), auto_annotation_config=config
    )


def auto_annotation_request(
    task_id: str,
    video_url: str,
    *,
    concepts: Sequence[resources_pb2.TaskConcept] | None = None,
    user_id: str = "user-1",
    app_id: str = "app-1",
    input_id: str = "input-1",
    model_version_id: str = "model-version-1",
    sample_ms: int = 0,
    authorization_value: str = "task-pat",
    crossorigin: str = "",
    input_source_type: int = resources_pb2.TaskInputSource.INPUT,
) -> service_pb2.AutoAnnotationRequest:
    """A complete, valid auto-annotation request (adjust fields afterwards for invalid ones)."""
    if concepts is None:
        concepts = [task_concept("concept-1")]
    video = resources_pb2.Video(url=video_url, hosted=resources_pb2.HostedURL(crossorigin=crossorigin))
    return service_pb2.AutoAnnotationRequest(
        task=resources_pb2.Task(
            id=task_id,
            user_id=user_id,
            app_id=app_id,
            concepts=list(concepts),
            input_source=resources_pb2.TaskInputSource(type=input_source_type, id=input_id),
            worker=resources_pb2.TaskWorker(
                workers=[
                    resources_pb2.Worker(
                        model=resources_pb2.Model(model_version=resources_pb2.ModelVersion(id=model_version_id))
                    )
                ]
            ),
            sample_ms=sample_ms,
        ),
        post_model_outputs_request=service_pb2.PostModelOutputsRequest(
            inputs=[resources_pb2.Input(data=resources_pb2.Data(video=video))]
        ),
        authorization_value=authorization_value,
    )


def auto_annotation_item(item_id: str, request: service_pb2.AutoAnnotationRequest) -> service_pb2.RunnerItem:
    """A unary work item carrying an auto-annotation request (item ids read "task-<task id>[-...]")."""
    return service_pb2.RunnerItem(
        id=item_id,
        processing_info=resources_pb2.ProcessingInfo(runner_method_type=UNARY),
        auto_annotation_request=request,
    )


# ---- unary handlers ------------------------------------------------------------------------------


def store_annotations(request: service_pb2.PostAnnotationsRequest, call=None) -> service_pb2.MultiAnnotationResponse:
    """The built-in PostAnnotations handler: every annotation stored (status SUCCESS, each returned
    with an id). For handlers built of steps, e.g. `[sleep(2.0), items.store_annotations]` (a slow API)."""
    stored = []
    for annotation in request.annotations:
        copy = resources_pb2.Annotation()
        copy.CopyFrom(annotation)
        if not copy.id:
            copy.id = f"ann-{call.index if call is not None else 0}-{len(stored)}"
        stored.append(copy)
    return service_pb2.MultiAnnotationResponse(status=status(status_code_pb2.SUCCESS, "Ok"), annotations=stored)


def store_then_fail(code, details: str = "answer lost"):
    """A PostAnnotations handler that stores every annotation and then ends the call with the gRPC status
    `code`: the API stored the batch, but its answer is lost (the client sees the error)."""

    def handler(request: service_pb2.PostAnnotationsRequest, call) -> service_pb2.MultiAnnotationResponse:
        call.stored_unanswered = True
        call.abort(code, details)

    return handler


def fail_annotations(*indices: int):
    """A PostAnnotations handler that reports the annotations at `indices` (positions in the
    posted list) as failed (status MIXED_STATUS), or all of them (status FAILURE) when no index
    is given."""

    def handler(request: service_pb2.PostAnnotationsRequest, call) -> service_pb2.MultiAnnotationResponse:
        if not indices:
            return service_pb2.MultiAnnotationResponse(status=status(status_code_pb2.FAILURE, "Failure"))
        results = []
        for i, annotation in enumerate(request.annotations):
            result = resources_pb2.Annotation()
            result.CopyFrom(annotation)
            code = status_code_pb2.ANNOTATION_FAILED if i in indices else status_code_pb2.ANNOTATION_SUCCESS
            result.status.CopyFrom(status(code))
            results.append(result)
        return service_pb2.MultiAnnotationResponse(status=status(status_code_pb2.MIXED_STATUS, "Mixed"), annotations=results)

    return handler


def metrics_response(code: int = status_code_pb2.SUCCESS, description: str = "") -> service_pb2.BaseResponse:
    """A PostRunnerReplicaTaskMetrics response with status `code`."""
    return service_pb2.BaseResponse(status=status(code, description))

import datetime
from typing import Any

import google.protobuf.duration_pb2
import google.protobuf.timestamp_pb2
import google.protobuf.wrappers_pb2
import morvane.client.input

import morvane_protocol.utils.auto_annotation_task.logger
import morvane_protocol.utils.thread_pool_executor_limited_deque


METRICS_DESIRED_ATTRS: list[str] = ...

class TaskMetrics:
    """
    Task metrics of one reporting interval.

    Counters, upload latency and stream delay statistics (datetime.timedelta or None),
    upload queue sizes, the frame-drop chance, the first and last frame time
    (timedelta or None) and the interval's start and end (datetime or None).
    """

    def __init__(self, frames_processed: int = 0, frames_dropped: int = 0, frames_skipped: int = 0, annotations_uploaded: int = 0, annotations_failed: int = 0, annotations_dropped: int = 0, batches_uploaded: int = 0, batches_failed: int = 0, batches_dropped: int = 0, avg_upload_latency: datetime.timedelta | None = None, max_upload_latency: datetime.timedelta | None = None, last_upload_latency: datetime.timedelta | None = None, avg_stream_delay: datetime.timedelta | None = None, max_stream_delay: datetime.timedelta | None = None, last_stream_delay: datetime.timedelta | None = None, upload_queue_size: int = 0, upload_in_progress_size: int = 0, current_frame_drop_chance: float = 0.0, start_frame_time: datetime.timedelta | None = None, end_frame_time: datetime.timedelta | None = None, start_time: datetime.datetime | None = None, end_time: datetime.datetime | None = None) -> None: ...

    @property
    def frames_processed(self) -> int: ...

    @frames_processed.setter
    def frames_processed(self, value: int, /) -> None: ...

    @property
    def frames_dropped(self) -> int: ...

    @frames_dropped.setter
    def frames_dropped(self, value: int, /) -> None: ...

    @property
    def frames_skipped(self) -> int: ...

    @frames_skipped.setter
    def frames_skipped(self, value: int, /) -> None: ...

    @property
    def annotations_uploaded(self) -> int: ...

    @annotations_uploaded.setter
    def annotations_uploaded(self, value: int, /) -> None: ...

    @property
    def annotations_failed(self) -> int: ...

    @annotations_failed.setter
    def annotations_failed(self, value: int, /) -> None: ...

    @property
    def annotations_dropped(self) -> int: ...

    @annotations_dropped.setter
    def annotations_dropped(self, value: int, /) -> None: ...

    @property
    def batches_uploaded(self) -> int: ...

    @batches_uploaded.setter
    def batches_uploaded(self, value: int, /) -> None: ...

    @property
    def batches_failed(self) -> int: ...

    @batches_failed.setter
    def batches_failed(self, value: int, /) -> None: ...

    @property
    def batches_dropped(self) -> int: ...

    @batches_dropped.setter
    def batches_dropped(self, value: int, /) -> None: ...

    @property
    def avg_upload_latency(self) -> datetime.timedelta | None: ...

    @avg_upload_latency.setter
    def avg_upload_latency(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def max_upload_latency(self) -> datetime.timedelta | None: ...

    @max_upload_latency.setter
    def max_upload_latency(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def last_upload_latency(self) -> datetime.timedelta | None: ...

    @last_upload_latency.setter
    def last_upload_latency(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def avg_stream_delay(self) -> datetime.timedelta | None: ...

    @avg_stream_delay.setter
    def avg_stream_delay(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def max_stream_delay(self) -> datetime.timedelta | None: ...

    @max_stream_delay.setter
    def max_stream_delay(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def last_stream_delay(self) -> datetime.timedelta | None: ...

    @last_stream_delay.setter
    def last_stream_delay(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def upload_queue_size(self) -> int: ...

    @upload_queue_size.setter
    def upload_queue_size(self, value: int, /) -> None: ...

    @property
    def upload_in_progress_size(self) -> int: ...

    @upload_in_progress_size.setter
    def upload_in_progress_size(self, value: int, /) -> None: ...

    @property
    def current_frame_drop_chance(self) -> float: ...

    @current_frame_drop_chance.setter
    def current_frame_drop_chance(self, value: float, /) -> None: ...

    @property
    def start_frame_time(self) -> datetime.timedelta | None: ...

    @start_frame_time.setter
    def start_frame_time(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def end_frame_time(self) -> datetime.timedelta | None: ...

    @end_frame_time.setter
    def end_frame_time(self, value: datetime.timedelta | None, /) -> None: ...

    @property
    def start_time(self) -> datetime.datetime | None: ...

    @start_time.setter
    def start_time(self, value: datetime.datetime | None, /) -> None: ...

    @property
    def end_time(self) -> datetime.datetime | None: ...

    @end_time.setter
    def end_time(self, value: datetime.datetime | None, /) -> None: ...

    @property
    def avg_upload_latency_str(self) -> str: ...

    @property
    def max_upload_latency_str(self) -> str: ...

    @property
    def last_upload_latency_str(self) -> str: ...

    @property
    def avg_stream_delay_str(self) -> str: ...

    @property
    def max_stream_delay_str(self) -> str: ...

    @property
    def last_stream_delay_str(self) -> str: ...

    @property
    def avg_upload_latency_proto(self) -> google.protobuf.duration_pb2.Duration | None: ...

    @property
    def max_upload_latency_proto(self) -> google.protobuf.duration_pb2.Duration | None: ...

    @property
    def last_upload_latency_proto(self) -> google.protobuf.duration_pb2.Duration | None: ...

    @property
    def avg_stream_delay_proto(self) -> google.protobuf.duration_pb2.Duration | None: ...

    @property
    def max_stream_delay_proto(self) -> google.protobuf.duration_pb2.Duration | None: ...

    @property
    def last_stream_delay_proto(self) -> google.protobuf.duration_pb2.Duration | None: ...

    @property
    def current_frame_drop_chance_str(self) -> str: ...

    @property
    def start_frame_time_proto(self) -> google.protobuf.wrappers_pb2.UInt64Value | None: ...

    @property
    def end_frame_time_proto(self) -> google.protobuf.wrappers_pb2.UInt64Value | None: ...

    @property
    def start_time_proto(self) -> google.protobuf.timestamp_pb2.Timestamp | None: ...

    @property
    def end_time_proto(self) -> google.protobuf.timestamp_pb2.Timestamp | None: ...

    def __eq__(self, other: object) -> bool: ...

    def __repr__(self) -> str: ...

    def __copy__(self) -> TaskMetrics: ...

    def __deepcopy__(self, memo: dict[int, Any] | None) -> TaskMetrics: ...

    __hash__: None = None

class MetricsCollector:
    """
    Thread-safe collector of one task's metrics; pop() hands out the interval's
    snapshot and starts the next interval.
    """

    def __init__(self, upload_executor: morvane_protocol.utils.thread_pool_executor_limited_deque.ThreadPoolExecutorLimitedDeque) -> None: ...

    def record_frame_processed(self, frame_time: datetime.timedelta, delay: datetime.timedelta) -> None:
        """Records a frame that the model processed, with the stream's delay."""

    def record_frame_dropped(self, frame_time: datetime.timedelta) -> None:
        """Records a frame dropped by the frame-drop chance."""

    def record_frame_skipped(self, frame_time: datetime.timedelta, delay: datetime.timedelta) -> None:
        """Records a frame skipped because the stream lags."""

    def record_annotations_uploaded(self, count: int, latency: datetime.timedelta) -> None:
        """Records an upload of `count` annotations that took `latency`."""

    def record_annotations_failed(self, count: int, latency: datetime.timedelta, *, uploaded_count: int = 0) -> None:
        """Records an upload in which `count` annotations failed."""

    def record_batch_dropped(self, count: int) -> None:
        """
        Records a batch of `count` annotations dropped because the upload queue was full.
        """

    def update_frame_drop_chance(self, frame_drop_chance: float) -> None:
        """Records the current frame-drop chance."""

    def pop(self) -> TaskMetrics:
        """
        Hands out the metrics of the interval that ends now and starts a new one.
        """

    @property
    def stream_delay_count(self) -> int: ...

    @stream_delay_count.setter
    def stream_delay_count(self, arg: int, /) -> None: ...

    @property
    def upload_latency_count(self) -> int: ...

    @upload_latency_count.setter
    def upload_latency_count(self, arg: int, /) -> None: ...

class MetricsUploader:
    """Uploads a task's metrics to the API at a fixed interval."""

    def __init__(self, metrics_collector: MetricsCollector, client: morvane.client.input.Inputs, input_id: str, task_id: str, model_version_id: str, upload_interval: datetime.timedelta, logger: morvane_protocol.utils.auto_annotation_task.logger.Logger) -> None: ...

    def start(self) -> None:
        """Starts the upload thread."""

    def stop(self, wait: bool = True, timeout: float | None = 10.0) -> None:
        """
        Stops the upload thread after a last upload; waits for it (at most `timeout` seconds) when `wait`.
        """

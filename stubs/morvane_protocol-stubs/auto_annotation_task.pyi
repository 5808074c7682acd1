import datetime
from typing import Any

import morvane_grpc.grpc.api.service_pb2

import morvane_protocol.base_runner
import morvane_protocol.utils.auto_annotation_task.logger
from morvane_protocol.utils.ffmpeg import redact_args as redact_args


DEFAULT_PROTOCOL_WHITELIST: str = 'https,tcp,tls,crypto'

ANNOTATIONS_UPLOAD_BATCH_SIZE: int = 128

ANNOTATIONS_UPLOAD_BATCH_INTERVAL: datetime.timedelta = ...

ANNOTATIONS_UPLOAD_QUEUE_SIZE: int = 500

FFMPEG_PROTOCOL_WHITELIST: str = 'https,tcp,tls,crypto'

FRAME_DELAY_SYNC_INTERVAL: datetime.timedelta = ...

FRAME_DELAY_SKIP: datetime.timedelta = ...

FRAME_DELAY_STOP: datetime.timedelta = ...

FRAME_DROP_CHANCE_UPDATE_INTERVAL: datetime.timedelta = ...

METRICS_UPLOAD_INTERVAL: datetime.timedelta = ...

TIME_OF_DAY_REFRESH_INTERVAL: datetime.timedelta = ...

TIME_OF_DAY_INACTIVE_WAIT_INTERVAL: datetime.timedelta = ...

TIME_OF_DAY_INACTIVE_MAX_WAIT: datetime.timedelta = ...

STOP_TIMEOUT: datetime.timedelta = ...

SOURCE_IDLE_TIMEOUT: datetime.timedelta = ...

FFMPEG_GLOBAL_ARGS: list[str] = ['-loglevel', 'warning']

FFMPEG_INPUT_ARGS: list[str] = []

FFMPEG_OUTPUT_ARGS: list[str] = ['-write_index', '0']

class AutoAnnotationTask:
    """A class representing an automatic annotation task."""

    item_id: str

    task_id: str

    video_url: str

    runner: morvane_protocol.base_runner.BaseRunner

    logger: morvane_protocol.utils.auto_annotation_task.logger.Logger

    def __init__(self, item_id: str, request: morvane_grpc.grpc.api.service_pb2.AutoAnnotationRequest, runner: morvane_protocol.base_runner.BaseRunner, **kwargs: Any) -> None: ...

    def is_done(self) -> bool:
        """
        Returns True if the task has completed, either successfully or due to an error.
        """

    def refresh(self, item_id: str, request: morvane_grpc.grpc.api.service_pb2.AutoAnnotationRequest) -> None:
        """
        Called when the runner receives a new auto-annotation task request for this task ID.
        """

    def start(self) -> morvane_grpc.grpc.api.service_pb2.RunnerItemOutput:
        """Starts the auto-annotation task in a separate thread."""

    def stop(self, wait: bool, skip_wait_concept_filter_refresher: bool = False) -> None:
        """Stops the auto-annotation task."""

def extract_task_id_from_runner_item_id(item_id: str) -> str:
    """Extracts the task ID from the given item ID."""

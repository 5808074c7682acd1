from collections.abc import MutableMapping
import datetime
import logging
from typing import Any

import morvane_protocol.utils.auto_annotation_task.metrics


class Logger(logging.LoggerAdapter):
    """
    Task logger: prefixes every message with the short task id and, when a call passes
    frame_time, the time of the frame that the line is about.
    """

    extra: dict[str, str]

    def __init__(self, logger: logging.Logger | logging.LoggerAdapter[Any], task_id: str) -> None: ...

    def process(self, msg: object, kwargs: MutableMapping[str, Any]) -> tuple[str, MutableMapping[str, Any]]:
        """
        Puts the task's prefix in front of a message (and the frame time, when given).
        """

    def log(self, level: int, msg: object, *args: object, **kwargs: object) -> None:
        """
        Logs the prefixed message at `level` through the wrapped logger's operation of that level.
        """

class FrameLogger:
    """
    Aggregates per-frame events and logs a summary per period.

    drop, skip and process count the frame reader's events (and pass them on to the
    metrics collector when one is given); a period ends when the frame-drop chance
    changes by more than 0.01 or when log_interval_seconds have passed, and its drops
    and skips are then logged as one warning each.
    """

    def __init__(self, logger: Logger, log_interval_seconds: float = 1.0, metrics_collector: morvane_protocol.utils.auto_annotation_task.metrics.MetricsCollector | None = None) -> None: ...

    def drop(self, frame_time: datetime.timedelta, frame_drop_chance: float) -> None:
        """Counts a frame dropped by the frame-drop chance."""

    def skip(self, frame_time: datetime.timedelta, delay: datetime.timedelta, frame_drop_chance: float) -> None:
        """Counts a frame skipped because the stream lags."""

    def process(self, frame_time: datetime.timedelta, delay: datetime.timedelta, frame_drop_chance: float) -> None:
        """Counts a frame that the model processed."""

    def flush(self) -> None:
        """Logs the summary of the counted frames and starts a new period."""

    @property
    def logger(self) -> Logger: ...

    @logger.setter
    def logger(self, value: Logger, /) -> None: ...

    @property
    def log_interval_seconds(self) -> float: ...

    @log_interval_seconds.setter
    def log_interval_seconds(self, arg: float, /) -> None: ...

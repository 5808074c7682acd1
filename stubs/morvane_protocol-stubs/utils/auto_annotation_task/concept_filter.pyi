from collections.abc import Callable, Iterable
import datetime
import logging
from typing import Any

import morvane_grpc.grpc.api.resources_pb2
import morvane_grpc.grpc.api.utils.time_pb2

import morvane_protocol.utils.auto_annotation_task.logger


SUPPORTED_ANNOTATION_DATA_TYPES: int = 3

class _PreparedPolygon:
    """A polygon prepared for intersection tests."""

    def __repr__(self) -> str: ...

    @property
    def wkt(self) -> str:
        """The polygon as well-known text."""

class ConceptFilterConfig:
    """One task concept, prepared for filtering."""

    def __init__(self, task_concept: morvane_grpc.grpc.api.resources_pb2.TaskConcept) -> None: ...

    @property
    def task_concept(self) -> morvane_grpc.grpc.api.resources_pb2.TaskConcept: ...

    @property
    def polygon(self) -> _PreparedPolygon | None: ...

class ConceptFilter:
    """Keeps the predictions that pass a task's concept settings."""

    def __init__(self, task_concepts: Iterable[morvane_grpc.grpc.api.resources_pb2.TaskConcept], logger: logging.Logger | logging.LoggerAdapter[Any] | None = None) -> None: ...

    def is_active(self) -> bool:
        """
        Returns True if there are any concepts that currently pass the filter based on time_of_day_range.
        """

    def is_empty(self) -> bool:
        """True when the filter holds no concept at all."""

    def filter(self, data: morvane_grpc.grpc.api.resources_pb2.Data, data_type: int = 1, parent_region: morvane_grpc.grpc.api.resources_pb2.Region | None = None) -> bool:
        """
        Modifies data to only include concepts that pass the filter.

        Returns:
            bool: True if any concepts passed the filter, False otherwise.
        """

    def refresh_active_configs(self) -> None:
        """Recomputes which concepts are active at the current UTC time of day."""

    def time_until_active(self) -> datetime.timedelta | None:
        """
        Time until the soonest time-of-day window opens (zero when one is open), or None without concepts.
        """

    def next_active_time_of_day(self) -> morvane_grpc.grpc.api.utils.time_pb2.TimeOfDay | None:
        """
        Start of the time-of-day window that opens soonest, or None without concepts.
        """

class ConceptFilterRefresher:
    """
    Keeps a concept filter's time-of-day windows current on a background thread, and waits for
    a task's first open window.
    """

    concept_filter: ConceptFilter

    logger: morvane_protocol.utils.auto_annotation_task.logger.Logger

    interval: datetime.timedelta

    inactive_callback: Callable[[], object] | None

    def __init__(self, concept_filter: ConceptFilter, logger: morvane_protocol.utils.auto_annotation_task.logger.Logger, interval: datetime.timedelta, inactive_callback: Callable[[], object] | None = None) -> None: ...

    def start(self) -> None:
        """Starts the refresher's daemon thread."""

    def stop(self, wait: bool) -> None:
        """Stops the refresher; waits for its thread when `wait` is true."""

    def wait_for_task_activation(self, max_wait: datetime.timedelta, wait_interval: datetime.timedelta | None = None, wait_callback: Callable[[], object] | None = None) -> bool:
        """
        Waits until a time-of-day window of the filter opens, at most `max_wait`.
        """

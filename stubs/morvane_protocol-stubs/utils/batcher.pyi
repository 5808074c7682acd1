from collections.abc import Iterable
import datetime
from typing import Any


class Batcher:
    """
    Collects items into batches of at most batch_size and releases one when it is full, when max_interval has passed since the last release, or when forced. Safe to share between threads: each call is atomic.
    """

    def __init__(self, batch_size: int, max_interval: datetime.timedelta) -> None: ...

    def add(self, items: Iterable[Any]) -> None:
        """Appends every item of `items`, in order."""

    def get(self, force: bool = False) -> list[Any] | None:
        """
        The batch released now (a list, possibly empty), or None when none is due.
        """

    def peek_last(self) -> Any | None:
        """The item added last and not yet released, or None."""

    @property
    def batch_size(self) -> int: ...

    @batch_size.setter
    def batch_size(self, arg: int, /) -> None: ...

    @property
    def max_interval(self) -> datetime.timedelta: ...

    @max_interval.setter
    def max_interval(self, value: datetime.timedelta, /) -> None: ...

    @property
    def current_batch(self) -> list[Any]: ...

    @property
    def last_flush_time(self) -> float | None: ...

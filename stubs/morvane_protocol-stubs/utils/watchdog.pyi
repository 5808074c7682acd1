from collections.abc import Callable
import datetime


class Watchdog:
    """
    Calls `function` once, on its own daemon thread, when nobody has reset it for a whole `interval` (a datetime.timedelta).
    """

    interval: datetime.timedelta

    function: Callable[[], object]

    def __init__(self, interval: datetime.timedelta, function: Callable[[], object]) -> None: ...

    def start(self) -> None:
        """Starts the watchdog's thread."""

    def reset(self) -> None:
        """Starts a new interval: nobody has gone quiet yet."""

    def stop(self, wait: bool) -> None:
        """
        Stops the watchdog without calling the function; waits for its thread when `wait` is true.
        """

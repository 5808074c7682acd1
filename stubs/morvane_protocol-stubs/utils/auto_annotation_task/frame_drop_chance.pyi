import datetime

from morvane_protocol.utils.pid_controller import (
    PIDController as PIDController
)
import morvane_protocol.utils.thread_pool_executor_limited_deque
from morvane_protocol.utils.thread_pool_executor_limited_deque import (
    ThreadPoolExecutorLimitedDeque as ThreadPoolExecutorLimitedDeque
)


class FrameDropChanceController:
    """
    The chance with which a live stream drops frames, steered by a PID controller so that the upload pool's backlog stays near a tenth of its capacity.
    """

    def __init__(self, executor: morvane_protocol.utils.thread_pool_executor_limited_deque.ThreadPoolExecutorLimitedDeque, update_interval: datetime.timedelta = datetime.timedelta(seconds=1)) -> None: ...

    @property
    def executor(self) -> morvane_protocol.utils.thread_pool_executor_limited_deque.ThreadPoolExecutorLimitedDeque: ...

    @property
    def updated_interval(self) -> datetime.timedelta: ...

    @property
    def queue_size_threshold(self) -> float: ...

    @property
    def min_value(self) -> float: ...

    @property
    def max_value(self) -> float: ...

    def adjust(self) -> float | None:
        """
        Recomputes the chance from the upload pool's backlog when the update interval has passed since the last adjustment, and returns it; otherwise returns None and changes nothing.
        """

    def get(self) -> float:
        """The current frame-drop chance, from 0.0 to 0.9."""

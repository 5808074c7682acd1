from collections.abc import Callable
import enum
import threading
from typing import Any


class QueueFullBehavior(enum.Enum):
    """Behavior when the pending task queue is full."""

    DROP = 'drop'
    """Behavior when the pending task queue is full."""

    BLOCK = 'block'
    """Behavior when the pending task queue is full."""

class SubmitAfterShutdownError(RuntimeError):
    """The pool was shut down: it takes no more work."""

class ThreadPoolExecutorLimitedDeque:
    """
    A bounded thread pool: a limited deque of pending tasks that blocks or drops when full.
    """

    def __init__(self, *, max_workers: int, max_queue_size: int, queue_full_behavior: QueueFullBehavior = QueueFullBehavior.BLOCK, block_callback: Callable[[Callable[..., object], tuple[Any, ...], dict[str, Any]], object] | None = None, drop_callback: Callable[[Callable[..., object], tuple[Any, ...], dict[str, Any]], object] | None = None) -> None:
        """
        A thread pool executor with a limited-size deque for pending tasks.

        At most max_queue_size tasks wait in the deque; at most max_workers run at a time. When the deque
        is full, submit either waits for room (QueueFullBehavior.BLOCK, calling block_callback before
        every wait) or drops the oldest pending task (any other behaviour, calling drop_callback with it).
        Both callbacks receive a task's function, its positional-argument tuple and its keyword-argument
        dictionary.
        """

    def submit(self, fn: Callable[..., object], *args: Any, **kwargs: Any) -> None:
        """
        Submit a task to the executor.

        Queues the call fn(*args, **kwargs) and returns None. When the pending deque is full it blocks or
        drops the oldest pending task, according to the queue-full behaviour. Raises RuntimeError once
        the executor has been shut down.
        """

    def shutdown(self, wait: bool = True, cancel_futures: bool = False) -> None:
        """
        Shut down the executor.

        wait: wait until every pending and running task has finished.
        cancel_futures: drop every pending task (each through drop_callback) and cancel the handed-over
        tasks that have not started.
        """

    def get_in_progress_size(self) -> int:
        """The number of tasks running now."""

    def get_pending_queue_size(self) -> int:
        """Get the current size of the pending task queue."""

    def is_shutdown(self) -> bool:
        """Whether shutdown() has been called."""

    def wait_until_idle(self, additional_stop_event: threading.Event | None = None) -> None:
        """
        Wait until the executor is idle (no running or pending tasks).

        additional_stop_event: an optional event; the wait also ends (within the condition's wait
        time-out) once it is set.
        """

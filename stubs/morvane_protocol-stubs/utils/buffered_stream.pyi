from collections.abc import Iterable, Iterator
import concurrent.futures
import logging
import types
from typing import Any, Self

from morvane_protocol.utils.constants import (
    RequestStreamEmpty as RequestStreamEmpty,
    RequestStreamTimeout as RequestStreamTimeout,
    RequestStreamUserTooSlow as RequestStreamUserTooSlow
)


BUFFERED_STREAM_THREAD_POOL_SIZE: int = 32

END_OF_QUEUE: object = ...

SINGLE_BUFFER_WAIT_SECONDS: int = 63

TOTAL_BUFFER_EXECUTION_SECONDS: int = 1840

logger: logging.Logger = ...

class UnbufferedStream:
    """
    Meant to be used interchangeably with BufferedStream; runs the iterator exactly as it would run directly.
    """

    def __init__(self, stream: Iterator[Any]) -> None: ...

    def __iter__(self) -> Self: ...

    def __next__(self) -> Any: ...

    def stop(self) -> None:
        """Does nothing: there is no reader to stop."""

    def __enter__(self) -> Self: ...

    def __exit__(self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: types.TracebackType | None) -> None: ...

class BufferedStream:
    """
    Reads a stream ahead on a thread of a reader pool shared by the whole process, into a bounded buffer.

    Each item is awaited at most SINGLE_BUFFER_WAIT_SECONDS, and the stream as a whole may take at most
    TOTAL_BUFFER_EXECUTION_SECONDS from construction. A message that arrives while the consumer is busy
    (such as a client's cancellation) is read at once.

    The runner's own request path does not use it: when a client sends part of a request stream quickly
    and the rest slowly, a cancellation is not seen any sooner, while the extra thread and the timed waits
    add overhead and can cut a model's execution short.
    """

    @classmethod
    def get_executor(cls) -> concurrent.futures.ThreadPoolExecutor:
        """
        Return the shared reader pool, creating it when there is none or when it has been shut down.
        """

    @classmethod
    def shutdown_executor(cls) -> None:
        """
        Shut the shared reader pool down, waiting for its readers, and forget it.
        """

    def __init__(self, stream: Iterable[Any], buffer_size: int = 2) -> None: ...

    def run(self) -> None:
        """Reads the stream into the buffer; runs on a thread of the reader pool."""

    def __iter__(self) -> Self: ...

    def __next__(self) -> Any: ...

    def stop(self) -> None:
        """Stop the stream and cancel the future."""

    def __enter__(self) -> Self:
        """Enter the context and return the BufferedStream instance."""

    def __exit__(self, exc_type: type[BaseException] | None, exc_val: BaseException | None, exc_tb: types.TracebackType | None) -> None:
        """Exit the context and ensure cleanup."""

"""BufferedStream: its settings and documentation, reading ahead and the consumer's view of the stream:
items, end, failures, empty waits and the total budget."""

import queue
import re
import threading
import time

import grpc
import pytest

from buffered_stream_support import SOON, WAIT, FakeRpcError, TooSlowRpcError, blocked_stream, raising
from support import wait_until

import morvane_protocol.utils.buffered_stream as bsm
import morvane_protocol.utils.constants as constants
from morvane_protocol.utils.buffered_stream import BufferedStream
from morvane_protocol.utils.constants import RequestStreamEmpty, RequestStreamTimeout, RequestStreamUserTooSlow

# The waits are shortened for every test here.
pytestmark = pytest.mark.usefixtures("short_waits")


def test_module_takes_its_settings_from_the_constants():
    for name in ["BUFFERED_STREAM_THREAD_POOL_SIZE", "END_OF_QUEUE", "TOTAL_BUFFER_EXECUTION_SECONDS"]:
        assert getattr(bsm, name) is getattr(constants, name)
    for name in ["RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"]:
        assert getattr(bsm, name) is getattr(constants, name)
    assert constants.SINGLE_BUFFER_WAIT_SECONDS == 63


@pytest.mark.parametrize(
    "method, text",
    [
        ("stop", "Stop the stream and cancel the future."),
        ("__enter__", "Enter the context and return the BufferedStream instance."),
        ("__exit__", "Exit the context and ensure cleanup."),
    ],
)
def test_buffered_documentation_texts(method, text):
    assert getattr(BufferedStream, method).__doc__ == text


# ---------------------------------------------------------------------------------------------
# BufferedStream: reading and the consumer's view
# ---------------------------------------------------------------------------------------------


def test_buffered_construction():
    before = time.time()
    stream = iter([1])
    wrapper = BufferedStream(stream)
    assert wrapper.stream is stream and wrapper.buffer_size == 2 and wrapper.buffer.maxsize == 2
    assert before <= wrapper.start_time <= time.time()
    assert wrapper._future.result(SOON) is None
    assert list(wrapper) == [1]


@pytest.mark.parametrize("items", [[], [1], ["a", "b", "c"], list(range(20))])
def test_buffered_yields_items_then_ends_once(items):
    wrapper = BufferedStream(iter(items), 2)
    assert iter(wrapper) is wrapper
    assert [next(wrapper) for _ in items] == items
    with pytest.raises(StopIteration):
        next(wrapper)
    # The end is reported once; afterwards the buffer stays empty.
    with pytest.raises(RequestStreamEmpty):
        next(wrapper)


def test_buffered_hands_on_a_too_slow_stream_as_the_same_object(log):
    exc = RequestStreamUserTooSlow("slow")
    wrapper = BufferedStream(raising(["item"], exc))
    assert next(wrapper) == "item"
    with pytest.raises(RequestStreamUserTooSlow) as info:
        next(wrapper)
    assert info.value is exc
    with pytest.raises(StopIteration):
        next(wrapper)
    assert log.calls == []


def test_buffered_raises_a_too_slow_item_at_its_position():
    exc = RequestStreamUserTooSlow("as item")
    wrapper = BufferedStream(iter([1, exc, 2]))
    assert next(wrapper) == 1
    with pytest.raises(RequestStreamUserTooSlow) as info:
        next(wrapper)
    assert info.value is exc
    assert next(wrapper) == 2
    with pytest.raises(StopIteration):
        next(wrapper)


@pytest.mark.parametrize(
    "code, level, message, reads",
    [
        (
            grpc.StatusCode.DEADLINE_EXCEEDED,
            "debug",
            "RPC DEADLINE_EXCEEDED. Likely due to current request taking too long overall.",
            1,
        ),
        (
            grpc.StatusCode.CANCELLED,
            "debug",
            "RPC CANCELLED. Likely due to client-side RPC cancellation when early stopping.",
            2,
        ),
        (grpc.StatusCode.UNAVAILABLE, "debug", "RPC UNAVAILABLE. Likely due to the API being down.", 3),
        (grpc.StatusCode.INTERNAL, "exception", None, 3),
    ],
)
@pytest.mark.parametrize("error_type", [FakeRpcError, TooSlowRpcError])
def test_buffered_grpc_errors_end_the_stream(log, code, level, message, reads, error_type):
    error = error_type(code)
    wrapper = BufferedStream(raising(["a", "b"], error))
    assert [next(wrapper), next(wrapper)] == ["a", "b"]
    with pytest.raises(StopIteration):
        next(wrapper)
    assert log.calls == [(level, message or error, (), {}, error)]
    assert error.code_reads == reads


@pytest.mark.parametrize(
    "stream, items, exc_type",
    [(42, [], TypeError), (raising([1], ValueError("broken")), [1], ValueError)],
)
def test_buffered_other_failures_are_logged_and_end_the_stream(log, stream, items, exc_type):
    wrapper = BufferedStream(stream)
    assert [next(wrapper) for _ in items] == items
    with pytest.raises(StopIteration):
        next(wrapper)
    [(level, message, args, kwargs, handled)] = log.calls
    assert (level, message, args, kwargs) == ("exception", "Error fetching from stream", (), {})
    assert isinstance(handled, exc_type)


class Ended(BaseException):
    pass


def test_buffered_base_exception_ends_the_stream_and_reaches_the_future(log):
    exc = Ended()
    wrapper = BufferedStream(raising([1], exc))
    assert next(wrapper) == 1
    with pytest.raises(StopIteration):
        next(wrapper)
    assert wrapper._future.exception(SOON) is exc
    assert log.calls == []


def test_buffered_empty_wait(monkeypatch):
    release = threading.Event()
    wrapper = BufferedStream(blocked_stream(release))
    try:
        with pytest.raises(RequestStreamEmpty) as info:
            next(wrapper)
        assert str(info.value) == (
            f"Timeout waiting for runner item after {WAIT} seconds. "
            "This could indicate the user is sending a request stream too slowly between chunks."
        )
        assert isinstance(info.value.__context__, queue.Empty)
        # Raised inside a handler, the empty wait sits between the two exceptions.
        try:
            raise KeyError("outer")
        except KeyError as outer:
            with pytest.raises(RequestStreamEmpty) as info:
                next(wrapper)
            assert info.value.__context__.__context__ is outer
    finally:
        release.set()


def test_buffered_total_budget_is_spent():
    release = threading.Event()
    wrapper = BufferedStream(blocked_stream(release))
    try:
        wrapper.start_time -= constants.TOTAL_BUFFER_EXECUTION_SECONDS
        with pytest.raises(RequestStreamTimeout) as info:
            next(wrapper)
        match = re.fullmatch(
            r"Timeout waiting for runner item after 1840 seconds\. Took (\d+\.\d+(?:e[+-]\d+)?) seconds which is "
            r"too long to complete the overall request of streamed requests from the user\.",
            str(info.value),
        )
        assert match, str(info.value)
        assert float(match.group(1)) >= 1840 + WAIT
        assert isinstance(info.value.__context__, queue.Empty)
    finally:
        release.set()


def test_buffered_budget_is_only_tested_when_a_wait_ends_empty():
    wrapper = BufferedStream(iter(range(5)))
    wrapper.start_time -= 10 * constants.TOTAL_BUFFER_EXECUTION_SECONDS
    assert list(wrapper) == [0, 1, 2, 3, 4]


@pytest.mark.parametrize("size", [0, -1])
def test_buffered_unbounded_buffer_reads_everything_ahead(size):
    read = []

    def source():
        for i in range(50):
            read.append(i)
            yield i

    wrapper = BufferedStream(source(), size)
    wrapper._future.result(SOON)
    assert len(read) == 50 and wrapper.buffer.qsize() == 51  # the items and the end
    assert list(wrapper) == list(range(50))


def test_buffered_reads_ahead_boundedly():
    read = []

    def source():
        for i in range(10):
            read.append(i)
            yield i

    wrapper = BufferedStream(source(), 2)
    wait_until(lambda: wrapper.buffer.full() and len(read) == 3, timeout=SOON, interval=0.005)
    time.sleep(0.05)
    assert len(read) == 3  # two in the buffer, one held by the waiting reader
    assert list(wrapper) == list(range(10))

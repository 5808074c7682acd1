import gc
import itertools
import os
import queue
import re
import signal
import sys
import threading
import time
import weakref

import grpc
import pytest

from conftest import run_python
from support import wait_until

import morvane_protocol.utils.buffered_stream as bsm
import morvane_protocol.utils.constants as constants
from morvane_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from morvane_protocol.utils.constants import RequestStreamEmpty, RequestStreamTimeout, RequestStreamUserTooSlow

SOON = 10.0
# The consumer's wait per entry (and the grace of a released reader) in these tests.
WAIT = 0.3


class RecordingLogger:
    def __init__(self):
        self.calls = []

    def __getattr__(self, level):
        def record(msg, *args, **kwargs):
            self.calls.append((level, msg, args, kwargs, sys.exc_info()[1]))

        return record


@pytest.fixture
def log(monkeypatch):
    logger = RecordingLogger()
    monkeypatch.setattr(bsm, "logger", logger)
    return logger


@pytest.fixture(autouse=True)
def short_waits(monkeypatch):
    # The waits are module attributes read at use time; the shipped 63 s would make every test slow.
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    BufferedStream.shutdown_executor()
    yield
    BufferedStream.shutdown_executor()


def raising(items, exc):
    yield from items
    raise exc


class FakeRpcError(grpc.RpcError):
    def __init__(self, code):
        self._code = code
        self.code_reads = 0

    def code(self):
        self.code_reads += 1
        return self._code


class TooSlowRpcError(FakeRpcError, RequestStreamUserTooSlow):
    """A gRPC error that is also a RequestStreamUserTooSlow: it is reported as a gRPC error."""


def test_module_takes_its_settings_from_the_constants():
    for name in ["BUFFERED_STREAM_THREAD_POOL_SIZE", "END_OF_QUEUE", "TOTAL_BUFFER_EXECUTION_SECONDS"]:
        assert getattr(bsm, name) is getattr(constants, name)
    for name in ["RequestStreamEmpty", "RequestStreamTimeout", "RequestStreamUserTooSlow"]:
        assert getattr(bsm, name) is getattr(constants, name)
    assert constants.SINGLE_BUFFER_WAIT_SECONDS == 63


# ---------------------------------------------------------------------------------------------
# UnbufferedStream
# ---------------------------------------------------------------------------------------------


def test_unbuffered_passes_items_and_end_through(monkeypatch, log):
    monkeypatch.setenv("LOG_LEVEL", "DEBUG")

    def gen():
        yield from "abc"
        return "done"

    stream = UnbufferedStream(gen())
    assert iter(stream) is stream
    assert [next(stream) for _ in range(3)] == ["a", "b", "c"]
    with pytest.raises(StopIteration) as info:
        next(stream)
    assert info.value.value == "done"
    assert log.calls == []


@pytest.mark.parametrize(
    "level, logged", [(None, False), ("INFO", False), ("debug", False), ("DEBUG ", False), ("DEBUG", True)]
)
def test_unbuffered_failure_reaches_the_caller_as_the_same_object(monkeypatch, log, level, logged):
    if level is None:
        monkeypatch.delenv("LOG_LEVEL", raising=False)
    else:
        monkeypatch.setenv("LOG_LEVEL", level)
    exc = RequestStreamUserTooSlow("too slow")

    def source():
        yield 1
        raise exc

    stream = UnbufferedStream(source())
    assert next(stream) == 1
    with pytest.raises(RequestStreamUserTooSlow) as info:
        next(stream)
    assert info.value is exc
    assert "source" in [frame.name for frame in __import__("traceback").extract_tb(exc.__traceback__)]
    # Logged as an exception line whose message is the exception itself, with its traceback at hand.
    assert log.calls == ([("exception", exc, (), {}, exc)] if logged else [])


class RecordingEnviron(dict):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.reads = []

    def get(self, key, default=None):
        self.reads.append(key)
        return super().get(key, default)


@pytest.mark.parametrize("exc_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_unbuffered_lets_base_exceptions_through_without_reading_the_level(monkeypatch, log, exc_type):
    environ = RecordingEnviron(os.environ, LOG_LEVEL="DEBUG")
    monkeypatch.setattr(os, "environ", environ)
    stream = UnbufferedStream(raising([], exc_type()))
    with pytest.raises(exc_type):
        next(stream)
    assert "LOG_LEVEL" not in environ.reads and log.calls == []


def test_unbuffered_reads_the_level_at_every_failure(monkeypatch, log):
    environ = RecordingEnviron(os.environ, LOG_LEVEL="INFO")
    monkeypatch.setattr(os, "environ", environ)
    first, second = ValueError("one"), ValueError("two")
    stream = UnbufferedStream(iter([]))
    for exc, level in [(first, "INFO"), (second, "DEBUG")]:
        environ["LOG_LEVEL"] = level
        stream.stream = raising([], exc)  # the attribute is read again at every next
        with pytest.raises(ValueError) as info:
            next(stream)
        assert info.value is exc
    assert environ.reads.count("LOG_LEVEL") == 2
    assert [c[1] for c in log.calls] == [second]


@pytest.mark.parametrize("level, logged", [("INFO", False), ("DEBUG", True)])
def test_unbuffered_over_a_non_iterator(monkeypatch, log, level, logged):
    monkeypatch.setenv("LOG_LEVEL", level)
    stream = UnbufferedStream([1, 2])
    with pytest.raises(TypeError, match="^'list' object is not an iterator$") as info:
        next(stream)
    assert [c[1] for c in log.calls] == ([info.value] if logged else [])


@pytest.mark.parametrize("base", [UnbufferedStream, BufferedStream])
def test_leaving_the_scope_calls_stop_and_propagates(base):
    stops = []

    class Wrapper(base):
        def stop(self):
            stops.append(self)
            super().stop()

    wrapper = Wrapper(iter([1, 2, 3]))
    with pytest.raises(LookupError):
        with wrapper as entered:
            assert entered is wrapper
            assert next(entered) == 1
            raise LookupError("inside")
    assert stops == [wrapper]
    assert wrapper.__exit__(None, None, None) is None
    # Neither stop ends the stream.
    assert [next(wrapper), next(wrapper)] == [2, 3]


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


def blocked_stream(release):
    release.wait(SOON)
    yield from ()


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


# ---------------------------------------------------------------------------------------------
# BufferedStream: the shared reader pool and stopping
# ---------------------------------------------------------------------------------------------


def test_shared_pool_lifecycle():
    assert BufferedStream._threadpool is None
    BufferedStream.shutdown_executor()  # no pool: nothing to do
    names = []

    def source():
        names.append(threading.current_thread().name)
        yield 1

    first, second = BufferedStream(source()), BufferedStream(source())
    pool = BufferedStream._threadpool
    assert pool is not None and BufferedStream.get_executor() is pool
    assert list(first) == [1] and list(second) == [1]
    assert all(name.startswith("BufferedStream") for name in names)

    class Sub(BufferedStream):
        pass

    assert list(Sub(source())) == [1]
    assert BufferedStream._threadpool is pool and Sub.get_executor() is pool

    BufferedStream.shutdown_executor()
    assert BufferedStream._threadpool is None and pool._shutdown
    third = BufferedStream(source())
    assert BufferedStream._threadpool not in (None, pool)
    assert list(third) == [1]

    # A pool shut down behind the class's back stays until the next construction replaces it.
    replaced = BufferedStream._threadpool
    replaced.shutdown()
    BufferedStream.shutdown_executor()
    assert BufferedStream._threadpool is replaced
    assert list(BufferedStream(source())) == [1]
    assert BufferedStream._threadpool is not replaced


def test_stop_before_the_reader_starts_cancels_it():
    release = threading.Event()
    busy = [BufferedStream(blocked_stream(release)) for _ in range(bsm.BUFFERED_STREAM_THREAD_POOL_SIZE)]
    started = []

    def source():
        started.append(True)
        yield 1

    try:
        wrapper = BufferedStream(source())
        wrapper.stop()
        assert wrapper._future.cancelled()
        with pytest.raises(RequestStreamEmpty):
            next(wrapper)
        wrapper.start_time -= constants.TOTAL_BUFFER_EXECUTION_SECONDS
        with pytest.raises(RequestStreamTimeout):
            next(wrapper)
    finally:
        release.set()
    for other in busy:
        assert list(other) == []
    assert started == []


def test_stop_does_not_end_a_reader_whose_consumer_goes_on():
    wrapper = BufferedStream(iter(range(10)), 2)
    wait_until(wrapper.buffer.full, timeout=SOON, interval=0.005)
    wrapper.stop()
    assert list(wrapper) == list(range(10))


def counting_stream(counter):
    for i in itertools.count():
        counter[0] = i
        yield i


def test_a_stopped_reader_ends_once_its_consumer_is_gone():
    produced = [0]
    with BufferedStream(counting_stream(produced), 2) as wrapper:
        assert next(wrapper) == 0
    # The consumer left with the buffer full: after one wait without room the reader gives up.
    assert wrapper._future.result(SOON) is None
    reached = produced[0]
    time.sleep(2 * WAIT)
    assert produced[0] == reached
    entries = [wrapper.buffer.get(timeout=0) for _ in range(wrapper.buffer.qsize())]
    assert bsm.END_OF_QUEUE not in entries


def test_shutdown_executor_ends_abandoned_readers():
    produced = [0]
    abandoned = BufferedStream(counting_stream(produced), 1)
    finished = BufferedStream(iter([1, 2]), 3)
    wait_until(lambda: abandoned.buffer.full() and finished._future.done(), timeout=SOON, interval=0.005)
    shutdown = threading.Thread(target=BufferedStream.shutdown_executor, daemon=True)
    shutdown.start()
    shutdown.join(SOON)
    assert not shutdown.is_alive()
    assert abandoned._future.done() and BufferedStream._threadpool is None
    assert list(finished) == [1, 2]


@pytest.mark.parametrize("consumer", ["caller", "ended thread"])
def test_shutdown_executor_ends_a_reader_whose_consumer_cannot_come_back_at_once(monkeypatch, consumer):
    # A consumer that is the caller of the shutdown, or whose thread has ended, will not take entries
    # again: its reader is ended without waiting for the (here long) grace period.
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", 60)
    produced = [0]
    wrapper = BufferedStream(counting_stream(produced), 1)

    def consume_then(action):
        assert next(wrapper) == 0
        wait_until(wrapper.buffer.full, timeout=SOON, interval=0.005)
        action()

    if consumer == "caller":
        worker = threading.Thread(target=consume_then, args=(BufferedStream.shutdown_executor,), daemon=True)
        worker.start()
    else:
        worker = threading.Thread(target=consume_then, args=(lambda: None,), daemon=True)
        worker.start()
        worker.join(SOON)
        worker = threading.Thread(target=BufferedStream.shutdown_executor, daemon=True)
        worker.start()
    worker.join(SOON)
    assert not worker.is_alive()
    assert wrapper._future.done() and BufferedStream._threadpool is None


def test_shutdown_executor_waits_for_a_consumer_that_goes_on(monkeypatch):
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", 60)
    wrapper = BufferedStream(iter(range(20)), 1)
    received = []

    def consume():
        for item in wrapper:
            received.append(item)
            time.sleep(0.01)

    consumer = threading.Thread(target=consume, daemon=True)
    consumer.start()
    wait_until(lambda: received, timeout=SOON, interval=0.005)
    BufferedStream.shutdown_executor()
    consumer.join(SOON)
    assert received == list(range(20))


@pytest.mark.parametrize("stop", [False, True])
def test_interpreter_exit_is_not_held_by_an_abandoned_reader(stop):
    # The shipped 63-second waits apply here; a reader that held the exit would exceed the time-out.
    proc = run_python(
        f"""
        import itertools, threading, time
        from morvane_protocol.utils.buffered_stream import BufferedStream

        abandoned = BufferedStream(itertools.count(), 2)
        print(next(abandoned))
        if {stop}:
            abandoned.stop()

        # A consumer that is still reading when the main thread ends gets every item.
        slow = BufferedStream(iter(range(10)), 1)
        def consume():
            items = []
            for item in slow:
                items.append(item)
                time.sleep(0.02)
            print(items)
        threading.Thread(target=consume).start()
        """,
        timeout=40,
    )
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split("\n")[:2] == ["0", str(list(range(10)))]


class Interrupted(Exception):
    pass


def test_consumer_wait_on_the_main_thread_runs_signal_handlers(monkeypatch):
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", 5)

    def handler(signum, frame):
        raise Interrupted()

    previous = signal.signal(signal.SIGALRM, handler)
    release = threading.Event()
    try:
        wrapper = BufferedStream(blocked_stream(release))
        signal.setitimer(signal.ITIMER_REAL, 0.1)
        with pytest.raises(Interrupted):
            next(wrapper)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
        release.set()


def test_buffered_items_in_a_cycle_are_collected():
    class Holder:
        pass

    holder = Holder()
    wrapper = BufferedStream(iter([holder]))
    holder.wrapper = wrapper  # wrapper -> buffer -> holder -> wrapper
    wrapper._future.result(SOON)
    probe = weakref.ref(holder)
    del holder, wrapper
    gc.collect()
    assert probe() is None


def test_reimport_after_purge():
    proc = run_python(
        """
        import sys
        import morvane_protocol.utils.buffered_stream as first
        print(list(first.BufferedStream(iter([1, 2]))))
        for key in [k for k in sys.modules if k.startswith("morvane_protocol")]:
            del sys.modules[key]
        import morvane_protocol.utils.buffered_stream as second
        assert second is not first and second._StreamBuffer is first._StreamBuffer
        print(list(second.BufferedStream(iter([3]))), list(second.UnbufferedStream(iter([4]))))
        second.BufferedStream.shutdown_executor()
        """
    )
    assert proc.stdout.split("\n")[:2] == ["[1, 2]", "[3] [4]"], proc.stderr

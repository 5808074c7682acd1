"""UnbufferedStream, and the scope of both stream wrappers: leaving it stops the stream and lets the
error through."""

import os

import pytest

from buffered_stream_support import raising

from morvane_protocol.utils.buffered_stream import BufferedStream, UnbufferedStream
from morvane_protocol.utils.constants import RequestStreamUserTooSlow

# The waits are shortened for every test here.
pytestmark = pytest.mark.usefixtures("short_waits")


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

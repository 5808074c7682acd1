"""What the stream wrapper tests share: short waits, a logger that records its calls, and gRPC errors of
a given code."""

import sys

import grpc
import pytest

import morvane_protocol.utils.buffered_stream as bsm
from platform_fakes import PlatformLogger
from morvane_protocol.utils.buffered_stream import BufferedStream
from morvane_protocol.utils.constants import RequestStreamUserTooSlow

SOON = 10.0
# The consumer's wait per entry (and the grace of a released reader) in these tests.
WAIT = 0.3


@pytest.fixture
def log(monkeypatch):
    logger = PlatformLogger()
    monkeypatch.setattr(bsm, "logger", logger)
    return logger


@pytest.fixture
def short_waits(monkeypatch):
    # The waits are module attributes read at use time; the shipped 63 s would make every test slow.
    monkeypatch.setattr(bsm, "SINGLE_BUFFER_WAIT_SECONDS", WAIT)
    BufferedStream.shutdown_executor()
    yield
    BufferedStream.shutdown_executor()


def raising(items, exc):
    yield from items
    raise exc


def blocked_stream(release):
    """A stream that yields nothing and ends once `release` is set."""
    release.wait(SOON)
    yield from ()


class FakeRpcError(grpc.RpcError):
    def __init__(self, code):
        self._code = code
        self.code_reads = 0

    def code(self):
        self.code_reads += 1
        return self._code


class TooSlowRpcError(FakeRpcError, RequestStreamUserTooSlow):
    """A gRPC error that is also a RequestStreamUserTooSlow: it is reported as a gRPC error."""

"""Steps of a scripted call.

A script is a list of steps that the loopback API runs, in order, against one call (see
`loopback_api.server`). Each step is one of the objects made here, a protocol buffer message
(short for `send(message)`), or a callable that takes the `Call` (short for `do(fn)`).
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Any, Callable, Sequence

import grpc
from google.protobuf.message import Message


class Step:
    """One step of a script. `terminal` steps end the call; steps after them are not run."""

    terminal = False

    def run(self, call: Any) -> None:  # pragma: no cover - abstract
        raise NotImplementedError


@dataclass
class Send(Step):
    response: Message

    def run(self, call: Any) -> None:
        call.send(self.response)


@dataclass
class Recv(Step):
    count: int = 1
    timeout: float | None = 30.0

    def run(self, call: Any) -> None:
        for _ in range(self.count):
            if call.recv(timeout=self.timeout) is None:
                return


@dataclass
class Sleep(Step):
    seconds: float

    def run(self, call: Any) -> None:
        call.sleep(self.seconds)


@dataclass
class InitialMetadata(Step):
    metadata: Sequence[tuple[str, str]]

    def run(self, call: Any) -> None:
        call.send_initial_metadata(self.metadata)


@dataclass
class End(Step):
    terminal = True

    def run(self, call: Any) -> None:
        call.end()


@dataclass
class Abort(Step):
    code: grpc.StatusCode
    details: str = ""
    terminal = True

    def run(self, call: Any) -> None:
        call.abort(self.code, self.details)


@dataclass
class WaitForCancel(Step):
    timeout: float | None = None

    def run(self, call: Any) -> None:
        call.wait_for_cancel(self.timeout)


@dataclass
class WaitClosed(Step):
    timeout: float | None = None

    def run(self, call: Any) -> None:
        call.wait_closed(self.timeout)


@dataclass
class WaitUntil(Step):
    predicate: Callable[[], Any] = field(repr=False)
    timeout: float = 30.0

    def run(self, call: Any) -> None:
        call.wait_until(self.predicate, self.timeout)


@dataclass
class Do(Step):
    fn: Callable[[Any], Any] = field(repr=False)

    def run(self, call: Any) -> None:
        self.fn(call)


# Step constructors: the scripting vocabulary.


def send(response: Message) -> Send:
    """Send `response` (a MultiRunnerItemResponse) to the client."""
    return Send(response)


def recv(count: int = 1, timeout: float | None = 30.0) -> Recv:
    """Wait for the next `count` client messages (each within `timeout` seconds, None: no limit).

    Stops early, without error, when the client closes its request side. A message that does not
    arrive in time fails the script (the call is aborted with INTERNAL, see `Call.error`).
    """
    return Recv(count, timeout)


def sleep(seconds: float) -> Sleep:
    """Pause; cut short (and the script stopped) when the call ends meanwhile."""
    return Sleep(seconds)


def initial_metadata(metadata: Sequence[tuple[str, str]] | dict[str, str]) -> InitialMetadata:
    """Send the response's initial metadata now (before any message), e.g. {"req_id": "r-1"}."""
    pairs = list(metadata.items()) if isinstance(metadata, dict) else [tuple(p) for p in metadata]
    return InitialMetadata(pairs)


def end() -> End:
    """End the call with status OK (the client's response stream ends normally)."""
    return End()


def abort(code: grpc.StatusCode, details: str = "") -> Abort:
    """End the call with the gRPC status `code` and `details`."""
    if code == grpc.StatusCode.OK:
        raise ValueError("abort needs an error code; use end() for OK")
    return Abort(code, details)


def wait_for_cancel(timeout: float | None = None) -> WaitForCancel:
    """Hold the call until the client cancels it, its deadline passes or the server stops.

    With a `timeout`, go on with the next step after that many seconds if none of that happened.
    """
    return WaitForCancel(timeout)


def wait_closed(timeout: float | None = None) -> WaitClosed:
    """Wait until the client closes its request side (or the call ends); go on after `timeout`."""
    return WaitClosed(timeout)


def wait_until(predicate: Callable[[], Any], timeout: float = 30.0) -> WaitUntil:
    """Wait until `predicate()` is true (tested at every recorded event and every 0.1 s), e.g.
    until another call has received an output. Not true within `timeout` fails the script."""
    return WaitUntil(predicate, timeout)


def do(fn: Callable[[Any], Any]) -> Do:
    """Run `fn(call)` as a step."""
    return Do(fn)


def as_step(obj: Any) -> Step:
    if isinstance(obj, Step):
        return obj
    if isinstance(obj, Message):
        return Send(obj)
    if callable(obj):
        return Do(obj)
    raise TypeError(f"not a script step: {obj!r}")

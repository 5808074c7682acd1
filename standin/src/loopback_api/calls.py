"""One call that the loopback API serves: what it received, what its script does with it, and how it ended."""

from __future__ import annotations

import queue
import time
from typing import TYPE_CHECKING, Any, Callable, Sequence

import grpc
from google.protobuf.message import Message

from loopback_api import steps as _steps
from morvane_grpc.grpc.api import service_pb2

if TYPE_CHECKING:
    from loopback_api.server import LoopbackAPI

PROCESS_RUNNER_ITEMS = "ProcessRunnerItems"
POST_ANNOTATIONS = "PostAnnotations"
POST_METRICS = "PostRunnerReplicaTaskMetrics"

# Call kinds.
PRIMARY = "primary"  # work stream whose "x-request-id" ends with "-p"
WORK = "work"  # any other work stream
CONTROL = "control"  # stream whose opening message's runner_id begins with "control-"
ANNOTATIONS = "annotations"  # PostAnnotations
METRICS = "metrics"  # PostRunnerReplicaTaskMetrics
STREAM_KINDS = (PRIMARY, WORK, CONTROL)


class CallEnded(Exception):
    """The call has ended; a script can no longer act on it."""


class _UnaryAbort(Exception):
    def __init__(self, code: grpc.StatusCode, details: str) -> None:
        super().__init__(code, details)
        self.code = code
        self.details = details


HOLD = [_steps.wait_for_cancel()]
"""What an unscripted stream does: hold the call until the client cancels it, its deadline passes
or the server stops, like a long-poll API with no work."""


class Call:
    """One recorded call, and the handle through which a script acts on it.

    Recorded (read freely; lists only grow):
        index: 1-based arrival number across all calls of the API.
        method: "ProcessRunnerItems", "PostAnnotations" or "PostRunnerReplicaTaskMetrics".
        kind: "primary", "work", "control", "annotations" or "metrics" (None until a stream's
            opening message has arrived).
        metadata: the request metadata as received, a list of (key, value) pairs.
        timeout: the seconds left until the call's deadline when it arrived (None: no deadline).
        requests: the client's messages, in arrival order.
        client_closed: the client has closed its request side.
        initial_metadata: the response initial metadata sent with or before the first message
            (list of pairs; [] when none), or None while no message has been sent.
        responses: the messages sent to the client, in order.
        script: which script served the call: "queued", "default", "hold" or "handler".
        outcome: None while the call runs, then "ok" (ended by the server with OK), "aborted"
            (ended by the server with `code`/`details`), "cancelled" (by the client), "deadline",
            "server_stopped" or "error" (the script failed; see `error`).
        code, details: the final gRPC status as far as the server knows it.
        error: the exception that failed the script, if any.
        stored_unanswered: a PostAnnotations call whose handler stored the annotations and then ended the
            call with an error (the API stored them, its answer was lost); see items.store_then_fail.

    Settable by a script:
        read_pause: seconds that this call waits before taking each client message after the opening one
            (None, the default: the API's `read_pause`), for a client that reads one call slowly.
    """

    def __init__(self, api: "LoopbackAPI", index: int, method: str, context: grpc.ServicerContext) -> None:
        self._api = api
        self._cond = api._cond
        self.index = index
        self.method = method
        self.kind: str | None = None
        self.metadata: list[tuple[str, str | bytes]] = [(m.key, m.value) for m in context.invocation_metadata()]
        remaining = context.time_remaining()
        # gRPC reports "no deadline" as an enormous number of seconds.
        self.timeout: float | None = remaining if remaining is not None and remaining < 1e9 else None
        self.peer: str = context.peer()
        self.started_at = time.monotonic()
        self.ended_at: float | None = None
        self.requests: list[Message] = []
        self.client_closed = False
        self.initial_metadata: list[tuple[str, str]] | None = None
        self.responses: list[Message] = []
        self.script: str | None = None
        self.outcome: str | None = None
        self.code: grpc.StatusCode | None = None
        self.details: str | None = None
        self.error: BaseException | None = None
        self.stored_unanswered = False
        self.read_pause: float | None = None
        self._read_pos = 0
        self._outbound: queue.SimpleQueue = queue.SimpleQueue()
        self._finished = False  # the script has asked to end or abort
        self._queued_any = False  # a message or initial metadata has been queued
        self._unary = method != PROCESS_RUNNER_ITEMS

    def __repr__(self) -> str:
        return (
            f"<Call #{self.index} {self.method} kind={self.kind} request_id={self.request_id} "
            f"requests={len(self.requests)} responses={len(self.responses)} outcome={self.outcome}>"
        )

    # ---- recorded facts ---------------------------------------------------------------------

    @property
    def metadata_dict(self) -> dict[str, Any]:
        """The request metadata as a mapping (the later of repeated keys wins)."""
        return dict(self.metadata)

    @property
    def request_id(self) -> str | None:
        """The "x-request-id" of the request metadata."""
        return self.metadata_dict.get("x-request-id")

    @property
    def opening(self) -> Message | None:
        """The first client message (a stream's opening message), or None."""
        return self.requests[0] if self.requests else None

    @property
    def done(self) -> bool:
        return self.outcome is not None

    @property
    def duration(self) -> float | None:
        return None if self.ended_at is None else self.ended_at - self.started_at

    # ---- waiting (tests and scripts) --------------------------------------------------------

    def _wait(self, predicate: Callable[[], Any], timeout: float | None) -> Any:
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                value = predicate()
                if value:
                    return value
                if deadline is None:
                    self._cond.wait(0.5)
                else:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        return value
                    self._cond.wait(min(remaining, 0.5))

    def wait_requests(self, count: int, timeout: float = 10.0) -> list[Message]:
        """Waits until the client has sent at least `count` messages; returns them all."""
        if not self._wait(lambda: len(self.requests) >= count, timeout):
            raise TimeoutError(f"call #{self.index}: {len(self.requests)} of {count} client messages after {timeout} s")
        return list(self.requests)

    def wait_done(self, timeout: float = 10.0) -> str:
        """Waits until the call has ended; returns its outcome."""
        if not self._wait(lambda: self.outcome is not None, timeout):
            raise TimeoutError(f"call #{self.index} still running after {timeout} s")
        return self.outcome  # type: ignore[return-value]

    # ---- script operations ------------------------------------------------------------------

    def is_active(self) -> bool:
        return self.outcome is None

    def recv(self, timeout: float | None = None) -> Message | None:
        """The next client message not yet taken by the script (the opening message is never
        offered: a script starts once it has arrived).

        Returns None once the client has closed its request side and every message was taken.
        Raises TimeoutError when none arrives within `timeout` seconds, and `CallEnded` when the
        call ends meanwhile.
        """
        deadline = None if timeout is None else time.monotonic() + timeout
        with self._cond:
            while True:
                if self._read_pos < len(self.requests):
                    message = self.requests[self._read_pos]
                    if not self._api.keep_read_requests:
                        self.requests[self._read_pos] = None
                    self._read_pos += 1
                    return message
                if self.client_closed:
                    return None
                if self.outcome is not None:
                    raise CallEnded(self.outcome)
                if deadline is None:
                    self._cond.wait(0.5)
                else:
                    remaining = deadline - time.monotonic()
                    if remaining <= 0:
                        raise TimeoutError(f"call #{self.index}: no client message within {timeout} s")
                    self._cond.wait(min(remaining, 0.5))

    def _queue(self, action: tuple) -> None:
        with self._cond:
            if self.outcome is not None or self._finished:
                raise CallEnded(self.outcome or "finishing")
            self._outbound.put(action)

    def send(self, response: Message) -> None:
        """Queues one response message (MultiRunnerItemResponse) for the client."""
        if self._unary:
            raise RuntimeError("send() is for ProcessRunnerItems calls; a unary handler returns its response")
        if not isinstance(response, service_pb2.MultiRunnerItemResponse):
            raise TypeError(f"ProcessRunnerItems sends MultiRunnerItemResponse, not {type(response).__name__}")
        self._queue(("msg", response))
        self._queued_any = True

    def send_initial_metadata(self, metadata: Sequence[tuple[str, str]] | dict[str, str]) -> None:
        """Queues the response's initial metadata; only before the first message."""
        if self._unary:
            raise RuntimeError("initial metadata is scripted for ProcessRunnerItems calls only")
        if self._queued_any:
            raise RuntimeError("initial metadata must come before any message and only once")
        pairs = list(metadata.items()) if isinstance(metadata, dict) else [tuple(p) for p in metadata]
        self._queue(("md", pairs))
        self._queued_any = True

    def end(self) -> None:
        """Ends the call with status OK (after the messages queued before). No-op once ended."""
        with self._cond:
            if self.outcome is not None or self._finished:
                return
            self._finished = True
            self._outbound.put(("end",))

    def abort(self, code: grpc.StatusCode, details: str = "") -> None:
        """Ends the call with gRPC status `code` and `details`. No-op once ended."""
        if code == grpc.StatusCode.OK:
            raise ValueError("abort needs an error code; use end() for OK")
        if self._unary:
            raise _UnaryAbort(code, details)
        with self._cond:
            if self.outcome is not None or self._finished:
                return
            self._finished = True
            self._outbound.put(("abort", code, details))

    def sleep(self, seconds: float) -> None:
        """Pauses; raises `CallEnded` when the call ends meanwhile."""
        self._wait(lambda: self.outcome is not None, seconds)
        if self.outcome is not None:
            raise CallEnded(self.outcome)

    def wait_until(self, predicate: Callable[[], Any], timeout: float = 30.0) -> Any:
        """Waits until `predicate()` is true; raises TimeoutError after `timeout` seconds and
        `CallEnded` when the call ends first."""
        deadline = time.monotonic() + timeout
        while True:
            value = predicate()  # tested without holding the API's lock
            if value:
                return value
            if self.outcome is not None:
                raise CallEnded(self.outcome)
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(f"call #{self.index}: condition not met within {timeout} s")
            with self._cond:
                self._cond.wait(min(remaining, 0.1))

    def wait_for_cancel(self, timeout: float | None = None) -> bool:
        """Waits until the call ends (client cancel, deadline, server stop); False on timeout."""
        return bool(self._wait(lambda: self.outcome is not None, timeout))

    def wait_closed(self, timeout: float | None = None) -> bool:
        """Waits until the client closes its request side or the call ends; False on timeout."""
        return bool(self._wait(lambda: self.client_closed or self.outcome is not None, timeout))

"""The loopback stand-in of the platform API: a real gRPC server on a loopback address.

It serves `ProcessRunnerItems` (bidirectional), `PostRunnerReplicaTaskMetrics` and
`PostAnnotations`, records every call, and lets tests script what each call receives. See the
package documentation (`loopback_api`) for the scripting API.
"""

from __future__ import annotations

import ipaddress
import itertools
import queue
import threading
import time
import traceback
from concurrent import futures
from typing import Any, Callable, Iterable, Iterator, Sequence

import grpc
from google.protobuf.message import Message

from loopback_api import items as _items
from loopback_api import steps as _steps
from morvane_grpc.grpc.api import resources_pb2, service_pb2, service_pb2_grpc
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

MiB = 1024 * 1024
DEFAULT_MAX_MESSAGE_LENGTH = 512 * MiB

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

_UNARY_KINDS = {POST_ANNOTATIONS: ANNOTATIONS, POST_METRICS: METRICS}
_UNARY_RESPONSE_TYPES = {
    POST_ANNOTATIONS: service_pb2.MultiAnnotationResponse,
    POST_METRICS: service_pb2.BaseResponse,
}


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


class _Servicer(service_pb2_grpc.APIServicer):
    def __init__(self, api: "LoopbackAPI") -> None:
        self._api = api

    def ProcessRunnerItems(self, request_iterator, context):  # noqa: N802 - gRPC method name
        return self._api._serve_stream(request_iterator, context)

    def PostRunnerReplicaTaskMetrics(self, request, context):  # noqa: N802
        return self._api._serve_unary(POST_METRICS, request, context)

    def PostAnnotations(self, request, context):  # noqa: N802
        return self._api._serve_unary(POST_ANNOTATIONS, request, context)


_default_annotations_handler = _items.store_annotations


def _default_metrics_handler(request: Message, call: Call) -> Message:
    return service_pb2.BaseResponse(status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Ok"))


_DEFAULT_UNARY_HANDLERS = {POST_ANNOTATIONS: _default_annotations_handler, POST_METRICS: _default_metrics_handler}


def _is_loopback_host(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class LoopbackAPI:
    """A scriptable stand-in of the platform API on a loopback address.

    Args:
        host: loopback address to bind (127.0.0.1 by default; only loopback hosts are accepted).
        port: port to bind; 0 picks a free one (kept across stop/start).
        max_message_length: largest message accepted and sent, in bytes (512 MiB by default).
        max_workers: server threads; every open stream holds one.
        req_id_prefix: when a stream sends its first message without scripted initial metadata,
            the server sends ("req_id", prefix + call index) as initial metadata first. None
            sends no initial metadata of its own (the client then receives empty metadata).
        tls: optional (private key PEM, certificate chain PEM) to serve TLS; `base_url` is then
            an https URL.
        bdp_probe: False keeps every stream's flow-control window at gRPC's default (64 KiB): gRPC then
            grows no window from its bandwidth estimate, which a loaded machine makes large, so a client
            sends at most that far ahead of what a slow API reads.

    `read_pause` (seconds, 0 by default, may be changed at any time) makes the API read slowly: each
    `ProcessRunnerItems` call waits that long before taking each client message after the opening one from gRPC,
    as an API that stores every output as it reads it; meanwhile gRPC's flow control holds the client's further
    messages back.

    `keep_read_requests` (True by default, may be changed at any time): False makes a call forget each client
    message once its script has taken it with `recv()` (its place in `requests` holds None), so that an API that
    reads millions of outputs does not keep them all.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        max_message_length: int = DEFAULT_MAX_MESSAGE_LENGTH,
        max_workers: int = 64,
        req_id_prefix: str | None = "loopback-req-",
        tls: tuple[bytes, bytes] | None = None,
        bdp_probe: bool = True,
    ) -> None:
        if not _is_loopback_host(host):
            raise ValueError(f"the loopback API binds loopback addresses only, not {host!r}")
        self.host = host
        self._port = port
        self.max_message_length = max_message_length
        self.max_workers = max_workers
        self.req_id_prefix = req_id_prefix
        self.tls = tls
        self.bdp_probe = bdp_probe
        self._cond = threading.Condition(threading.RLock())
        self._server: grpc.Server | None = None
        self._stopping = False
        self._counter = itertools.count(1)
        self._calls: list[Call] = []
        self._work_scripts: list[tuple[bool | None, Any]] = []
        self._control_scripts: list[Any] = []
        self._default_scripts: dict[str, Any] = {}
        self._unary_scripts: dict[str, list[Any]] = {POST_ANNOTATIONS: [], POST_METRICS: []}
        self._unary_defaults: dict[str, Any] = dict(_DEFAULT_UNARY_HANDLERS)
        self._listeners: list[Callable[[Call], None]] = []
        self.script_errors: list[tuple[Call, BaseException]] = []
        self.read_pause = 0.0
        self.keep_read_requests = True

    # ---- life cycle -------------------------------------------------------------------------

    def start(self) -> "LoopbackAPI":
        """Starts serving (again, on the same port, after `stop`). Returns the API."""
        if self._server is not None:
            return self
        options = [
            ("grpc.max_receive_message_length", self.max_message_length),
            ("grpc.max_send_message_length", self.max_message_length),
            ("grpc.so_reuseport", 0),
        ]
        if not self.bdp_probe:
            options.append(("grpc.http2.bdp_probe", 0))
        server = grpc.server(
            futures.ThreadPoolExecutor(max_workers=self.max_workers, thread_name_prefix="loopback-api"),
            options=options,
        )
        service_pb2_grpc.add_APIServicer_to_server(_Servicer(self), server)
        address = f"[{self.host}]:{self._port}" if ":" in self.host else f"{self.host}:{self._port}"
        if self.tls is not None:
            credentials = grpc.ssl_server_credentials([self.tls])
            port = server.add_secure_port(address, credentials)
        else:
            port = server.add_insecure_port(address)
        if not port:
            raise RuntimeError(f"the loopback API could not bind {address}")
        self._port = port
        server.start()
        self._server = server
        return self

    def stop(self, grace: float | None = None) -> None:
        """Stops serving; open calls end with outcome "server_stopped". Recordings are kept."""
        server = self._server
        if server is None:
            return
        with self._cond:
            self._stopping = True
        try:
            server.stop(grace).wait()
        finally:
            for call in self.calls:
                if call.outcome is None:
                    self._finish(call, "server_stopped", None, None)
            with self._cond:
                self._server = None
                self._stopping = False

    def __enter__(self) -> "LoopbackAPI":
        return self.start()

    def __exit__(self, *exc: Any) -> None:
        self.stop()

    @property
    def running(self) -> bool:
        return self._server is not None

    @property
    def port(self) -> int:
        return self._port

    @property
    def address(self) -> str:
        """"host:port" of the server (a gRPC target)."""
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"{host}:{self._port}"

    @property
    def base_url(self) -> str:
        """The API base for clients: "http://host:port" (or https with TLS)."""
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://{self.address}"

    # ---- scripting --------------------------------------------------------------------------

    def script_work(self, script: Any, primary: bool | None = None) -> None:
        """Queues a script for the next work stream: primary=True only the primary loop's,
        False only another loop's, None either. Each script serves exactly one call, first in,
        first out (the first queued script whose filter matches)."""
        self._check_script(script)
        with self._cond:
            self._work_scripts.append((primary, script))

    def script_control(self, script: Any) -> None:
        """Queues a script for the next control stream (first in, first out)."""
        self._check_script(script)
        with self._cond:
            self._control_scripts.append(script)

    def set_default_script(self, kind: str, script: Any | None) -> None:
        """Script for every stream of `kind` ("primary", "work", "control") that finds no queued
        script; None restores the default: hold the call until it is cancelled."""
        if kind not in STREAM_KINDS:
            raise ValueError(f"kind must be one of {STREAM_KINDS}, not {kind!r}")
        if script is not None:
            self._check_script(script)
        with self._cond:
            if script is None:
                self._default_scripts.pop(kind, None)
            else:
                self._default_scripts[kind] = script

    def script_unary(self, method: str, handler: Any) -> None:
        """Queues a one-shot handler for the next call of `method` ("PostAnnotations" or
        "PostRunnerReplicaTaskMetrics"); see `set_unary_handler` for the handler forms."""
        self._check_method(method)
        with self._cond:
            self._unary_scripts[method].append(handler)

    def set_unary_handler(self, method: str, handler: Any | None) -> None:
        """Handler of every call of `method` that finds no queued one; None restores the built-in
        default (all annotations stored / metrics accepted, status SUCCESS).

        A handler is a response message; a callable `(request, call) -> response`; an `abort(...)`
        step; or a list of these and `sleep(...)` steps, run in order until one gives a response
        or aborts."""
        self._check_method(method)
        with self._cond:
            self._unary_defaults[method] = handler if handler is not None else _DEFAULT_UNARY_HANDLERS[method]

    def pending_scripts(self) -> dict[str, int]:
        """How many queued scripts no call has taken yet, per queue."""
        with self._cond:
            return {
                "work": len(self._work_scripts),
                "control": len(self._control_scripts),
                POST_ANNOTATIONS: len(self._unary_scripts[POST_ANNOTATIONS]),
                POST_METRICS: len(self._unary_scripts[POST_METRICS]),
            }

    def add_listener(self, listener: Callable[[Call], None]) -> None:
        """Calls `listener(call)` whenever a call ends (on the thread that ends it)."""
        with self._cond:
            self._listeners.append(listener)

    @staticmethod
    def _check_script(script: Any) -> None:
        if isinstance(script, (list, tuple)):
            for step in script:
                _steps.as_step(step)
        elif not (callable(script) or isinstance(script, (_steps.Step, Message))):
            raise TypeError(f"a script is a list of steps or a callable, not {script!r}")

    @staticmethod
    def _check_method(method: str) -> None:
        if method not in _UNARY_KINDS:
            raise ValueError(f"method must be one of {sorted(_UNARY_KINDS)}, not {method!r}")

    # ---- recordings -------------------------------------------------------------------------

    @property
    def calls(self) -> list[Call]:
        """Every call so far, in arrival order (a snapshot list)."""
        with self._cond:
            return list(self._calls)

    def calls_of(self, kind: str | None = None, method: str | None = None) -> list[Call]:
        """The calls of one kind and/or method, in arrival order."""
        with self._cond:
            return [
                c for c in self._calls if (kind is None or c.kind == kind) and (method is None or c.method == method)
            ]

    def annotations(self) -> list[Message]:
        """Every annotation posted with PostAnnotations so far, in posting order (whatever the
        handler answered)."""
        with self._cond:
            calls = [c for c in self._calls if c.method == POST_ANNOTATIONS and c.requests]
        return [a for c in calls for a in c.requests[0].annotations]

    def stored_annotations(self) -> list[Message]:
        """The annotations that the API answered as stored, in posting order: those of PostAnnotations
        calls that ended OK with status SUCCESS, and with MIXED_STATUS those whose entry in the response
        has the status ANNOTATION_SUCCESS. A call whose client gave up before the answer stores nothing."""
        with self._cond:
            calls = [c for c in self._calls if c.method == POST_ANNOTATIONS and c.outcome == "ok" and c.responses]
        stored = []
        for c in calls:
            response = c.responses[-1]
            posted = c.requests[0].annotations
            if response.status.code == status_code_pb2.SUCCESS:
                stored.extend(posted)
            elif response.status.code == status_code_pb2.MIXED_STATUS:
                results = response.annotations
                stored.extend(a for i, a in enumerate(posted)
                              if i < len(results) and results[i].status.code == status_code_pb2.ANNOTATION_SUCCESS)
        return stored

    def notices(self) -> list[str]:
        """The names of the task notices among the posted annotations (their data's metadata
        "runner_notice"), in posting order."""
        return [a.data.metadata["runner_notice"] for a in self.annotations() if "runner_notice" in a.data.metadata]

    def wait_for(self, predicate: Callable[[], Any], timeout: float = 10.0, message: str | None = None) -> Any:
        """Waits until `predicate()` is true (re-tested at every recorded event and every 0.1 s);
        returns its value; raises TimeoutError after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while True:
            # Tested without holding the API's lock, so a predicate may look at anything.
            value = predicate()
            if value:
                return value
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise TimeoutError(message or f"condition not met within {timeout} s; calls: {self.calls}")
            with self._cond:
                self._cond.wait(min(remaining, 0.1))

    def wait_for_calls(self, count: int = 1, kind: str | None = None, timeout: float = 10.0) -> list[Call]:
        """Waits until at least `count` calls of `kind` (any kind: None) have arrived and been
        classified; returns them."""
        def enough() -> list[Call] | None:
            found = self.calls_of(kind)
            if kind is None:
                found = [c for c in found if c.kind is not None or c.done]
            return found if len(found) >= count else None

        return self.wait_for(enough, timeout, f"fewer than {count} calls of kind {kind} within {timeout} s")

    def raise_script_errors(self) -> None:
        """Raises the first error of a failed script, if any (handy at the end of a test)."""
        with self._cond:
            errors = list(self.script_errors)
        if errors:
            call, error = errors[0]
            raise AssertionError(f"script of {call!r} failed: {error!r}") from error

    # ---- serving: internals -----------------------------------------------------------------

    def _new_call(self, method: str, context: grpc.ServicerContext) -> Call:
        call = Call(self, next(self._counter), method, context)
        with self._cond:
            self._calls.append(call)
            self._cond.notify_all()
        # gRPC refuses the callback of an RPC that has already ended (a client that cancelled its call before
        # a serving thread took it up): such a call ends here.
        if not context.add_callback(lambda: self._on_rpc_done(call, context)):
            self._on_rpc_done(call, context)
        return call

    def _on_rpc_done(self, call: Call, context: grpc.ServicerContext) -> None:
        if call.outcome is not None:
            return
        if self._stopping:
            self._finish(call, "server_stopped", None, None)
            return
        remaining = None
        try:
            remaining = context.time_remaining()
        except Exception:  # noqa: BLE001 - best effort after termination
            pass
        if call.timeout is not None and remaining is not None and remaining <= 0.01:
            self._finish(call, "deadline", grpc.StatusCode.DEADLINE_EXCEEDED, None)
        else:
            self._finish(call, "cancelled", grpc.StatusCode.CANCELLED, None)

    def _finish(self, call: Call, outcome: str, code: grpc.StatusCode | None, details: str | None) -> None:
        with self._cond:
            if call.outcome is not None:
                return
            call.outcome = outcome
            call.code = code
            call.details = details
            call.ended_at = time.monotonic()
            call._outbound.put(("done",))
            self._cond.notify_all()
            listeners = list(self._listeners)
        for listener in listeners:
            try:
                listener(call)
            except Exception:  # noqa: BLE001 - a listener must not break serving
                traceback.print_exc()

    def _read_requests(self, call: Call, request_iterator: Iterable[Message]) -> None:
        requests = iter(request_iterator)
        try:
            while True:
                if self.read_pause > 0 and call.requests:  # the opening message is read at once
                    time.sleep(self.read_pause)
                message = next(requests, None)
                if message is None:
                    break
                with self._cond:
                    call.requests.append(message)
                    self._cond.notify_all()
        except Exception:  # noqa: BLE001 - the call was cancelled or failed; its outcome tells
            return
        with self._cond:
            call.client_closed = True
            self._cond.notify_all()

    @staticmethod
    def _classify(call: Call) -> str:
        opening = call.opening
        if opening is not None and opening.runner_id.startswith("control-"):
            return CONTROL
        if (call.request_id or "").endswith("-p"):
            return PRIMARY
        return WORK

    def _take_stream_script(self, kind: str) -> tuple[Any, str]:
        with self._cond:
            if kind == CONTROL:
                if self._control_scripts:
                    return self._control_scripts.pop(0), "queued"
            else:
                for i, (primary, script) in enumerate(self._work_scripts):
                    if primary is None or primary == (kind == PRIMARY):
                        del self._work_scripts[i]
                        return script, "queued"
            if kind in self._default_scripts:
                return self._default_scripts[kind], "default"
        return HOLD, "hold"

    def _run_script(self, call: Call, script: Any) -> None:
        try:
            if isinstance(script, (list, tuple, _steps.Step, Message)):
                for step in script if isinstance(script, (list, tuple)) else [script]:
                    step = _steps.as_step(step)
                    step.run(call)
                    if step.terminal:
                        break
            else:
                script(call)
            # A script that did not end the call: the server waits for the client to close its
            # request side (or for the call to end), then ends the call with OK.
            if not call._finished:
                call.wait_closed()
                call.end()
        except CallEnded:
            pass
        except BaseException as error:  # noqa: BLE001 - reported through the recording
            with self._cond:
                call.error = error
                self.script_errors.append((call, error))
            with self._cond:
                if call.outcome is None and not call._finished:
                    call._finished = True
                    call._outbound.put(("fail", f"loopback script failed: {error!r}"))

    def _serve_stream(self, request_iterator: Iterator[Message], context: grpc.ServicerContext) -> Iterator[Message]:
        call = self._new_call(PROCESS_RUNNER_ITEMS, context)
        threading.Thread(
            target=self._read_requests, args=(call, request_iterator), name=f"loopback-read-{call.index}", daemon=True
        ).start()
        return self._respond(call, context)

    def _respond(self, call: Call, context: grpc.ServicerContext) -> Iterator[Message]:
        call._wait(lambda: call.requests or call.client_closed or call.outcome is not None, None)
        with self._cond:
            call.kind = self._classify(call)
            self._cond.notify_all()
        if call.outcome is not None:
            return
        if not call.requests:  # closed without an opening message: nothing to serve
            self._finish(call, "ok", grpc.StatusCode.OK, None)
            return
        script, origin = self._take_stream_script(call.kind)
        call.script = origin
        call._read_pos = 1  # the opening message is not offered to the script's recv()
        threading.Thread(
            target=self._run_script, args=(call, script), name=f"loopback-script-{call.index}", daemon=True
        ).start()
        while True:
            action = call._outbound.get()
            tag = action[0]
            if tag == "msg":
                if call.initial_metadata is None:
                    metadata = []
                    if self.req_id_prefix is not None:
                        metadata = [("req_id", f"{self.req_id_prefix}{call.index}")]
                        if not self._send_initial_metadata(context, metadata):
                            return
                    call.initial_metadata = metadata
                with self._cond:
                    call.responses.append(action[1])
                    self._cond.notify_all()
                yield action[1]
            elif tag == "md":
                if not self._send_initial_metadata(context, action[1]):
                    return
                call.initial_metadata = list(action[1])
            elif tag == "end":
                self._finish(call, "ok", grpc.StatusCode.OK, None)
                return
            elif tag == "abort":
                context.set_code(action[1])
                context.set_details(action[2])
                self._finish(call, "aborted", action[1], action[2])
                return
            elif tag == "fail":
                context.set_code(grpc.StatusCode.INTERNAL)
                context.set_details(action[1])
                self._finish(call, "error", grpc.StatusCode.INTERNAL, action[1])
                return
            else:  # "done": the call ended from outside (cancel, deadline, stop)
                return

    @staticmethod
    def _send_initial_metadata(context: grpc.ServicerContext, metadata: Sequence[tuple[str, str]]) -> bool:
        try:
            context.send_initial_metadata(metadata)
            return True
        except Exception:  # noqa: BLE001 - the call ended meanwhile; its outcome tells
            return False

    def _take_unary_handler(self, method: str) -> tuple[Any, str]:
        with self._cond:
            if self._unary_scripts[method]:
                return self._unary_scripts[method].pop(0), "queued"
            return self._unary_defaults[method], "handler"

    def _serve_unary(self, method: str, request: Message, context: grpc.ServicerContext) -> Message:
        call = self._new_call(method, context)
        with self._cond:
            call.kind = _UNARY_KINDS[method]
            call.requests.append(request)
            call.client_closed = True
            self._cond.notify_all()
        handler, call.script = self._take_unary_handler(method)
        abort: tuple[grpc.StatusCode, str] | None = None
        response = None
        try:
            response = self._run_unary_handler(handler, request, call)
            expected = _UNARY_RESPONSE_TYPES[method]
            if not isinstance(response, expected):
                raise TypeError(f"{method} handler returned {type(response).__name__}, not {expected.__name__}")
        except _UnaryAbort as signal:
            self._finish(call, "aborted", signal.code, signal.details)
            abort = (signal.code, signal.details)
        except CallEnded:
            return _UNARY_RESPONSE_TYPES[method]()
        except Exception as error:  # noqa: BLE001 - reported through the recording
            with self._cond:
                call.error = error
                self.script_errors.append((call, error))
            details = f"loopback handler failed: {error!r}"
            self._finish(call, "error", grpc.StatusCode.INTERNAL, details)
            abort = (grpc.StatusCode.INTERNAL, details)
        if abort is not None:
            context.abort(*abort)
        with self._cond:
            call.responses.append(response)
            self._cond.notify_all()
        self._finish(call, "ok", grpc.StatusCode.OK, None)
        return response

    @staticmethod
    def _run_unary_handler(handler: Any, request: Message, call: Call) -> Message:
        for part in handler if isinstance(handler, (list, tuple)) else [handler]:
            if isinstance(part, Message):
                return part
            if isinstance(part, _steps.Step):
                part.run(call)  # sleep, abort (raises), do, wait_for_cancel
                if call.outcome is not None:
                    # The call ended meanwhile (client deadline or cancel, server stop): nobody is
                    # waiting for a response any more.
                    raise CallEnded(call.outcome)
                continue
            if callable(part):
                response = part(request, call)
                if response is not None:
                    return response
                continue
            raise TypeError(f"not a unary handler: {part!r}")
        raise RuntimeError("the unary handler gave no response")

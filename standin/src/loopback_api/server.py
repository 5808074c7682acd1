"""The loopback stand-in of the platform API: a real gRPC server on a loopback address.

It serves `ProcessRunnerItems` (bidirectional), `PostRunnerReplicaTaskMetrics` and
`PostAnnotations`, records every call, and lets tests script what each call receives. See the
package documentation (`loopback_api`) for the scripting API.
"""

from __future__ import annotations

import ipaddress
import itertools
import threading
import time
from concurrent import futures
from typing import Any, Callable

import grpc
from google.protobuf.message import Message

from loopback_api import steps as _steps
from loopback_api.calls import POST_ANNOTATIONS, POST_METRICS, STREAM_KINDS, Call
from loopback_api.serving import _DEFAULT_UNARY_HANDLERS, _UNARY_KINDS, _Servicer, _Serving
from morvane_grpc.grpc.api import service_pb2_grpc
from morvane_grpc.grpc.api.status import status_code_pb2

MiB = 1024 * 1024
DEFAULT_MAX_MESSAGE_LENGTH = 512 * MiB


def _is_loopback_host(host: str) -> bool:
    if host == "localhost":
        return True
    try:
        return ipaddress.ip_address(host).is_loopback
    except ValueError:
        return False


class LoopbackAPI(_Serving):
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
        has the status ANNOTATION_SUCCESS, and those of calls whose handler stored them before it failed the
        call (items.store_then_fail). A call whose client gave up before the answer stores nothing."""
        with self._cond:
            calls = [c for c in self._calls if c.method == POST_ANNOTATIONS and c.requests
                     and ((c.outcome == "ok" and c.responses) or c.stored_unanswered)]
        stored = []
        for c in calls:
            if c.stored_unanswered:
                stored.extend(c.requests[0].annotations)
                continue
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

"""How the loopback API serves its calls: the gRPC servicer, the default answers of the unary methods, and the
serving side of `LoopbackAPI` (recording each call, classifying it, running its script, ending it)."""

from __future__ import annotations

import threading
import time
import traceback
from typing import TYPE_CHECKING, Any, Iterable, Iterator, Sequence

import grpc
from google.protobuf.message import Message

from loopback_api import items as _items
from loopback_api import steps as _steps
from loopback_api.calls import (
    ANNOTATIONS,
    CONTROL,
    HOLD,
    METRICS,
    POST_ANNOTATIONS,
    POST_METRICS,
    PRIMARY,
    PROCESS_RUNNER_ITEMS,
    WORK,
    Call,
    CallEnded,
    _UnaryAbort,
)
from morvane_grpc.grpc.api import service_pb2, service_pb2_grpc
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

if TYPE_CHECKING:
    from loopback_api.server import LoopbackAPI

_UNARY_KINDS = {POST_ANNOTATIONS: ANNOTATIONS, POST_METRICS: METRICS}
_UNARY_RESPONSE_TYPES = {
    POST_ANNOTATIONS: service_pb2.MultiAnnotationResponse,
    POST_METRICS: service_pb2.BaseResponse,
}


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


class _Serving:
    """The serving side of `LoopbackAPI`, called by gRPC's threads through `_Servicer`."""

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
                pause = self.read_pause if call.read_pause is None else call.read_pause
                if pause > 0 and call.requests:  # the opening message is read at once
                    time.sleep(pause)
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
                if not context.is_active():
                    # gRPC may show a client's cancel to the server as the end of the client's messages first; the
                    # script then ends a call that was cancelled, which the call's end labels.
                    return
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

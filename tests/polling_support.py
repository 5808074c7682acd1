"""Runners served by the loopback stand-in API, for the work-polling tests."""

from __future__ import annotations

import atexit
import signal
import threading
import time

import grpc
import pytest
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2

import morvane_protocol.base_runner as br


class EchoModel(br.BaseRunner):
    """Upper-cases texts: unary one output per input; streaming `n_outputs` outputs per chunk; bidirectional one
    output per message. Records the items it saw and the free permits during each model call."""

    n_outputs = 3
    output_delay = 0.0

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.seen = []
        self.free_permits = []
        self.item_ids = []

    def _record(self, request):
        self.seen.append(request)
        self.item_ids.append(br.get_item_id())
        self.free_permits.append(self.input_semaphore._value)

    def runner_item_predict(self, request):
        self._record(request)
        return items.text_output(*[i.data.text.raw.upper() for i in request.post_model_outputs_request.inputs])

    def runner_item_generate(self, request):
        self._record(request)
        texts = [i.data.text.raw for i in request.post_model_outputs_request.inputs]
        for k in range(self.n_outputs):
            if self.output_delay:
                time.sleep(self.output_delay)
            yield items.text_output(f"{k}:" + ",".join(texts))

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            self._record(request)
            yield items.text_output(" ".join(i.data.text.raw.upper() for i in request.post_model_outputs_request.inputs))

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))


class EndsWithItsReadPending(grpc.RpcError, grpc.Call):
    """A work call as gRPC may leave it after a failed connection attempt: its status comes (the done callbacks
    run, it is no longer active) while a read under way never returns. Everything else is the real call's."""

    def __init__(self, call):
        self._call = call
        self._lock = threading.Lock()
        self._callbacks = []
        self._code = None
        self.released = threading.Event()  # set at the test's end: the stranded read then returns

    def end(self, code):
        with self._lock:
            self._code = code
            callbacks, self._callbacks = self._callbacks, []
        self._call.cancel()  # the API sees the call go
        for fn in callbacks:
            fn(self)

    def __iter__(self):
        return self

    def __next__(self):
        self.released.wait()
        raise self

    def is_active(self):
        return self._code is None

    def code(self):
        return self._code

    def details(self):
        return "failed to connect to all addresses"

    def add_done_callback(self, fn):
        with self._lock:
            if self._code is None:
                self._callbacks.append(fn)
                return True
        fn(self)
        return False

    def cancel(self):
        if self._code is not None:
            return False  # as gRPC: an ended call is not cancelled again
        self.end(grpc.StatusCode.CANCELLED)
        self.released.set()
        return True

    def done(self):
        return self._code is not None

    def cancelled(self):
        return self._code is grpc.StatusCode.CANCELLED

    def running(self):
        return self._code is None

    def initial_metadata(self):
        return self._call.initial_metadata()

    def trailing_metadata(self):
        return self._call.trailing_metadata()

    def time_remaining(self):
        return self._call.time_remaining()


class FirstCallEndsWithItsReadPending:
    """A stub whose first work call is an EndsWithItsReadPending (`first`, once made); the rest are real."""

    def __init__(self, stub):
        self.stub = stub
        self.first = None

    def ProcessRunnerItems(self, *args, **kwargs):
        call = self.stub.ProcessRunnerItems(*args, **kwargs)
        if self.first is not None:
            return call
        self.first = EndsWithItsReadPending(call)
        return self.first


@pytest.fixture
def fast_retry(monkeypatch):
    """Pauses after recoverable failures of 0.05 s instead of 1 s."""
    monkeypatch.setattr(br, "TIME_BEFORE_RETRY", 0.05)


@pytest.fixture
def serve(api, fast_retry):
    """serve(model_cls=EchoModel, num_parallel_polls=1, max_batch_inputs=None) starts the long-poll loop of a new
    runner on a thread; at the end of the test every runner is stopped, its exit hook dropped and the SIGTERM
    handler put back."""
    started = []
    previous = signal.getsignal(signal.SIGTERM)

    def start(model_cls=EchoModel, num_parallel_polls=1, max_batch_inputs=None, **kwargs):
        runner = model_cls("runner-1", "np-1", "cc-1", user_id="u", pat="p", base_url=api.base_url,
                           num_parallel_polls=num_parallel_polls, **kwargs)
        if max_batch_inputs is not None:
            runner.max_batch_inputs = max_batch_inputs
            runner.input_semaphore = br.MultiAcquireSemaphore(max_batch_inputs)
        runner.failure = None

        def run():
            try:
                runner._long_poll_loop()
            except BaseException as exc:  # noqa: BLE001 - the test looks at it
                runner.failure = exc

        runner.thread = threading.Thread(target=run, daemon=True)
        runner.thread.start()
        started.append(runner)
        return runner

    yield start
    try:
        for runner in started:
            runner.stop()
            runner.thread.join(15)
            assert not runner.thread.is_alive(), "a polling loop did not end after stop()"
    finally:
        for runner in started:
            atexit.unregister(runner.stop)
        signal.signal(signal.SIGTERM, previous)


def answered(call, n=1, timeout=10.0):
    """The client messages after the opening message, once `n` of them have arrived."""
    call.wait_requests(n + 1, timeout=timeout)
    return call.requests[1:]

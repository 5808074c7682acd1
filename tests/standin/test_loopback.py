"""The loopback API driven by a small client made from the generated stubs."""

import queue
import subprocess
import sys
import time

import grpc
import pytest

from loopback_api import (
    LoopbackAPI,
    ThrottledLink,
    abort,
    do,
    end,
    initial_metadata,
    items,
    recv,
    send,
    sleep,
    wait_for_cancel,
    wait_until,
)
from morvane_grpc.grpc.api import resources_pb2, service_pb2, service_pb2_grpc
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

MiB = 1024 * 1024


class Stream:
    """One ProcessRunnerItems call whose request side is fed from a queue, like a runner's."""

    def __init__(self, stub, request_id, runner_id="runner-1", timeout=10.0, auth=("authorization", "Key pat-1")):
        self.requests = queue.SimpleQueue()
        self.opening = service_pb2.PostRunnerItemOutputsRequest(
            user_app_id=resources_pb2.UserAppIDSet(user_id="user-1"),
            runner_id=runner_id,
            nodepool_id="nodepool-1",
            compute_cluster_id="cluster-1",
            runner_replica_id="replica-1",
            status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START, description="Success"),
        )
        self.requests.put(self.opening)
        self.call = stub.ProcessRunnerItems(
            self._iterate(), metadata=[("x-request-id", request_id), auth], timeout=timeout, wait_for_ready=False
        )

    def _iterate(self):
        while (message := self.requests.get()) is not None:
            yield message

    def post(self, message):
        self.requests.put(message)

    def close(self):
        self.requests.put(None)

    def responses(self):
        """Every remaining response, then the final status code (or the error's code)."""
        received = []
        try:
            for response in self.call:
                received.append(response)
        except grpc.RpcError as error:
            return received, error.code(), error.details()
        return received, self.call.code(), self.call.details()


@pytest.fixture
def stub(api):
    channel = grpc.insecure_channel(api.address)
    streams = []

    class Opener:
        raw = service_pb2_grpc.APIStub(channel)

        def open(self, request_id, **kwargs):
            stream = Stream(self.raw, request_id, **kwargs)
            streams.append(stream)
            return stream

    yield Opener()
    for stream in streams:
        stream.close()
        stream.call.cancel()
    channel.close()


def test_bidirectional_exchange_is_recorded(api, stub):
    item = items.unary_item("item-1", texts=["a", "b"])
    api.script_work([send(items.work(item)), recv()], primary=True)

    stream = stub.open("runner-" + "0" * 32 + "-p", timeout=30)
    first = next(stream.call)
    assert [i.id for i in first.runner_items] == ["item-1"]
    assert dict(stream.call.initial_metadata())["req_id"].startswith("loopback-req-")
    output = service_pb2.PostRunnerItemOutputsRequest(
        runner_id="runner-1",
        runner_item_id="item-1",
        status=status_pb2.Status(code=status_code_pb2.SUCCESS, description="Success"),
        runner_item_outputs=[items.text_output("out-a", "out-b")],
    )
    stream.post(output)
    stream.close()
    rest, code, _ = stream.responses()
    assert rest == [] and code == grpc.StatusCode.OK

    (call,) = api.calls_of(kind="primary")
    assert call.wait_done() == "ok"
    assert call.script == "queued"
    assert call.request_id == "runner-" + "0" * 32 + "-p"
    assert ("authorization", "Key pat-1") in call.metadata
    assert 25 < call.timeout <= 30.5
    assert call.opening == stream.opening
    assert call.requests[1].runner_item_id == "item-1"
    assert items.output_texts(call.requests[1]) == ["out-a", "out-b"]
    assert call.responses == [items.work(item)]
    assert call.client_closed
    assert api.pending_scripts()["work"] == 0


def test_scripts_are_matched_by_stream_kind(api, stub):
    api.script_work([send(items.work(items.unary_item("for-other"))), end()], primary=False)
    api.script_work([send(items.work(items.unary_item("for-primary"))), end()], primary=True)
    api.script_control([send(items.cancellation("item-9")), end()])

    got = {}
    for request_id, runner_id in [
        ("runner-control-" + "1" * 32, "control-runner-1"),
        ("runner-" + "2" * 32 + "-p", "runner-1"),
        ("runner-" + "3" * 32, "runner-1"),
    ]:
        stream = stub.open(request_id, runner_id=runner_id, timeout=None if "control" in runner_id else 10)
        responses, code, _ = stream.responses()
        assert code == grpc.StatusCode.OK
        got[runner_id + "/" + request_id[-2:]] = [i.id for r in responses for i in r.runner_items]

    assert got == {"control-runner-1/11": ["item-9"], "runner-1/-p": ["for-primary"], "runner-1/33": ["for-other"]}
    assert [c.kind for c in api.calls] == ["control", "primary", "work"]
    assert [c.timeout is None for c in api.calls] == [True, False, False]
    cancel = api.calls_of(kind="control")[0].responses[0]
    assert cancel.runner_items[0].processing_info.status.code == status_code_pb2.RUNNER_ITEM_CANCELLED


def test_control_script_waits_for_work_stream_progress(api, stub):
    def output_posted():
        return any(len(c.requests) >= 2 for c in api.calls_of(kind="primary"))

    api.script_control([wait_until(output_posted, timeout=10), send(items.cancellation("item-1"))])
    api.script_work([send(items.work(items.streaming_item("item-1"))), recv()], primary=True)
    control = stub.open("runner-control-" + "f" * 32, runner_id="control-runner-1", timeout=None)
    work = stub.open("runner-" + "f" * 32 + "-p")
    next(work.call)
    time.sleep(0.2)
    (control_call,) = api.calls_of(kind="control")
    assert control_call.responses == []  # still waiting for the output
    work.post(service_pb2.PostRunnerItemOutputsRequest(runner_item_id="item-1"))
    cancel = next(control.call)
    assert cancel.runner_items[0].id == "item-1"
    work.close()
    assert work.responses()[1] == grpc.StatusCode.OK
    assert control_call.is_active()  # the control stream stays open after the cancellation
    control.call.cancel()
    # The client's cancel can reach the server as a closed request side just before the cancellation
    # itself, and the script then ends the call with OK: either way the call ends now, not before.
    assert control_call.wait_done(timeout=10) in ("cancelled", "ok")


@pytest.mark.parametrize(
    "code, details",
    [(grpc.StatusCode.UNAVAILABLE, "try later"), (grpc.StatusCode.PERMISSION_DENIED, "no access")],
)
def test_abort_reaches_client_with_its_code(api, stub, code, details):
    api.script_work([send(items.work(items.unary_item("item-1"))), abort(code, details)])
    stream = stub.open("runner-" + "4" * 32)
    responses, got_code, got_details = stream.responses()
    assert len(responses) == 1
    assert (got_code, got_details) == (code, details)
    call = api.calls[0]
    call.wait_done()
    assert (call.outcome, call.code, call.details) == ("aborted", code, details)


@pytest.mark.parametrize("ending", ["cancel", "deadline", "server_stop"])
def test_unscripted_stream_is_held_until_it_ends(api, stub, ending):
    stream = stub.open("runner-" + "5" * 32, timeout=1.0 if ending == "deadline" else 30)
    call = api.wait_for_calls(1, kind="work")[0]
    assert call.script == "hold"
    time.sleep(0.2)
    assert call.is_active() and call.responses == []
    if ending == "cancel":
        stream.call.cancel()
    elif ending == "server_stop":
        api.stop()
    assert call.wait_done(timeout=10) == {"cancel": "cancelled", "deadline": "deadline", "server_stop": "server_stopped"}[ending]


def test_a_call_cancelled_before_a_serving_thread_takes_it_up_is_recorded_as_cancelled():
    # One serving thread, held by the first call: the second is cancelled by its client while it waits for the
    # thread, so its RPC has ended when the handler starts.
    with LoopbackAPI(max_workers=1) as api:
        channel = grpc.insecure_channel(api.address)
        stub = service_pb2_grpc.APIStub(channel)
        first = Stream(stub, "runner-" + "1" * 32, timeout=30)
        api.wait_for_calls(1)
        second = Stream(stub, "runner-" + "2" * 32, timeout=30)
        time.sleep(0.3)
        second.call.cancel()
        time.sleep(0.3)
        first.call.cancel()
        calls = api.wait_for_calls(2, timeout=10)
        assert [call.wait_done(timeout=10) for call in calls] == ["cancelled", "cancelled"]
        channel.close()


def test_server_restarts_on_the_same_port_and_keeps_recordings(api, stub):
    port = api.port
    api.script_work([send(items.work(items.unary_item("before"))), end()])
    assert stub.open("runner-" + "6" * 32).responses()[1] == grpc.StatusCode.OK
    api.stop()
    api.start()
    assert api.port == port
    api.script_work([send(items.work(items.unary_item("after"))), end()])
    responses, code, _ = stub.open("runner-" + "7" * 32).responses()
    assert code == grpc.StatusCode.OK and responses[0].runner_items[0].id == "after"
    assert [c.responses[0].runner_items[0].id for c in api.calls] == ["before", "after"]


@pytest.mark.parametrize(
    "req_id_prefix, script_metadata, expected",
    [
        ("loopback-req-", None, [("req_id", "loopback-req-1")]),
        ("loopback-req-", {"req_id": "r-9", "tracing-span-info": "span-1"}, [("req_id", "r-9"), ("tracing-span-info", "span-1")]),
        (None, None, []),
        ("loopback-req-", {}, []),
    ],
)
def test_initial_metadata(req_id_prefix, script_metadata, expected):
    with LoopbackAPI(req_id_prefix=req_id_prefix) as api, grpc.insecure_channel(api.address) as channel:
        script = [] if script_metadata is None else [initial_metadata(script_metadata)]
        api.script_work([*script, send(items.work(items.unary_item("item-1"))), end()])
        stream = Stream(service_pb2_grpc.APIStub(channel), "runner-" + "8" * 32)
        next(stream.call)
        assert [(m.key, m.value) for m in stream.call.initial_metadata()] == expected
        stream.close()
        assert api.calls[0].initial_metadata == expected


def test_callable_script_and_step_timing(api, stub):
    def echo(call):
        call.send(items.work(items.unary_item("item-1")))
        reply = call.recv(timeout=5)
        call.send(items.work(items.unary_item("echo-" + reply.runner_item_id)))
        call.end()

    api.script_work(echo)
    stream = stub.open("runner-" + "9" * 32)
    next(stream.call)
    stream.post(service_pb2.PostRunnerItemOutputsRequest(runner_item_id="x1"))
    assert next(stream.call).runner_items[0].id == "echo-x1"

    api.script_work([sleep(0.3), send(items.status_response(status_code_pb2.RUNNER_NEEDS_RETRY)), wait_for_cancel(0.2)])
    started = time.monotonic()
    stream = stub.open("runner-" + "a" * 32)
    first = next(stream.call)
    assert time.monotonic() - started >= 0.3
    assert first.status.code == status_code_pb2.RUNNER_NEEDS_RETRY
    stream.close()
    assert stream.responses()[1] == grpc.StatusCode.OK


@pytest.mark.loopback_api(raise_script_errors=False)
def test_failing_script_ends_call_with_internal_and_is_reported(api, stub):
    api.script_work([recv(timeout=0.2), send(items.work(items.unary_item("never")))])
    stream = stub.open("runner-" + "b" * 32)
    responses, code, details = stream.responses()
    assert responses == [] and code == grpc.StatusCode.INTERNAL and "loopback script failed" in details
    assert api.calls[0].outcome == "error"
    assert isinstance(api.calls[0].error, TimeoutError)
    with pytest.raises(AssertionError, match="TimeoutError"):
        api.raise_script_errors()


def test_large_request_is_accepted(api, stub):
    api.script_work([recv(timeout=60), end()])
    stream = stub.open("runner-" + "c" * 32, timeout=60)
    big = service_pb2.RunnerItemOutput(raw_response=b"x" * (130 * MiB))
    stream.post(service_pb2.PostRunnerItemOutputsRequest(runner_item_id="big", runner_item_outputs=[big]))
    del big
    stream.close()
    assert stream.responses()[1] == grpc.StatusCode.OK
    received = api.calls[0].requests[1]
    assert received.runner_item_id == "big"
    assert len(received.runner_item_outputs[0].raw_response) == 130 * MiB


def test_a_throttled_link_holds_the_clients_bytes_while_stopped_or_at_its_limit_and_carries_them_whole_after(api):
    api.script_work([recv(timeout=60), end()])
    with ThrottledLink(api.address, bytes_per_second=4 * MiB) as link:
        channel = grpc.insecure_channel(link.address)
        try:
            stream = Stream(service_pb2_grpc.APIStub(channel), "runner-" + "d" * 32, timeout=60)
            (call,) = api.wait_for_calls(1)
            link.rate = 0
            carried = link.carried
            stream.post(service_pb2.PostRunnerItemOutputsRequest(
                runner_item_id="big", runner_item_outputs=[service_pb2.RunnerItemOutput(raw_response=b"x" * MiB)]))
            time.sleep(0.5)
            # At most the piece that was under way when the rate fell.
            assert link.carried - carried <= 4 * MiB / 100 + 1
            assert len(call.requests) == 1
            link.rate = 4 * MiB
            link.limit = carried + 256 * 1024  # then 256 KiB more, and no further
            time.sleep(0.5)
            assert link.carried == carried + 256 * 1024
            assert len(call.requests) == 1
            link.limit = None
            stream.close()
            assert stream.responses()[1] == grpc.StatusCode.OK
        finally:
            channel.close()
    assert len(call.requests[1].runner_item_outputs[0].raw_response) == MiB
    assert link.carried > MiB


def test_unary_handlers_are_scripted_and_recorded(api):
    with grpc.insecure_channel(api.address) as channel:
        raw = service_pb2_grpc.APIStub(channel)
        request = service_pb2.PostRunnerReplicaTaskMetricsRequest(
            runner_replica_task_metrics=[resources_pb2.RunnerReplicaTaskMetrics(task_id="t1", frames_processed=3)]
        )
        api.script_unary("PostRunnerReplicaTaskMetrics", items.metrics_response(status_code_pb2.FAILURE, "full"))
        api.script_unary("PostRunnerReplicaTaskMetrics", [sleep(0.05), abort(grpc.StatusCode.UNAVAILABLE, "down")])
        assert raw.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.FAILURE
        with pytest.raises(grpc.RpcError) as info:
            raw.PostRunnerReplicaTaskMetrics(request)
        assert info.value.code() == grpc.StatusCode.UNAVAILABLE
        assert raw.PostRunnerReplicaTaskMetrics(request).status.code == status_code_pb2.SUCCESS
    calls = api.calls_of(kind="metrics")
    assert [c.outcome for c in calls] == ["ok", "aborted", "ok"]
    assert [c.script for c in calls] == ["queued", "queued", "handler"]
    assert calls[0].requests == [request]


def test_do_step_and_items_helpers(api, stub):
    seen = []
    api.script_work([*(send(m) for m in items.bidi_messages("bidi-1", [["a"], ["b", "c"]])), do(seen.append), end()])
    responses, code, _ = stub.open("runner-" + "d" * 32).responses()
    assert code == grpc.StatusCode.OK and seen == [api.calls[0]]
    assert [len(r.runner_items[0].post_model_outputs_request.inputs) for r in responses[:2]] == [1, 2]
    assert {r.runner_items[0].processing_info.runner_method_type for r in responses[:2]} == {resources_pb2.STREAMING_STREAMING}
    assert responses[2].status.code == status_code_pb2.RUNNER_STREAM_END and not responses[2].runner_items

    request = items.auto_annotation_request("7f3a", "https://127.0.0.1:1/video.mp4")
    item = items.auto_annotation_item("task-7f3a-1", request)
    assert item.WhichOneof("request") == "auto_annotation_request"
    assert item.auto_annotation_request.task.input_source.type == resources_pb2.TaskInputSource.INPUT
    empty = items.runner_item("i", n_inputs=0)
    assert empty.HasField("post_model_outputs_request") and not empty.post_model_outputs_request.inputs
    assert not items.runner_item("i", with_request=False).HasField("post_model_outputs_request")


def test_command_line_serves_items_and_exits():
    proc = subprocess.Popen(
        [sys.executable, "-m", "loopback_api", "--port", "0", "--unary", "1", "--inputs", "1", "--exit-after-items"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        line = proc.stdout.readline()
        assert "serving on http://127.0.0.1:" in line, line + proc.stderr.read()
        address = line.rsplit("//", 1)[1].strip()
        with grpc.insecure_channel(address) as channel:
            stream = Stream(service_pb2_grpc.APIStub(channel), "runner-" + "e" * 32 + "-p")
            item = next(stream.call).runner_items[0]
            assert item.id == "demo-unary-0"
            stream.post(
                service_pb2.PostRunnerItemOutputsRequest(
                    runner_item_id=item.id, runner_item_outputs=[items.text_output("HELLO 0")]
                )
            )
            stream.close()
            assert stream.responses()[1] == grpc.StatusCode.OK
        out, _ = proc.communicate(timeout=20)
        assert proc.returncode == 0
        assert "outputs=['HELLO 0']" in out
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()

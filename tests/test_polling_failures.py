"""What the polling loop does with the API's response statuses, with failures of items and of the connection,
and with cancellations; lazy sequences that end early give back what they hold."""

import asyncio
import re
import threading
import types
import time

import grpc
import pytest
from loopback_api import abort, end, items, recv, send, sleep, wait_for_cancel, wait_until
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2
from polling_support import EchoModel, FirstCallEndsWithItsReadPending, answered
from support import wait_until as wait_for

import morvane_protocol.base_runner as br
from morvane_protocol.utils.health import HealthProbeRequestHandler

FAILED = status_code_pb2.RUNNER_PROCESSING_FAILED


@pytest.fixture
def aborted(monkeypatch):
    """Registers an abort callback for the test; returns the ids it was called with."""
    ids = []
    br.register_item_abort_callback(ids.append)
    yield ids
    br.register_item_abort_callback(br._default_abort_callback)


def primary_calls(api):
    return api.calls_of(kind="primary")


def next_item(api, item_id):
    """Queues a good unary item behind the scripts queued so far; the returned function waits until the runner
    has answered it, which shows that the loop goes on serving."""
    api.script_work([send(items.work(items.unary_item(item_id))), recv()], primary=True)

    def wait():
        api.wait_for(lambda: any(len(c.requests) > 1 and c.requests[1].runner_item_id == item_id
                                 for c in primary_calls(api)))

    return wait


# ---------------------------------------------------------------------------------------------
# Response statuses
# ---------------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "first, outcome",
    [
        (items.status_response(status_code_pb2.RUNNER_NEEDS_RETRY), "cancelled"),
        (items.status_response(status_code_pb2.CONN_DOES_NOT_EXIST), "cancelled"),
        (items.status_response(status_code_pb2.FAILURE, "boom"), "cancelled"),
        (items.work(), "cancelled"),  # SUCCESS without items: nothing to do
        (items.stream_end(), "ok"),  # the client's stream ended before any item: the runner closes its side
    ],
    ids=["needs-retry", "conn-does-not-exist", "failure-status", "no-items", "stream-end"],
)
def test_control_statuses_end_the_exchange_without_running_the_model(api, serve, monkeypatch, first, outcome):
    monkeypatch.setattr(br, "TIME_TO_WAIT_FOR_DELETION", 0.05)
    api.script_work([send(first), wait_for_cancel(5)] if outcome == "cancelled" else [send(first)], primary=True)
    served = next_item(api, "after-status")
    runner = serve()
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done() == outcome
    assert len(call.requests) == 1  # the opening message only
    served()
    assert [r.id for r in runner.seen] == ["after-status"]


def test_cancelled_item_triggers_the_abort_and_is_drained(api, serve, aborted):
    # The API ends the call after the cancellation; the runner reads what is left of it and drops it.
    api.script_work([send(items.cancellation("gone-1")), send(items.work(items.unary_item("late"))), end()],
                    primary=True)
    served = next_item(api, "after-cancel")
    runner = serve()
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done() == "ok"
    api.wait_for(lambda: aborted == ["gone-1"])
    assert runner.seen == []
    served()


def test_recently_aborted_item_is_dropped_unprocessed(api, serve, aborted):
    br._trigger_abort(object(), "dropped-1")
    api.script_work([send(items.work(items.unary_item("dropped-1"))), wait_for_cancel(5)], primary=True)
    served = next_item(api, "after-drop")
    runner = serve()
    assert api.wait_for_calls(1, kind="primary")[0].wait_done() == "cancelled"
    served()
    assert [r.id for r in runner.seen] == ["after-drop"]


def test_request_id_comes_from_the_initial_metadata(api, serve):
    api.script_work([send(items.work(items.unary_item("rid-1"))), recv()], primary=True)
    runner = serve()
    answered(api.wait_for_calls(1, kind="primary")[0])
    # The loopback API's initial metadata carries "req_id": the runner's copy of the message has it.
    assert runner.seen and runner.seen[0].id == "rid-1"


# ---------------------------------------------------------------------------------------------
# Failures of an item: a failure message, and the loop goes on
# ---------------------------------------------------------------------------------------------

class Failing(EchoModel):
    exc = RuntimeError("model broke")

    def runner_item_predict(self, request):
        if request.id.startswith("bad"):
            # A new exception each time: the shared one would keep this frame, and the runner, for good.
            raise type(self.exc)(*self.exc.args)
        return super().runner_item_predict(request)


@pytest.mark.parametrize("exc", [RuntimeError("model broke"), ValueError("not a number"), KeyError("k")],
                         ids=["runtime-error", "value-error", "key-error"])
def test_model_failure_is_reported_and_the_loop_goes_on(api, serve, exc):
    Model = type("Model", (Failing,), {"exc": exc})
    api.script_work([send(items.work(items.unary_item("bad-1"))), recv()], primary=True)
    served = next_item(api, "good-after-failure")
    serve(Model)
    (posted,) = answered(api.wait_for_calls(1, kind="primary")[0])
    assert posted.runner_item_id == "bad-1"
    assert posted.status.code == FAILED
    assert posted.status.description == "Failed to process with runner"
    assert posted.status.details == posted.status.internal_details == str(exc)
    assert any(type(exc).__name__ in line for line in posted.status.stack_trace)
    (output,) = posted.runner_item_outputs
    assert output.multi_output_response.status.code == FAILED
    served()


@pytest.mark.parametrize(
    "message, item_id",
    [
        (items.work(items.unary_item("two-a"), items.unary_item("two-b")), ""),
        (items.work(items.runner_item("odd-method", method=0)), "odd-method"),
    ],
    ids=["two-items", "unknown-method"],
)
def test_malformed_work_is_answered_with_a_failure_and_the_runner_keeps_serving(api, serve, message, item_id):
    api.script_work([send(message), recv()], primary=True)
    served = next_item(api, "good-after-malformed")
    runner = serve()
    (posted,) = answered(api.wait_for_calls(1, kind="primary")[0])
    assert posted.status.code == FAILED
    assert posted.runner_item_id == item_id
    served()
    assert [r.id for r in runner.seen] == ["good-after-malformed"]


def test_slow_client_stream_is_reported_as_such(api, serve, monkeypatch):
    monkeypatch.setattr(br, "TIME_BETWEEN_STREAM_REQUESTS", 0.3)
    first, second, end = items.bidi_messages("slow-1", [["a"], ["b"]])
    api.script_work([send(first), recv(), sleep(1.5), send(second), send(end), recv()], primary=True)
    serve()
    posted = answered(api.wait_for_calls(1, kind="primary")[0], 2)
    assert items.output_texts(posted[0]) == ["A"]
    failure = posted[1]
    assert failure.runner_item_id == "slow-1" and failure.status.code == FAILED
    assert failure.status.description == ("Receive queue in runner timed out waiting on a request from customer. "
                                          "Please send requests faster to the API.")
    assert failure.status.details.startswith("Timeout waiting for runner item after 0.3 seconds.")


def test_failure_of_the_failure_output_ends_the_loop(api, serve):
    class NoFailureOutput(Failing):
        def get_runner_item_output_for_status(self, status):
            raise LookupError("no failure output")

    api.script_work([send(items.work(items.unary_item("bad-2"))), recv(timeout=None)], primary=True)
    runner = serve(NoFailureOutput)
    runner.thread.join(10)
    assert isinstance(runner.failure, LookupError)


# ---------------------------------------------------------------------------------------------
# Connection failures: renewal, reconnection, the loop ends only on a non-recoverable status
# ---------------------------------------------------------------------------------------------

def test_unavailable_stream_renews_the_stub_and_reconnects(api, serve):
    api.script_work([abort(grpc.StatusCode.UNAVAILABLE, "try again")], primary=True)
    served = next_item(api, "after-unavailable")
    runner = serve()
    first_stub = runner.stub
    assert api.wait_for_calls(1, kind="primary")[0].wait_done() == "aborted"
    served()
    assert runner.stub is not first_stub
    assert runner._conn_error_count == 0  # the renewal that followed succeeded
    assert runner.failure is None


def test_closed_channel_is_a_recoverable_connection_failure(api, serve, caplog):
    class ClosesChannel(EchoModel):
        def runner_item_predict(self, request):
            if request.id == "closer":
                self.channel.close()  # the next call is then opened on a closed channel
            return super().runner_item_predict(request)

    api.script_work([send(items.work(items.unary_item("closer"))), recv()], primary=True)
    served = next_item(api, "after-closed-channel")
    runner = serve(ClosesChannel)
    stub = runner.stub
    served()
    assert runner.stub is not stub and runner.failure is None
    assert "ValueError. This is a recoverable connection error." in caplog.text


def test_non_recoverable_grpc_error_ends_the_loop_without_a_message(api, serve):
    api.script_work([abort(grpc.StatusCode.PERMISSION_DENIED, "no")], primary=True)
    runner = serve()
    runner.thread.join(10)
    assert isinstance(runner.failure, grpc.RpcError)
    assert runner.failure.code() == grpc.StatusCode.PERMISSION_DENIED
    assert len(api.wait_for_calls(1, kind="primary")[0].requests) == 1


class CancelledInModel(EchoModel):
    def runner_item_predict(self, request):
        if request.id == "cancelled-in-model":
            raise asyncio.CancelledError("model task cancelled")
        if request.id == "interrupted-in-model":
            raise KeyboardInterrupt("model interrupted")
        return super().runner_item_predict(request)


@pytest.mark.parametrize(
    "num_parallel_polls, primary, first, model_cls, index, why, failure_type",
    [
        # A non-primary loop ends on a non-recoverable status; the primary loop goes on polling.
        (2, False, abort(grpc.StatusCode.INTERNAL, "broken"), EchoModel, 1,
         "gRPC error StatusCode.INTERNAL: broken", None),
        # An exception that is not an Exception, raised by the model, ends the only loop.
        (1, True, send(items.work(items.unary_item("cancelled-in-model"))), CancelledInModel, 0,
         "CancelledError: model task cancelled", asyncio.CancelledError),
        # A model's KeyboardInterrupt ends its loop (the interrupt's own way: the loop returns) and says so too.
        (2, False, send(items.work(items.unary_item("interrupted-in-model"))), CancelledInModel, 1,
         "KeyboardInterrupt: model interrupted", None),
    ],
    ids=["internal-on-loop-1", "cancelled-error-from-model", "keyboard-interrupt-from-model"],
)
def test_a_loop_that_ends_says_which_and_why_and_fails_liveness(
        api, serve, caplog, num_parallel_polls, primary, first, model_cls, index, why, failure_type):
    api.script_work([first], primary=primary)
    api.set_default_script("primary", [sleep(0.05), end()])  # the primary loop iterates all along
    runner = serve(model_cls, num_parallel_polls=num_parallel_polls)
    line = f"Polling loop {index} of {num_parallel_polls} ended: {why}"
    wait_for(lambda: line in caplog.text, timeout=10)
    (record,) = [r for r in caplog.records if r.getMessage() == line]
    assert record.levelname == "ERROR" and record.exc_info is not None
    if failure_type is None:
        # The primary loop goes on, without reporting the runner alive again.
        seen = len(primary_calls(api))
        api.wait_for(lambda: len([c for c in primary_calls(api) if c.done]) > seen + 2)
        assert runner.failure is None and not runner.is_stop
    else:
        runner.thread.join(10)
        assert isinstance(runner.failure, failure_type)
    assert not HealthProbeRequestHandler.is_alive


def test_an_iteration_that_begins_after_the_stop_does_not_report_the_runner_alive(api, serve):
    """The stop lands while a loop asks for admission; the loop then begins an iteration (which ends at once,
    seeing the stop): the runner stays not alive, during the stop and after it."""
    asked, admit = threading.Event(), threading.Event()

    class AdmittedAfterTheStop(EchoModel):
        def check_admission(self):
            asked.set()
            admit.wait(20)
            return True

    api.set_default_script("primary", [sleep(0.05), end()])
    runner = serve(AdmittedAfterTheStop, num_parallel_polls=2)
    assert asked.wait(10)
    wait_for(lambda: HealthProbeRequestHandler.is_alive, timeout=10)  # the primary loop has run
    stopping = threading.Thread(target=runner.stop, daemon=True)
    stopping.start()
    wait_for(lambda: runner.is_stop and not HealthProbeRequestHandler.is_alive, timeout=10)
    admit.set()
    runner.thread.join(20)
    stopping.join(20)
    assert not runner.thread.is_alive() and not stopping.is_alive()
    assert runner.failure is None
    assert not HealthProbeRequestHandler.is_alive


def test_resource_exhausted_pauses_and_polls_again(api, serve):
    """The API pushing back is not a lost connection: no renewal, nothing counted, and the loop goes on."""
    api.script_work([abort(grpc.StatusCode.RESOURCE_EXHAUSTED, "slow down")] * 3, primary=True)
    served = next_item(api, "after-pushback")
    runner = serve()
    stub = runner.stub
    served()
    assert runner.failure is None
    assert runner.stub is stub and runner._conn_error_count == 0
    assert HealthProbeRequestHandler.is_alive


def test_deadline_of_the_call_becomes_a_stream_timeout_and_a_new_call(api, serve, monkeypatch):
    monkeypatch.setattr(br, "REQUEST_STREAM_TOTAL_TIMEOUT", 0.5)
    runner = serve()
    stub = runner.stub
    calls = api.wait_for_calls(2, kind="primary", timeout=15)
    assert calls[0].wait_done() == "deadline"
    assert runner.stub is not stub and runner.failure is None


def test_read_gives_up_after_the_budget_while_the_call_stays_active(api, serve, monkeypatch, caplog):
    """One 3-second try, then a last 2-second wait: the call is cancelled and a new stub and call follow."""

    class LongDeadline:
        def __init__(self, stub):
            self.stub = stub

        def ProcessRunnerItems(self, requests, metadata, timeout, wait_for_ready):
            return self.stub.ProcessRunnerItems(requests, metadata=metadata, timeout=60, wait_for_ready=wait_for_ready)

    class Model(EchoModel):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.stub = LongDeadline(self.stub)  # calls keep a long deadline, so only the budget ends a read
            self._update_stub = lambda current_active_stub=None: None

    monkeypatch.setattr(br, "REQUEST_STREAM_TOTAL_TIMEOUT", 0.5)
    runner = serve(Model)
    call = api.wait_for_calls(1, kind="primary")[0]
    assert call.wait_done(timeout=40) == "cancelled"
    # The budget is spent after the first try and the last wait (5 s); the call's own deadline (60 s) is far.
    assert 4.5 < call.duration < 30
    # The message gives the time measured since the loop began: at least the first try, more on a loaded machine.
    gave_up = re.findall(r"Timed out getting message after (\d+\.\d)s\. Stream active: True\.", caplog.text)
    assert gave_up and all(3.0 <= float(seconds) < 30 for seconds in gave_up), caplog.text
    assert "Receive stream timed out waiting for next message. Forcing retry." in caplog.text
    assert runner.failure is None


@pytest.mark.parametrize("code, told", [(grpc.StatusCode.UNAVAILABLE, "Encountered a recoverable gRPC error"),
                                        (grpc.StatusCode.OK, None)], ids=["unavailable", "ended-cleanly"])
def test_a_call_that_ends_while_its_read_stays_pending_is_left_at_once(api, serve, caplog, code, told):
    """gRPC can leave a read pending for good on a call whose status has come (seen when the API restarts while
    loops read): the call's end, not a time-out, ends the loop's wait, and the loop goes on with a new call."""
    class Model(EchoModel):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.stub = FirstCallEndsWithItsReadPending(self.stub)

    api.script_work([wait_for_cancel(30)], primary=True)  # the first call gets nothing
    served = next_item(api, "after-the-ended-call")
    runner = serve(Model)
    stub = runner.stub  # renewed after the failure
    api.wait_for_calls(1, kind="primary")
    wait_for(lambda: stub.first is not None)  # the API may see the call before the stub has handed it back
    try:
        stub.first.end(code)
        served()
    finally:
        stub.first.released.set()
    assert runner.failure is None
    assert "Timed out getting message" not in caplog.text
    if told:
        assert told in caplog.text


# ---------------------------------------------------------------------------------------------
# Cancellations while an item is served
# ---------------------------------------------------------------------------------------------

def test_abort_during_a_streaming_item_cancels_its_call(api, serve, aborted):
    class Slow(EchoModel):
        n_outputs = 60
        output_delay = 0.02

        def runner_item_generate(self, request):
            self.closed = False
            try:
                yield from super().runner_item_generate(request)
            finally:
                self.closed = True

    api.script_work([send(items.work(items.streaming_item("long-1", n_inputs=3))), recv(3), wait_for_cancel(10)],
                    primary=True)
    served = next_item(api, "after-abort")
    runner = serve(Slow, max_batch_inputs=2)  # two chunks, admitted as a whole
    call = api.wait_for_calls(1, kind="primary")[0]
    answered(call, 3)
    br._trigger_abort(runner, "long-1")  # as the control connection does
    assert call.wait_done() == "cancelled"
    assert len(call.requests) - 1 < 60
    api.wait_for(lambda: runner.input_semaphore._value == 2)
    assert aborted == ["long-1"]
    served()


def test_cancellation_inside_a_bidirectional_stream(api, serve, aborted):
    first = items.bidi_messages("bidi-x", [["a"]], end=False)[0]
    api.script_work([send(first), recv(), send(items.cancellation("bidi-x")), end()], primary=True)
    runner = serve()
    call = api.wait_for_calls(1, kind="primary")[0]
    assert items.output_texts(answered(call)[0]) == ["A"]
    api.wait_for(lambda: aborted == ["bidi-x"])
    assert call.wait_done() == "ok"
    assert len(runner.seen) == 1


# ---------------------------------------------------------------------------------------------
# Lazy sequences that end early give back permits and the task lock before the next iteration
# ---------------------------------------------------------------------------------------------

def test_failing_chunk_gives_back_the_permits_of_the_whole_item(api, serve):
    class SecondChunkFails(EchoModel):
        def runner_item_generate(self, request):
            self._record(request)
            if request.post_model_outputs_request.inputs[0].data.text.raw == "input 2":
                raise RuntimeError("chunk failed")
            yield items.text_output("first")
            yield items.text_output("second")

    api.script_work([send(items.work(items.streaming_item("gen-fail", n_inputs=4))), recv(timeout=None)],
                    primary=True)
    served = next_item(api, "after-chunk-failure")
    runner = serve(SecondChunkFails, max_batch_inputs=2)
    (posted,) = answered(api.wait_for_calls(1, kind="primary")[0])
    assert posted.status.code == FAILED and posted.status.details == "chunk failed"
    served()
    assert runner.free_permits[-1] == 1  # the next item's model call saw every permit but its own
    assert runner.input_semaphore._value == 2


class FakeTask:
    made = []

    def __init__(self, item_id, request, runner=None, base_url=None):
        if not request.task.id:
            raise ValueError("task id missing")
        self.item_id, self.request, self.runner, self.base_url = item_id, request, runner, base_url
        self.done = False
        self.refreshed = []
        self.stopped = []
        FakeTask.made.append(self)

    def start(self):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(
            status=items.status(status_code_pb2.SUCCESS, "Auto-annotation task started.")))

    def is_done(self):
        return self.done

    def refresh(self, item_id, request):
        self.refreshed.append(item_id)

    def stop(self, wait, skip_wait_concept_filter_refresher=False):
        self.stopped.append(wait)


@pytest.fixture
def fake_tasks(monkeypatch):
    FakeTask.made = []
    monkeypatch.setattr(br, "AutoAnnotationTask", FakeTask)
    yield FakeTask.made
    FakeTask.made = []  # the tasks hold their runner


def task_item(item_id, task_id):
    return items.work(items.auto_annotation_item(item_id, items.auto_annotation_request(task_id, "file:///v.mp4")))


def test_auto_annotation_hand_off(api, serve, fake_tasks):
    api.script_work([send(task_item("task-T1", "T1")), recv()], primary=True)
    # A second item for the running task; a third once the task has ended.
    api.script_work([send(task_item("task-T1-again", "T1"))], primary=True)
    api.script_work([wait_until(lambda: fake_tasks and fake_tasks[0].done, timeout=20),
                     send(task_item("task-T1-new", "T1")), recv()], primary=True)
    runner = serve()
    first, second, third = api.wait_for_calls(3, kind="primary")[:3]
    (posted,) = answered(first)
    assert posted.runner_item_id == "task-T1"
    assert posted.runner_item_outputs[0].multi_output_response.status.description == "Auto-annotation task started."
    (task,) = fake_tasks
    assert runner.auto_annotation_tasks == {"T1": task}
    assert task.runner is runner and task.base_url == runner.base

    # The running task is refreshed and nothing is posted; the opening message listed the task.
    assert second.wait_done() == "ok" and len(second.requests) == 1
    assert second.requests[0].status.internal_details == "task runner item ids: task-T1"
    assert task.refreshed == ["task-T1-again"]

    # After the task has ended, the next item stops it (without waiting) and starts a new one.
    task.done = True
    answered(third)
    assert len(fake_tasks) == 2 and runner.auto_annotation_tasks["T1"] is fake_tasks[1]
    assert task.stopped == [False]
    assert not runner.auto_annotation_tasks_lock.locked()


def test_auto_annotation_refused_by_a_non_primary_loop_and_failing_construction(api, serve, fake_tasks):
    api.script_work([send(task_item("task-T2", "T2")), recv()], primary=False)
    api.script_work([send(task_item("task-", "")), recv()], primary=True)  # construction raises ValueError
    served = next_item(api, "after-task-failures")
    runner = serve(num_parallel_polls=2)
    refused = answered(api.wait_for_calls(1, kind="work")[0])[0]
    assert refused.status.details == "Auto-annotation tasks can only be handled by the primary runner thread."
    invalid = answered(api.wait_for_calls(1, kind="primary")[0])[0]
    assert invalid.status.code == FAILED and invalid.status.details == "task id missing"
    assert runner.auto_annotation_tasks == {} and not runner.auto_annotation_tasks_lock.locked()
    served()


def test_task_lock_comes_back_when_posting_the_task_output_fails(api, serve, fake_tasks):
    class PostFails(EchoModel):
        def _truncate_runner_item_output(self, result):
            if result.multi_output_response.status.description == "Auto-annotation task started.":
                raise RuntimeError("cannot post")
            return super()._truncate_runner_item_output(result)

    api.script_work([send(task_item("task-T3", "T3")), recv()], primary=True)
    runner = serve(PostFails)
    (posted,) = answered(api.wait_for_calls(1, kind="primary")[0])
    assert posted.status.code == FAILED and posted.status.details == "cannot post"
    # The next primary iteration lists the tasks under the same lock: it would hang if the lock were held.
    second = api.wait_for_calls(2, kind="primary")[1]
    second.wait_requests(1)
    assert second.requests[0].status.internal_details == "task runner item ids: task-T3"
    assert not runner.auto_annotation_tasks_lock.locked()


def test_credentials_of_auto_annotation_requests_stay_out_of_logs_and_output(api, serve, fake_tasks, monkeypatch,
                                                                           caplog, capsys):
    monkeypatch.setattr(br, "EXTRA_LOGS", True)
    caplog.set_level("DEBUG", logger="morvane")
    secret = "task-pat-secret"
    request = items.auto_annotation_request("T4", "file:///v.mp4", authorization_value=secret)
    api.script_work([send(items.work(items.auto_annotation_item("task-T4", request))), recv()], primary=True)
    bidi = items.bidi_messages("b-secret", [["a"]], end=False)[0]
    two = items.work(items.auto_annotation_item("task-T5", request), items.auto_annotation_item("task-T6", request))
    api.script_work([send(bidi), recv(), send(two), recv()], primary=True)
    serve()
    answered(api.wait_for_calls(1, kind="primary")[0])
    (failure,) = answered(api.wait_for_calls(2, kind="primary")[1], 2)[1:]
    assert failure.status.details.startswith("Expected one item.")
    printed = capsys.readouterr().out
    assert "task-T5" in printed and secret not in printed
    assert "Got multi_runner_item_response" in caplog.text
    assert secret not in caplog.text


def breaks(**changes):
    def apply(request):
        for path, value in changes.items():
            if path == "inputs":
                request.post_model_outputs_request.inputs.add()
            elif path == "concepts":
                request.task.ClearField("concepts")
            elif path == "model_version":
                request.task.worker.workers[0].model.model_version.id = ""
            elif path == "video_url":
                request.post_model_outputs_request.inputs[0].data.video.url = ""
            elif path == "source_type":
                request.task.input_source.type = value
            else:
                setattr(request.task if path != "input_id" else request.task.input_source,
                        "id" if path == "input_id" else path, value)
        return request
    return apply


@pytest.mark.parametrize(
    "item_id, change, error",
    [
        ("job-T7", breaks(), ValueError),
        ("task-T8", breaks(), ValueError),  # another task id than the request's
        ("task-T7", breaks(inputs=True), ValueError),
        ("task-T7", breaks(video_url=True), ValueError),
        ("task-T7", breaks(concepts=True), ValueError),
        ("task-T7", breaks(user_id=""), ValueError),
        ("task-T7", breaks(app_id=""), ValueError),
        ("task-T7", breaks(input_id=""), ValueError),
        ("task-T7", breaks(model_version=True), ValueError),
        ("task-T7", breaks(source_type=2), NotImplementedError),
    ],
    ids=["prefix", "task-id", "two-inputs", "no-video", "no-concepts", "no-user", "no-app", "no-input-id",
         "no-model-version", "dataset-source"],
)
def test_task_validation(item_id, change, error):
    from morvane.utils.logging import logger
    from morvane_protocol.auto_annotation_task import AutoAnnotationTask

    request = change(items.auto_annotation_request("T7", "file:///v.mp4"))
    with pytest.raises(error):
        AutoAnnotationTask(item_id, request, runner=types.SimpleNamespace(logger=logger), base_url="127.0.0.1:9")


def test_task_of_this_build_is_acknowledged_and_an_invalid_request_fails_only_its_item(api, serve, tmp_path,
                                                                                      monkeypatch):
    import morvane_protocol.auto_annotation_task as aat
    from support import make_video

    monkeypatch.setattr(aat, "FFMPEG_PROTOCOL_WHITELIST", "file")
    video = str(make_video(tmp_path / "v.mkv", frames=5, rate=25, codec="mjpeg"))
    api.script_work([send(items.work(items.auto_annotation_item(
        "task-T9", items.auto_annotation_request("T9", video)))), recv()], primary=True)
    invalid = items.auto_annotation_request("T10", "file:///v.mp4")
    invalid.task.ClearField("concepts")
    api.script_work([send(items.work(items.auto_annotation_item("task-T10", invalid))), recv()], primary=True)
    served = next_item(api, "after-invalid-task")
    runner = serve()
    first, second = api.wait_for_calls(2, kind="primary")[:2]
    ack = answered(first)[0].runner_item_outputs[0].multi_output_response.status
    assert (ack.code, ack.description) == (status_code_pb2.SUCCESS, "Auto-annotation task started.")
    failure = answered(second)[0]
    assert failure.status.code == FAILED and failure.status.details == "At least one task concept must be provided"
    served()
    assert list(runner.auto_annotation_tasks) == ["T9"]
    assert runner.auto_annotation_tasks["T9"].item_id == "task-T9"


# ---------------------------------------------------------------------------------------------
# Calls that the API answers but never ends
# ---------------------------------------------------------------------------------------------

@pytest.mark.loopback_api(max_workers=256)  # every call held open keeps a serving thread
def test_calls_the_api_never_ends_are_cancelled_after_a_grace_and_bounded(api, serve):
    """The API takes every output but never ends the call: the runner keeps each call alive for 60 seconds
    after closing its request side, then cancels it, and never keeps more than 64 such calls."""
    for _ in range(100):  # then the next call waits for work that never comes
        api.script_work([send(items.work(items.unary_item("u"))), recv(), wait_for_cancel()], primary=True)
    serve()
    answered_calls = lambda: [c for c in api.calls_of(kind="primary") if len(c.requests) > 1]  # noqa: E731
    most_open = 0
    deadline = time.monotonic() + 60
    while len(answered_calls()) < 100 and time.monotonic() < deadline:
        most_open = max(most_open, sum(1 for c in answered_calls() if c.outcome is None))
        time.sleep(0.01)
    served = answered_calls()
    assert len(served) >= 100
    assert most_open <= 64 + 1
    for call in served:
        assert call.wait_done(timeout=120) == "cancelled"
        assert items.output_texts(call.requests[1]) == ["INPUT 0"]
    # Calls beyond the bound were cancelled early; the last ones waited for their grace, and none much longer.
    durations = [c.duration for c in served]
    assert min(durations) < 30
    assert 59.5 < max(durations) < 100

"""The control connection against the loopback API: its opening message and metadata, cancellations,
reconnection after a normal end and after UNAVAILABLE, the wait for a stub, and stopping."""

import logging
import re
import threading
import time

import grpc
import pytest
from loopback_api import abort, end, initial_metadata, items, send, wait_for_cancel
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2

from morvane_protocol import base_runner as br
from polling_support import FirstCallEndsWithItsReadPending
from support import wait_until

pytestmark = pytest.mark.usefixtures("clean_abort_state")


@pytest.fixture
def control(new_runner, api):
    """A runner on the loopback API and a function that starts its control connection."""
    runner = new_runner(base_url=api.base_url)
    threads = []

    def start():
        thread = threading.Thread(target=br._start_control_connection, args=(runner,), daemon=True)
        thread.start()
        threads.append(thread)
        return thread

    yield runner, start
    runner.stop()
    # The stop ends the pass's back-off and pause at once.
    for thread in threads:
        thread.join(10)
        assert not thread.is_alive()


def messages(caplog):
    return [r.getMessage() for r in caplog.records]


def test_opening_message_and_metadata(control, api, caplog):
    runner, start = control
    api.script_control([initial_metadata({"req_id": "control-1"}), wait_for_cancel()])
    caplog.set_level(logging.INFO)
    start()
    call = api.wait_for_calls(1, kind="control")[0]
    opening = call.opening
    assert {f.name for f, _ in opening.ListFields()} == {
        "user_app_id", "runner_id", "runner_replica_id", "nodepool_id", "compute_cluster_id", "status"}
    assert opening.runner_id == "control-r1"
    assert opening.user_app_id == runner.user_app_id
    assert (opening.runner_replica_id, opening.nodepool_id, opening.compute_cluster_id) == (
        runner.runner_replica_id, "np-1", "cc-1")
    assert opening.status.code == status_code_pb2.RUNNER_STREAM_START
    assert opening.status.description == "Control connection" and not opening.status.internal_details
    assert re.fullmatch(r"runner-control-[0-9a-f]{32}", call.request_id)
    own = [(k, v) for k, v in call.metadata if k != "user-agent"]
    assert own == [("x-request-id", call.request_id), tuple(runner.auth_helper.metadata[0])]
    assert call.timeout is None
    wait_until(lambda: "Control connection established, listening for cancellations..." in messages(caplog))
    time.sleep(0.2)
    assert len(call.requests) == 1 and not call.client_closed and call.outcome is None
    assert len(runner._active_streams) == 1
    assert "Starting control connection with runner_id: control-r1" in messages(caplog)


ESTABLISHED = "Control connection established, listening for cancellations..."


@pytest.mark.parametrize("answer", ["nothing listens", "no answer yet", "a first message"])
def test_established_is_logged_once_the_api_has_answered_the_stream(new_runner, api, caplog, answer):
    if answer == "nothing listens":
        api.stop()  # the port stays known and closed
    elif answer == "a first message":
        api.script_control([send(items.work()), wait_for_cancel()])
    runner = new_runner(base_url=api.base_url)
    caplog.set_level(logging.INFO)
    thread = threading.Thread(target=br._start_control_connection, args=(runner,), daemon=True)
    thread.start()
    try:
        if answer == "nothing listens":
            wait_until(lambda: "Control connection gRPC error, reconnecting in 5s..." in messages(caplog))
        else:
            call = api.wait_for_calls(1, kind="control")[0]
            call.wait_requests(1)
        if answer == "a first message":
            wait_until(lambda: ESTABLISHED in messages(caplog))
        else:
            time.sleep(0.3)
            assert ESTABLISHED not in messages(caplog)
    finally:
        runner.stop()
        thread.join(10)
    assert not thread.is_alive()
    assert messages(caplog).count(ESTABLISHED) <= 1


def test_a_cancellation_reaches_the_abort_callback_once(control, api, caplog):
    runner, start = control
    seen = []
    br.register_item_abort_callback(seen.append)
    cancel = items.cancellation("it-1")
    two = service_pb2.MultiRunnerItemResponse(
        runner_items=[items.cancellation("it-2").runner_items[0], items.cancellation("it-3").runner_items[0]])
    other = items.work(items.unary_item("it-4"))
    api.script_control([send(cancel), send(cancel), send(two), send(other), send(items.cancellation("it-5"))])
    caplog.set_level(logging.INFO)
    start()
    wait_until(lambda: seen == ["it-1", "it-5"])
    time.sleep(0.2)
    assert seen == ["it-1", "it-5"]
    received = [r.args for r in caplog.records if r.msg.startswith("Cancellation received")]
    assert received == [("it-1",), ("it-1",), ("it-5",)]
    (call,) = api.calls_of(kind="control")
    assert call.outcome is None  # still listening


def test_reconnects_after_the_server_ends_the_stream(control, api, caplog):
    runner, start = control
    api.script_control([end()])
    caplog.set_level(logging.INFO)
    start()
    first, second = api.wait_for_calls(2, kind="control", timeout=10)[:2]
    assert first.outcome == "ok"
    gap = second.started_at - first.ended_at
    assert 0.8 < gap < 5, gap  # the 1 s pause between passes, not the 5 s back-off after a failure
    assert second.request_id != first.request_id
    assert second.opening == first.opening
    assert "Control connection stream ended, reconnecting..." in messages(caplog)
    # The ended call was unregistered; the new one is registered.
    wait_until(lambda: len(runner._active_streams) == 1)


def test_reconnects_six_seconds_after_unavailable(control, api, caplog):
    runner, start = control
    api.script_control([abort(grpc.StatusCode.UNAVAILABLE, "down")])
    caplog.set_level(logging.INFO)
    start()
    first, second = api.wait_for_calls(2, kind="control", timeout=15)[:2]
    gap = second.started_at - first.ended_at
    assert 5.5 < gap < 15, gap
    (warning,) = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert warning.getMessage() == "Control connection gRPC error, reconnecting in 5s..."
    assert issubclass(warning.exc_info[0], grpc.RpcError)


def test_a_call_that_ends_while_its_read_stays_pending_is_left_and_reconnected(control, api, caplog):
    """gRPC can leave a read pending for good on a call whose status has come: the call's end ends the wait,
    and the control connection reconnects as after any failure of its call."""
    runner, start = control
    stub = runner.stub = FirstCallEndsWithItsReadPending(runner.stub)
    api.script_control([wait_for_cancel(30)])
    caplog.set_level(logging.INFO)
    start()
    api.wait_for_calls(1, kind="control")
    wait_until(lambda: stub.first is not None)  # the API may see the call before the stub has handed it back
    try:
        stub.first.end(grpc.StatusCode.UNAVAILABLE)
        api.wait_for_calls(2, kind="control", timeout=30)
    finally:
        stub.first.released.set()
    assert "Control connection gRPC error, reconnecting in 5s..." in messages(caplog)


def test_stop_while_listening_cancels_the_call_and_ends_the_thread(control, api, caplog):
    """The stop's own cancellation is no failure: no warning, no back-off, and the thread ends with the stop.
    A cancellation taken for a failure shows in the log (the warning, "reconnecting in 5s"), not in a time: the
    stop ends a pause at once, whichever pause the pass is in."""
    runner, start = control
    caplog.set_level(logging.DEBUG)
    thread = start()
    call = api.wait_for_calls(1, kind="control")[0]
    wait_until(lambda: runner._active_streams)
    runner.stop()
    assert call.wait_done() == "cancelled"
    thread.join(30)
    assert not thread.is_alive()
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.WARNING] == []
    text = messages(caplog)
    assert "Control connection gRPC error, reconnecting in 5s..." not in text
    assert text[-1] == "Control connection stopped"
    assert runner._active_streams == set()
    assert len(api.calls_of(kind="control")) == 1


def test_waits_for_a_stub_without_opening_anything(control, api, caplog):
    runner, start = control
    stub = runner.stub
    runner.stub = None
    caplog.set_level(logging.INFO)
    start()
    time.sleep(1.5)
    assert api.calls == []
    runner.stub = stub
    api.wait_for_calls(1, kind="control", timeout=15)
    assert not [r for r in caplog.records if r.levelno >= logging.WARNING]


def test_a_stopped_runner_makes_no_call(control, api, caplog):
    runner, start = control
    runner.is_stop = True
    caplog.set_level(logging.INFO)
    start().join(15)
    assert messages(caplog) == ["Starting control connection with runner_id: control-r1", "Control connection stopped"]
    assert api.calls == []


def test_other_errors_end_the_pass(control, api, caplog):
    runner, start = control
    runner.auth_helper.metadata = []  # the pass cannot build its metadata
    caplog.set_level(logging.INFO)
    thread = start()
    wait_until(lambda: any(r.levelno == logging.ERROR for r in caplog.records))
    (error,) = [r for r in caplog.records if r.levelno == logging.ERROR]
    assert error.getMessage() == "Control connection error, reconnecting in 5s..." and error.exc_info[0] is IndexError
    runner.stop()
    thread.join(30)  # the stop ends the back-off at once
    assert not thread.is_alive()

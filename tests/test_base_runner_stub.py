"""Stub renewal (bounded, serialised, first-reporter-only), the stream registry and the task-id report."""

import logging
import threading
import time

import pytest

import morvane.client.base as client_base
from morvane_protocol import base_runner as br
from runner_support import FakeCall, FakeTask


class Creation:
    """Replaces the client library's stub creation: counts calls, waits (`delay` seconds, or until `gate` is
    set), then answers; `returned` is set once a creation has answered."""

    def __init__(self, monkeypatch, delay=0.0, result=None, error=None, gate=None):
        self.calls = 0
        self.delay = delay
        self.result = result
        self.error = error
        self.gate = gate
        self.returned = threading.Event()
        self.lock = threading.Lock()
        creation = self

        def get_stub_and_channel(helper):
            with creation.lock:
                creation.calls += 1
            if creation.gate is not None:
                creation.gate.wait(60)
            time.sleep(creation.delay)
            try:
                if creation.error is not None:
                    raise creation.error
                return creation.result if creation.result is not None else (object(), object())
            finally:
                creation.returned.set()

        monkeypatch.setattr(client_base.ClientAuthHelper, "get_stub_and_channel", get_stub_and_channel)


def messages(caplog, level=None):
    return [r.getMessage() for r in caplog.records if level is None or r.levelno == level]


def test_construction_creates_the_first_stub(new_runner, caplog):
    caplog.set_level(logging.INFO)
    before = time.time()
    runner = new_runner()
    assert runner.stub is not None and runner.channel is not None
    assert runner._last_successful_conn_time >= before
    assert messages(caplog).count("Successfully created new gRPC channel.") == 1


def test_concurrent_reports_of_one_failed_stub_renew_it_once(new_runner, monkeypatch, caplog):
    runner = new_runner()
    failed = runner.stub
    runner._conn_error_count = 7
    creation = Creation(monkeypatch, delay=0.2)
    caplog.set_level(logging.INFO)
    caplog.clear()
    threads = [threading.Thread(target=runner._update_stub, kwargs={"current_active_stub": failed}) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert creation.calls == 1
    assert messages(caplog).count("Successfully created new gRPC channel.") == 1
    assert runner.stub is not failed and runner._conn_error_count == 0


def test_a_replaced_stub_returns_without_waiting_for_the_lock(new_runner):
    runner = new_runner()
    with runner._stub_update_lock:
        start = time.monotonic()
        runner._update_stub(current_active_stub=object())
        assert time.monotonic() - start < 30  # a wait for the lock would last for ever


def test_each_waiting_caller_retries_after_a_failure(new_runner, monkeypatch, caplog):
    runner = new_runner()
    stub = runner.stub
    creation = Creation(monkeypatch, delay=0.1, error=OSError("no route"))
    caplog.set_level(logging.INFO)
    caplog.clear()
    threads = [threading.Thread(target=runner._update_stub, kwargs={"current_active_stub": stub}) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(10)
    assert creation.calls == 3
    errors = [r for r in caplog.records if r.getMessage() == "Failed to create new gRPC channel"]
    assert len(errors) == 3 and all(r.exc_info and r.levelno == logging.ERROR for r in errors)
    assert runner.stub is stub


def test_timeout_abandons_the_call_without_waiting_for_it(new_runner, monkeypatch, caplog):
    runner = new_runner()
    stub = runner.stub
    runner._conn_error_count = 5
    monkeypatch.setattr(br, "GRPC_STREAM_READ_MESSAGE_TIMEOUT", 0.2)
    late = (object(), object())
    gate = threading.Event()
    creation = Creation(monkeypatch, result=late, gate=gate)  # answers only once the gate opens
    caplog.set_level(logging.INFO)
    caplog.clear()
    start = time.monotonic()
    runner._update_stub()
    took = time.monotonic() - start
    assert took < 10 and not creation.returned.is_set(), took
    # The lock is free: the abandoned call is not waited for under it either.
    assert runner._stub_update_lock.acquire(timeout=5)
    runner._stub_update_lock.release()
    (record,) = [r for r in caplog.records if r.levelno == logging.WARNING]
    assert record.msg == "Timed out creating new gRPC channel after %d seconds." and record.args == (0.2,)
    # The abandoned call's late answer is not taken up.
    gate.set()
    assert creation.returned.wait(10)
    time.sleep(0.5)
    assert runner.stub is stub and runner._conn_error_count == 5


def test_timeout_uses_the_46_second_limit_by_default(new_runner, monkeypatch, caplog):
    runner = new_runner()
    Creation(monkeypatch, error=TimeoutError("slow"))
    caplog.set_level(logging.WARNING)
    caplog.clear()
    runner._update_stub()
    assert [r.getMessage() for r in caplog.records] == ["Timed out creating new gRPC channel after 46 seconds."]


@pytest.mark.parametrize("result", [(object(),), (1, 2, 3), 42])
def test_a_result_that_is_not_a_pair_is_a_failure(new_runner, monkeypatch, caplog, result):
    runner = new_runner()
    stub, channel = runner.stub, runner.channel
    runner._conn_error_count = 3
    Creation(monkeypatch, result=result)
    caplog.set_level(logging.ERROR)
    caplog.clear()
    runner._update_stub()
    (record,) = caplog.records
    assert record.getMessage() == "Failed to create new gRPC channel" and record.exc_info
    assert (runner.stub, runner.channel, runner._conn_error_count) == (stub, channel, 3)
    assert runner.is_stop is False


def _chained_refusal():
    try:
        raise br._ExecutorShutdownError("cannot schedule new futures after interpreter shutdown")
    except RuntimeError as refusal:
        error = RuntimeError("the client could not make its channel")
        error.__cause__ = refusal
        return error


@pytest.mark.parametrize("make_error", [
    # The interpreter's own pools: a plain RuntimeError with their text.
    lambda: RuntimeError("cannot schedule new futures after interpreter shutdown"),
    # The runner's own refusal, by its type, also as the cause of another error.
    lambda: br._ExecutorShutdownError("cannot schedule new futures after interpreter shutdown"),
    _chained_refusal,
], ids=["interpreter-pool", "own-type", "as-cause"])
def test_a_failure_at_interpreter_shutdown_stops_the_runner(new_runner, monkeypatch, caplog, make_error):
    assert issubclass(br._ExecutorShutdownError, RuntimeError)
    runner = new_runner()
    Creation(monkeypatch, error=make_error())
    caplog.set_level(logging.ERROR)
    caplog.clear()
    runner._update_stub()
    (record,) = caplog.records
    assert record.getMessage() == "Failed to create new gRPC channel due to interpreter shutdown"
    assert record.exc_info and runner.is_stop is True


def test_an_interrupt_is_not_caught_and_releases_the_lock(new_runner, monkeypatch):
    runner = new_runner()
    Creation(monkeypatch, error=KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        runner._update_stub()
    assert not runner._stub_update_lock.locked()


def test_stream_registry(new_runner):
    runner = new_runner()
    a, b = FakeCall(), FakeCall()
    runner._register_stream(a)
    runner._register_stream(a)
    runner._register_stream(b)
    assert runner._active_streams == {a, b}
    runner._unregister_stream(a)
    runner._unregister_stream(FakeCall())
    assert runner._active_streams == {b}


@pytest.mark.parametrize(
    "tasks, expected",
    [
        ({}, ""),
        ({"t1": FakeTask("task-t1", done=True)}, ""),
        ({"t1": FakeTask("task-t1"), "t2": FakeTask("task-t2-x", done=True), "t3": FakeTask("task-t3")},
         "task runner item ids: task-t1, task-t3"),
    ],
)
def test_task_runner_item_ids(new_runner, tasks, expected):
    runner = new_runner()
    runner.auto_annotation_tasks.update(tasks)
    assert runner._task_runner_item_ids() == expected
    assert not runner.auto_annotation_tasks_lock.locked()

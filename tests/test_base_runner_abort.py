"""The item-abort machinery: the current item id, the one callback, de-duplication in a ring of 1000
ids, the task stop, the pool of at most four "abort-" threads, and a trigger whose hand-off fails."""

import concurrent.futures
import contextvars
import logging
import threading
import types

import pytest

from morvane_protocol import base_runner as br
from runner_support import FakeTask
from support import wait_until


pytestmark = pytest.mark.usefixtures("clean_abort_state")


@pytest.fixture
def runner():
    """What the abort run uses of a runner: its task table and the lock that guards it."""
    return types.SimpleNamespace(auto_annotation_tasks={}, auto_annotation_tasks_lock=threading.Lock())


class Recorder:
    def __init__(self, fail=False):
        self.ids = []
        self.threads = []
        self.fail = fail
        self.lock = threading.Lock()

    def __call__(self, item_id):
        with self.lock:
            self.ids.append(item_id)
            self.threads.append(threading.current_thread().name)
        if self.fail:
            raise RuntimeError("callback failed")


def drain():
    """Waits until every run queued so far has finished: four tasks that meet at a barrier can only all
    be running once each of the four workers has finished what it took before them."""
    executor = br._get_abort_executor()
    barrier = threading.Barrier(5, timeout=10)
    meet = [executor.submit(barrier.wait) for _ in range(4)]
    barrier.wait()
    concurrent.futures.wait(meet, timeout=10)


def test_get_item_id_reads_the_context_variable():
    assert br.get_item_id() is None
    seen = []
    thread = threading.Thread(target=lambda: seen.append(br.get_item_id()))

    def serve():
        br._item_id_context.set("item-7")
        seen.append(br.get_item_id())
        thread.start()
        thread.join()

    contextvars.copy_context().run(serve)
    assert seen == ["item-7", None]
    assert br.get_item_id() is None


@pytest.mark.parametrize("item_id", ["", None])
def test_empty_ids_do_nothing(runner, caplog, item_id):
    caplog.set_level(logging.DEBUG, logger="morvane")
    br._trigger_abort(runner, item_id)
    assert caplog.records == [] and not br._recently_aborted_ids_set


def test_default_callback_logs_the_cancellation(runner, caplog):
    caplog.set_level(logging.DEBUG, logger="morvane")
    br._trigger_abort(runner, "abc")
    drain()
    lines = [(r.levelno, r.msg, r.args) for r in caplog.records]
    assert lines[0] == (logging.INFO, "Abort item id '%s'", ("abc",))
    assert (logging.INFO, "Item %s was cancelled, but abort callback not implemented for this model",
            ("abc",)) in lines
    assert br._recently_aborted_ids_set == {"abc"}


def test_duplicates_run_once_on_abort_threads(runner, caplog):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    caplog.set_level(logging.DEBUG, logger="morvane")
    br._trigger_abort(runner, "abc")
    br._trigger_abort(runner, "abc")
    drain()
    assert recorder.ids == ["abc"]
    assert recorder.threads[0].startswith("abort-")
    assert [(r.levelno, r.msg) for r in caplog.records if "Skipping" in r.msg] == [
        (logging.DEBUG, "Skipping duplicate abort for item_id %s")]


def test_ring_of_1000_evicts_the_oldest(runner):
    br.register_item_abort_callback(Recorder())
    for i in range(1000):
        br._trigger_abort(runner, f"id-{i}")
    br._trigger_abort(runner, "id-1000")
    assert len(br._recently_aborted_ids) == 1000 and br._recently_aborted_ids_set == set(br._recently_aborted_ids)
    assert "id-0" not in br._recently_aborted_ids_set
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    br._trigger_abort(runner, "id-0")  # evicted: new again
    br._trigger_abort(runner, "id-2")  # still recorded: a duplicate
    drain()
    assert recorder.ids == ["id-0"]


def test_falsy_callback_records_only_task_ids(runner):
    br.register_item_abort_callback(None)
    br._trigger_abort(runner, "plain")
    assert not br._recently_aborted_ids_set
    br._trigger_abort(runner, "task-t9")
    drain()
    assert br._recently_aborted_ids_set == {"task-t9"}


def test_matching_task_is_removed_and_stopped_without_waiting(runner, caplog):
    task = FakeTask("task-t1-x")
    runner.auto_annotation_tasks["t1"] = task
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    caplog.set_level(logging.INFO)
    br._trigger_abort(runner, "task-t1-x")
    drain()
    assert task.stops == [False] and runner.auto_annotation_tasks == {}
    assert recorder.ids == ["task-t1-x"]
    assert ("Stopping auto-annotation task '%s'", ("t1",)) in [(r.msg, r.args) for r in caplog.records]


def test_task_of_another_item_keeps_running(runner, caplog):
    task = FakeTask("task-t1-y")
    runner.auto_annotation_tasks["t1"] = task
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    caplog.set_level(logging.WARNING)
    br._trigger_abort(runner, "task-t1-x")
    drain()
    assert task.stops == [] and runner.auto_annotation_tasks == {"t1": task}
    assert recorder.ids == ["task-t1-x"]
    (record,) = caplog.records
    assert record.args == ("t1", "task-t1-x", "task-t1-y")
    assert record.getMessage().startswith("Ignoring request to stop auto-annotation task with ID 't1'")


@pytest.mark.parametrize("item_id", ["task-", "task--x"])
def test_id_without_task_id_still_calls_the_callback(runner, caplog, item_id):
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    caplog.set_level(logging.WARNING)
    br._trigger_abort(runner, item_id)
    drain()
    (record,) = caplog.records
    assert record.msg == "Stopping auto-annotation task raised exception for item_id %s"
    assert record.args == (item_id,) and record.exc_info[0] is ValueError
    assert recorder.ids == [item_id]


def test_failing_callback_is_logged_and_the_pool_goes_on(runner, caplog):
    br.register_item_abort_callback(Recorder(fail=True))
    caplog.set_level(logging.WARNING)
    br._trigger_abort(runner, "a")
    drain()
    (record,) = caplog.records
    assert record.msg == "Abort callback raised exception for item_id %s" and record.exc_info[0] is RuntimeError
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    br._trigger_abort(runner, "b")
    drain()
    assert recorder.ids == ["b"]


def test_a_run_uses_the_callback_installed_when_its_trigger_began(runner):
    gate = threading.Event()
    first, second = Recorder(), Recorder()
    br.register_item_abort_callback(first)
    # Occupy all four workers so that the run waits in the queue.
    executor = br._get_abort_executor()
    blockers = [executor.submit(gate.wait, 5) for _ in range(4)]
    br._trigger_abort(runner, "queued")
    br.register_item_abort_callback(second)
    gate.set()
    concurrent.futures.wait(blockers)
    drain()
    assert first.ids == ["queued"] and second.ids == []


def test_at_most_four_runs_at_once():
    running = [0]
    peak = [0]
    lock = threading.Lock()
    release = threading.Event()

    def slow(item_id):
        with lock:
            running[0] += 1
            peak[0] = max(peak[0], running[0])
        release.wait(5)
        with lock:
            running[0] -= 1

    br.register_item_abort_callback(slow)
    runner = types.SimpleNamespace(auto_annotation_tasks={}, auto_annotation_tasks_lock=threading.Lock())
    for i in range(10):
        br._trigger_abort(runner, f"slow-{i}")
    wait_until(lambda: running[0] == 4)
    release.set()
    drain()
    assert peak[0] == 4


def test_shutdown_abort_executor(runner):
    br.shutdown_abort_executor()  # no pool: nothing
    gate = threading.Event()
    recorder = Recorder()
    br.register_item_abort_callback(lambda i: (gate.wait(5), recorder(i)))
    br._trigger_abort(runner, "before")
    pool = br._abort_executor
    br.shutdown_abort_executor()
    br.shutdown_abort_executor()
    assert br._abort_executor is None
    gate.set()
    pool.shutdown(wait=True)  # the run queued before the shutdown still ran
    assert recorder.ids == ["before"]
    br._trigger_abort(runner, "after")
    assert br._abort_executor is not None and br._abort_executor is not pool
    drain()
    assert recorder.ids == ["before", "after"]


def test_a_refused_hand_off_forgets_the_id(runner, monkeypatch):
    refused = concurrent.futures.ThreadPoolExecutor(max_workers=1)
    refused.shutdown()
    monkeypatch.setattr(br, "_get_abort_executor", lambda: refused)
    with pytest.raises(RuntimeError, match="cannot schedule new futures"):
        br._trigger_abort(runner, "lost-1")
    assert "lost-1" not in br._recently_aborted_ids_set and "lost-1" not in br._recently_aborted_ids
    monkeypatch.undo()
    recorder = Recorder()
    br.register_item_abort_callback(recorder)
    br._trigger_abort(runner, "lost-1")  # the cancellation comes again and now runs
    drain()
    assert recorder.ids == ["lost-1"]

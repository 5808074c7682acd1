"""Work items served end to end through the loopback stand-in API: the three method paths, chunking with input
permits, merging, request ids and opening messages, and several polling loops."""

import logging
import re
import threading
import time
from pathlib import Path

import grpc
import pytest
from loopback_api import abort, items, recv, send
from morvane_grpc.grpc.api.status import status_code_pb2
from polling_support import EchoModel, answered
from support import wait_until

import morvane_protocol.base_runner as br


def test_unary_item_is_answered_once_and_the_exchange_closes(api, serve):
    api.script_work([send(items.work(items.unary_item("u-1", n_inputs=3))), recv()], primary=True)
    runner = serve(max_batch_inputs=4)
    call = api.wait_for_calls(1, kind="primary")[0]
    (posted,) = answered(call)
    assert call.wait_done() == "ok"
    assert posted.runner_item_id == "u-1"
    assert posted.status.code == status_code_pb2.SUCCESS and posted.status.description == "Success"
    assert items.output_texts(posted) == ["INPUT 0", "INPUT 1", "INPUT 2"]
    assert not posted.runner_replica_id
    assert call.client_closed
    # One model call with the item itself, holding 3 of the 4 permits; the item id is visible to the model.
    assert [len(r.post_model_outputs_request.inputs) for r in runner.seen] == [3]
    assert runner.free_permits == [1]
    assert runner.item_ids == ["u-1"]
    assert runner.input_semaphore._value == 4


def test_opening_message_and_request_ids(api, serve):
    api.script_work([send(items.work(items.unary_item("ids-1"))), recv()], primary=True)
    api.script_work([send(items.work(items.unary_item("ids-2"))), recv()], primary=False)
    runner = serve(num_parallel_polls=2)
    primary = api.wait_for_calls(1, kind="primary")[0]
    other = api.wait_for_calls(1, kind="work")[0]
    answered(primary), answered(other)
    assert re.fullmatch(r"runner-[0-9a-f]{32}-p", primary.request_id)
    assert re.fullmatch(r"runner-[0-9a-f]{32}", other.request_id)
    for call in (primary, other):
        opening = call.requests[0]
        assert opening.status.code == status_code_pb2.RUNNER_STREAM_START
        assert opening.status.description == "Success"
        assert opening.runner_replica_id == runner.runner_replica_id
        assert (opening.runner_id, opening.nodepool_id, opening.compute_cluster_id) == ("runner-1", "np-1", "cc-1")
        assert call.metadata_dict["authorization"] == "Key p"
        assert 1840 < call.timeout <= 1850  # the wire form of a deadline keeps three significant figures
    assert primary.requests[0].status.internal_details == ""
    assert not hasattr(runner, "pool") or runner.pool is not None


@pytest.mark.parametrize(
    "n_inputs, limit, chunk_sizes",
    [(3, 4, [3]), (4, 4, [4]), (10, 4, [4, 4, 2]), (0, 4, [0])],
    ids=["fits", "exactly-fits", "three-chunks", "no-inputs"],
)
def test_unary_chunks_take_their_permits_in_turn_and_merge_in_order(api, serve, n_inputs, limit, chunk_sizes):
    api.script_work([send(items.work(items.unary_item("c-1", n_inputs=n_inputs))), recv()], primary=True)
    runner = serve(max_batch_inputs=limit)
    (posted,) = answered(api.wait_for_calls(1, kind="primary")[0])
    assert [len(r.post_model_outputs_request.inputs) for r in runner.seen] == chunk_sizes
    # Each chunk holds its own permits only during its model call.
    assert runner.free_permits == [limit - n for n in chunk_sizes]
    assert items.output_texts(posted) == [f"INPUT {k}" for k in range(n_inputs)]
    for chunk in runner.seen:
        assert chunk.id == "c-1" and chunk.processing_info.runner_method_type == items.UNARY
    assert runner.input_semaphore._value == limit


def test_streaming_item_posts_each_output_then_closes(api, serve):
    EchoModel.n_outputs = 3
    api.script_work([send(items.work(items.streaming_item("s-1", n_inputs=2))), recv(3)], primary=True)
    runner = serve(max_batch_inputs=2)
    call = api.wait_for_calls(1, kind="primary")[0]
    posted = answered(call, 3)
    assert call.wait_done() == "ok"
    assert [items.output_texts(p) for p in posted] == [["0:input 0,input 1"], ["1:input 0,input 1"],
                                                       ["2:input 0,input 1"]]
    assert {p.runner_item_id for p in posted} == {"s-1"}
    assert runner.free_permits == [0]
    assert runner.input_semaphore._value == 2


def test_streaming_item_of_several_chunks_is_admitted_whole_and_merged_per_pass(api, serve):
    """Three chunks stream side by side: the item holds at most max_batch_inputs permits, never waits for its own
    chunks, and each pass merges the next output of every chunk still running, in chunk order."""

    class Uneven(EchoModel):
        def runner_item_generate(self, request):
            self._record(request)
            texts = [i.data.text.raw for i in request.post_model_outputs_request.inputs]
            for k in range(len(texts) + 1):  # chunks of 2, 2, 1 inputs give 3, 3, 2 outputs
                yield items.text_output(f"{texts[0]}#{k}")

    api.script_work([send(items.work(items.streaming_item("s-2", n_inputs=5))), recv(3)], primary=True)
    runner = serve(Uneven, max_batch_inputs=2)
    call = api.wait_for_calls(1, kind="primary")[0]
    posted = answered(call, 3)
    assert call.wait_done() == "ok"
    assert [items.output_texts(p) for p in posted] == [
        ["input 0#0", "input 2#0", "input 4#0"],
        ["input 0#1", "input 2#1", "input 4#1"],
        ["input 0#2", "input 2#2"],
    ]
    assert [len(r.post_model_outputs_request.inputs) for r in runner.seen] == [2, 2, 1]
    assert runner.free_permits == [0, 0, 0]
    assert runner.input_semaphore._value == 2


def test_bidirectional_item_answers_every_message(api, serve):
    api.script_work([*items.bidi_messages("b-1", [["a"], ["b", "c"], ["d"]]), recv(3)], primary=True)
    runner = serve(max_batch_inputs=1)
    call = api.wait_for_calls(1, kind="primary")[0]
    posted = answered(call, 3)
    assert call.wait_done() == "ok"
    assert [items.output_texts(p) for p in posted] == [["A"], ["B C"], ["D"]]
    assert {p.runner_item_id for p in posted} == {"b-1"}
    # The bidirectional path takes no permits, even for more inputs than the limit.
    assert runner.free_permits == [1, 1, 1]


def test_four_polling_loops_share_the_work(api, serve):
    # Half the items go to the primary loop, half to the other loops, so that the test does not depend
    # on which loop the scheduler lets ask first.
    for k in range(8):
        api.script_work([send(items.work(items.unary_item(f"p-{k}"))), recv()], primary=k % 2 == 0)
    runner = serve(num_parallel_polls=4)
    api.wait_for(lambda: len([c for c in api.calls_of(method="ProcessRunnerItems")
                              if c.kind != "control" and len(c.requests) > 1]) >= 8)
    kinds = {c.kind for c in api.calls_of(method="ProcessRunnerItems")}
    assert kinds >= {"primary", "work"}
    assert sorted(r.id for r in runner.seen) == sorted(f"p-{k}" for k in range(8))
    assert runner.pool._max_workers == 4
    assert br.get_item_id() is None


# ---------------------------------------------------------------------------------------------
# Timer slack of the read workers
# ---------------------------------------------------------------------------------------------

def read_worker_slacks(before):
    """The timer slack (ns) of each read worker started since `before` (a set of threads)."""
    slacks = []
    for thread in threading.enumerate():
        if thread.name == "runner-read" and thread not in before:
            try:
                slacks.append(int(Path(f"/proc/{thread.native_id}/timerslack_ns").read_text()))
            except OSError:  # ended meanwhile
                pass
    return slacks


DEFAULT_SLACK = int(Path(f"/proc/{threading.get_native_id()}/timerslack_ns").read_text())


@pytest.mark.parametrize("asked, expected", [(None, DEFAULT_SLACK), (True, 1_000_000_000)],
                         ids=["default", "slack-asked-for"])
def test_an_idle_loops_read_keeps_the_default_timer_slack_unless_asked(api, serve, monkeypatch, asked, expected):
    # A raised slack defers the worker's turn at the interpreter lock when the first item after the wait comes
    # while another thread runs Python: by default the reads keep the default slack. The raised slack is there
    # only when asked for (the benchmark's comparison).
    if asked is not None:
        monkeypatch.setattr(br, "_IDLE_READ_SLACK", asked, raising=False)
    before = set(threading.enumerate())
    serve()  # no work comes: the loop's read waits for ever
    api.wait_for_calls(1, kind="primary")
    wait_until(lambda: read_worker_slacks(before) == [expected], message="the waiting read's slack")
    time.sleep(0.2)  # the read is under way: its slack is set by now
    assert read_worker_slacks(before) == [expected]


def test_a_busy_loop_reads_with_the_default_timer_slack(api, serve):
    # Items one after another: every read is short, so after the first one the reads keep the default slack
    # (a raised slack would also defer the worker's turn at the interpreter lock).
    api.set_default_script("primary", [send(items.work(items.unary_item("busy"))), recv()])
    before = set(threading.enumerate())
    serve()
    api.wait_for(lambda: len([c for c in api.calls_of(kind="primary") if len(c.requests) > 1]) >= 5, 30,
                 "the first items were not answered")
    samples = []
    for _ in range(20):
        samples += read_worker_slacks(before)
        time.sleep(0.01)
    assert samples and set(samples) == {DEFAULT_SLACK}


def test_a_task_table_that_fails_its_look_up_fails_the_item_with_that_error(api, serve, monkeypatch):
    # A model's own task table whose membership test raises: the auto-annotation item fails with that error, and
    # no task is made on a look-up that never answered.
    made = []
    monkeypatch.setattr(br, "AutoAnnotationTask", lambda *args, **kwargs: made.append(args))

    class Table(dict):
        def __contains__(self, key):
            raise LookupError("task table unreadable")

    class TableModel(EchoModel):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            self.auto_annotation_tasks = Table()

    request = items.auto_annotation_request("T4", "file:///v.mp4")
    api.script_work([send(items.work(items.auto_annotation_item("task-T4", request))), recv()], primary=True)
    runner = serve(TableModel)
    (posted,) = answered(api.wait_for_calls(1, kind="primary")[0])
    assert posted.status.code == status_code_pb2.RUNNER_PROCESSING_FAILED
    assert posted.status.details == "task table unreadable"
    assert made == [] and not runner.auto_annotation_tasks_lock.locked()


def test_each_loop_logs_under_a_thread_name_of_its_own(api, serve, caplog, monkeypatch):
    """Loop 1 of 4 ends at once; the pool then runs the next loop it starts on that loop's thread. Every loop's
    lines still carry the name of its own index, runner-poll_<index>."""
    monkeypatch.setattr(br, "TIME_DELAY_BETWEEN_THREAD_STARTS", 0.5)  # loop 1 has ended when loop 2 starts
    api.script_work([abort(grpc.StatusCode.INTERNAL, "broken")], primary=False)
    caplog.set_level(logging.DEBUG, logger="morvane")
    serve(num_parallel_polls=4)
    ended = "Polling loop 1 of 4 ended: gRPC error StatusCode.INTERNAL: broken"
    wait_until(lambda: ended in caplog.text, timeout=15)

    def iterating_after_the_end():
        records = list(caplog.records)
        end = next(k for k, r in enumerate(records) if r.getMessage() == ended)
        return {r.threadName for r in records[end:] if r.getMessage().startswith("Loop iteration: ")}

    names = wait_until(lambda: {"runner-poll_2", "runner-poll_3"} <= iterating_after_the_end() and
                       iterating_after_the_end(), timeout=15)
    (record,) = [r for r in caplog.records if r.getMessage() == ended]
    assert record.threadName == "runner-poll_1"
    assert names <= {"runner-poll_0", "runner-poll_2", "runner-poll_3"}

"""A runner against an API that reads slower than the model yields: the outputs that wait to be sent are bounded for
the whole runner, in outputs and in bytes, however many items come; a loop takes no new work while the outputs
that it has queued are beyond that bound; and a cancellation reaches a generator that waits for room."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import threading
import time

import pytest
from loopback_api import LoopbackAPI, OrderedReader, do, end, items, recv, send, wait_for_cancel, wait_until
from polling_support import EchoModel

import morvane_protocol.base_runner as br
from support import wait_until as wait_for

MiB = 1 << 20

RUNNER_CHILD = r"""
import logging, sys
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

base_url, outputs, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
logging.getLogger("morvane").setLevel(logging.ERROR)

class Model(br.BaseRunner):
    def runner_item_generate(self, request):
        for k in range(outputs):
            yield items.text_output(f"{request.id}:{k}:".ljust(size, "x"))

    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()

    def runner_item_stream(self, request_iterator):
        return iter(())

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

runner = Model("r", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=1)
print("constructed", flush=True)
sys.stdin.readline()
runner.start()
"""


def memory_of(pid):
    """(resident, peak resident) of process `pid`, in bytes."""
    fields = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                fields[key] = int(value.split()[0]) * 1024
    return fields["VmRSS"], fields["VmHWM"]


def test_a_slow_api_does_not_fill_the_runner_with_queued_items():
    """Items of 256 outputs of 256 KiB each (64 MiB per item) against an API that reads 200 outputs a second per
    call: unchecked, the loop took item after item while the earlier calls still held their outputs, and the
    runner's memory grew by an item's outputs per item (GBs within seconds). Bounded for the whole runner, it stays
    within the bound and a few outputs in flight, and every output read arrives whole and in order."""
    outputs, size = 256, 256 * 1024
    reader = OrderedReader(outputs)
    api = LoopbackAPI(max_workers=512)
    api.read_pause = 0.005
    api.keep_read_requests = False
    api.set_default_script("primary", reader)
    api.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    child = subprocess.Popen([sys.executable, "-c", RUNNER_CHILD, api.base_url, str(outputs), str(size)],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "constructed"
        baseline, _ = memory_of(child.pid)
        child.stdin.write("\n")
        child.stdin.flush()

        def read_enough_or_runaway():
            _, peak = memory_of(child.pid)
            return reader.read >= 2000 or peak > baseline + 1024 * MiB

        wait_for(read_enough_or_runaway, timeout=120, interval=0.05)
        _, peak = memory_of(child.pid)
    finally:
        child.send_signal(signal.SIGTERM)
        try:
            child.wait(60)
        finally:
            if child.poll() is None:
                child.kill()
            api.stop(grace=0)
    opened = len(api.calls_of("primary"))
    # The bound (64 MiB by default), the copy of the output being queued and what gRPC holds: well under 400 MiB.
    assert peak - baseline < 400 * MiB, f"peak {peak / MiB:.0f} MiB, {baseline / MiB:.0f} MiB at first; {opened} calls"
    assert reader.read >= 2000 and not reader.wrong, reader.wrong[:5]
    assert reader.whole >= 1


@pytest.mark.loopback_api(bdp_probe=False)
def test_a_loop_takes_no_new_item_while_its_outputs_wait_to_be_sent(api, serve, monkeypatch):
    """Unary outputs of 512 KiB, beyond a bound of 256 KiB, against an API that reads each output 2 s after the
    item (gRPC sends 64 KiB ahead): the loop takes its next item only once gRPC has sent the output. Unchecked, it
    took item after item meanwhile, each call holding its output."""
    monkeypatch.setattr(br, "_SEND_BACKLOG_BYTES", 256 * 1024)
    big = items.text_output("x" * (512 * 1024))

    class Big(EchoModel):
        def runner_item_predict(self, request):
            return big

    counter = itertools.count(1)

    def script(call):
        call.send(items.work(items.unary_item(f"big-{next(counter)}")))
        while call.recv(timeout=60) is not None:
            pass
        call.end()

    api.read_pause = 2.0
    api.set_default_script("primary", script)
    serve(Big)
    first = api.wait_for_calls(1, kind="primary")[0]
    first.wait_requests(2, timeout=60)  # the API has read the first output
    # The API reads it no sooner than the pause after the call began: no other call may begin before that.
    before = [c for c in api.calls_of("primary") if c.started_at < first.started_at + api.read_pause]
    assert before == [first], before


class HeldBack(EchoModel):
    """Yields outputs of 64 KiB without end; counts them and notes when the generator is closed."""

    yielded = 0
    closed = None

    def runner_item_generate(self, request):
        try:
            while True:
                HeldBack.yielded += 1
                yield items.text_output("x" * 65536)
        finally:
            HeldBack.closed.set()


@pytest.mark.usefixtures("clean_abort_state")
@pytest.mark.loopback_api(bdp_probe=False)
def test_a_cancellation_reaches_a_generator_held_back_for_room(api, serve):
    """The API reads nothing more of the item's call, so the generator waits for room in the send backlog; the item
    is then cancelled on the control connection: the wait ends, the generator is closed (its `finally` runs) and the
    loop takes the next item. Unchecked, the loop stayed held until a stop."""
    HeldBack.yielded, HeldBack.closed = 0, threading.Event()
    api.read_pause = 600.0
    api.script_work([send(items.work(items.streaming_item("held"))), wait_for_cancel(120)], primary=True)
    api.set_default_script("primary", [send(items.work(items.unary_item("next"))), recv(timeout=60), end()])
    api.script_control([
        wait_until(lambda: HeldBack.yielded > 1000, timeout=60),
        # Held back: the generator no longer advances, past the bound and gRPC's window of 64 KiB.
        do(lambda call: wait_for(lambda: HeldBack.yielded, steady=1.0, timeout=60)),
        send(items.cancellation("held")),
        do(lambda call: setattr(api, "read_pause", 0.0)),  # the next item's output is read at once
        wait_for_cancel(),
    ])
    runner = serve(HeldBack)
    control = threading.Thread(target=br._start_control_connection, args=(runner,), daemon=True)
    control.start()
    assert HeldBack.closed.wait(60), f"the generator is still held after {HeldBack.yielded} outputs"
    held_call = api.calls_of("primary")[0]
    assert held_call.wait_done(timeout=30) == "cancelled"
    next_call = api.wait_for(lambda: [c for c in api.calls_of("primary") if len(c.requests) >= 2], timeout=30)[0]
    assert next_call.requests[1].runner_item_id == "next"
    runner.stop()
    control.join(15)

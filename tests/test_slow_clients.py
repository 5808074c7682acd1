"""One call whose client reads slowly, or not at all, among calls read at full speed: it holds back only its own
generator while the other calls and new items keep flowing; a call whose outputs do not move for the stall time
is cancelled and its generator closed, with a warning that names the item; a runner none of whose outputs move
says so and fails its liveness probe until they move again; and a call whose output the API has read is not
cancelled to keep the number of kept calls bounded."""

from __future__ import annotations

import itertools
import os
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest
from loopback_api import LoopbackAPI, items

RUNNER_CHILD = r"""
import sys, threading, time
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br
from morvane_protocol.utils.health import HealthProbeRequestHandler

base_url, loops = sys.argv[1], int(sys.argv[2])

def say(line):
    # One write per line: lines of several threads do not interleave.
    sys.stdout.write(line + "\n")
    sys.stdout.flush()

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        # An input "<n> bytes" asks for an output of n bytes.
        text = request.post_model_outputs_request.inputs[0].data.text.raw
        return items.text_output("x" * int(text.split()[0]) if text.endswith(" bytes") else "done")

    def runner_item_generate(self, request):
        # The item's one input reads "<outputs> <bytes of each>".
        count, size = (int(t) for t in request.post_model_outputs_request.inputs[0].data.text.raw.split())
        try:
            for k in range(count):
                yield items.text_output(f"{request.id}:{k}:".ljust(size, "x"))
        finally:
            say(f"closed {request.id}")

    def runner_item_stream(self, request_iterator):
        for request in request_iterator:
            yield items.text_output("echo")

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

def liveness():
    last = None
    while True:
        alive = HealthProbeRequestHandler.is_alive
        if alive != last:
            say(f"alive {alive}")
            last = alive
        time.sleep(0.01)

runner = Model("r", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=loops)
threading.Thread(target=liveness, daemon=True).start()
runner.start()
"""

STREAMED = 20  # outputs of a streamed item read at full speed


class MixedItems:
    """The API's script for every work call: the first `len(first)` calls are served by the scripts of `first`,
    every later call gets one item in turn (unary; server-streaming of STREAMED outputs; bidirectional of three
    messages), whose outputs it reads at once before it ends the call. `completed` holds the time of each item
    whose outputs all came."""

    def __init__(self, *first):
        self.first = first
        self.counter = itertools.count(1)
        self.lock = threading.Lock()
        self.completed = []

    def __call__(self, call):
        n = next(self.counter)
        if n <= len(self.first):
            return self.first[n - 1](call)
        item_id = f"item-{n}"
        kind = n % 3
        if kind == 0:
            call.send(items.work(items.unary_item(item_id)))
            expected = 1
        elif kind == 1:
            call.send(items.work(items.streaming_item(item_id, texts=[f"{STREAMED} 256"])))
            expected = STREAMED
        else:
            for message in items.bidi_messages(item_id, [["a"], ["b"], ["c"]]):
                call.send(message)
            expected = 3
        outputs = 0
        while (request := call.recv(timeout=120)) is not None:
            outputs += len(request.runner_item_outputs)
        if outputs == expected:
            with self.lock:
                self.completed.append(time.monotonic())
        call.end()

    def completed_between(self, start, end):
        with self.lock:
            return sum(1 for t in self.completed if start <= t < end)


def reader_of(item_id, pause, outputs=100000, size=4096):
    """A call whose client reads a long stream of outputs of `size` bytes, one every `pause` seconds."""

    def script(call):
        call.read_pause = pause
        call.send(items.work(items.streaming_item(item_id, texts=[f"{outputs} {size}"])))
        while call.recv(timeout=None) is not None:
            pass
        call.end()

    return script


class Child:
    """The runner in a fresh process, against `api`; its standard output lines are collected in `lines`."""

    def __init__(self, api, loops, env=None):
        full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
        full_env.update(env or {})
        self.stderr = tempfile.TemporaryFile(mode="w+")
        self.proc = subprocess.Popen([sys.executable, "-c", RUNNER_CHILD, api.base_url, str(loops)], env=full_env,
                                     stdout=subprocess.PIPE, stderr=self.stderr, text=True)
        self.lines = []
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def log(self):
        self.stderr.seek(0)
        return self.stderr.read()

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(60)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
        self.reader.join(10)


def run_mixed(*first, loops, settle, seconds, env=None, check=None):
    """Serves MixedItems (after the calls of `first`) to a runner with `loops` loops; returns the items completed
    from `settle` seconds after the first call for `seconds` seconds, and what `check(api, child, script)` returns
    at the end of that time."""
    script = MixedItems(*first)
    api = LoopbackAPI(max_workers=256, bdp_probe=False)
    api.keep_read_requests = False
    api.set_default_script("primary", script)
    api.set_default_script("work", script)
    api.start()
    child = Child(api, loops, env)
    try:
        api.wait_for_calls(1, kind="primary", timeout=60)
        start = time.monotonic() + settle
        time.sleep(settle + seconds)
        completed = script.completed_between(start, start + seconds)
        checked = check(api, child, script) if check else None
    finally:
        child.stop()
        api.stop(grace=0)
    return completed, checked


def test_a_slow_client_slows_only_itself():
    """4 loops of mixed items read at full speed, with and without one server-streaming call whose client reads
    10 outputs a second. The call held back every loop: its generator filled the runner-wide backlog of 1,024
    outputs, which then had to drain to half (about 50 s at 10 outputs a second) before any other streamed output
    went on, so hardly any item completed. Each call holding at most its share, the others flow."""
    # The two rates are measured one after the other, so a burst of load on the machine during one of them moves
    # the ratio: a round whose ratio holds is enough, and one that held back every loop fails all three.
    rounds = []
    for _ in range(3):
        without, _ = run_mixed(loops=4, settle=2.0, seconds=6.0)
        with_slow, _ = run_mixed(reader_of("slow", 0.1), loops=4, settle=2.0, seconds=6.0)
        assert without > 0
        rounds.append((with_slow, without))
        if with_slow / without >= 0.8:
            return
    pytest.fail(f"items completed with the slow client and without, in each round: {rounds}")


def test_a_call_that_is_never_read_does_not_hold_the_other_loops():
    """16 loops, the first call's outputs never read (the stall time is the default, 60 s): after the call has
    filled what it may hold, items keep completing on the other loops. Unchecked, nothing completed until the
    call's deadline (1845 s)."""
    completed, _ = run_mixed(reader_of("unread", 1000.0), loops=16, settle=5.0, seconds=5.0)
    assert completed > 0


class HalfSlow:
    """The API's script for every work call: the first `slow` calls (one on each of as many loops: their items never
    end while the test runs) get an endless streamed item of outputs of `size` bytes, read one every 5 s; every
    later call gets an item of FAST_OUTPUTS outputs of `size` bytes, read at full speed. `fast_done` counts the
    fast items whose outputs all came, `slow_calls` holds the slow calls and `slow_read` the outputs read of each."""

    def __init__(self, slow, size):
        self.slow, self.size = slow, size
        self.counter = itertools.count(1)
        self.lock = threading.Lock()
        self.fast_done = 0
        self.slow_calls = []
        self.slow_read = {}

    def __call__(self, call):
        n = next(self.counter)
        if n <= self.slow:
            with self.lock:
                self.slow_calls.append(call)
                self.slow_read[n] = 0
            call.read_pause = 5.0
            call.send(items.work(items.streaming_item(f"slow-{n}", texts=[f"100000 {self.size}"])))
            while call.recv(timeout=None) is not None:
                with self.lock:
                    self.slow_read[n] += 1
            call.end()
            return
        call.send(items.work(items.streaming_item(f"fast-{n}", texts=[f"{FAST_OUTPUTS} {self.size}"])))
        outputs = 0
        while (request := call.recv(timeout=120)) is not None:
            outputs += len(request.runner_item_outputs)
        if outputs == FAST_OUTPUTS:
            with self.lock:
                self.fast_done += 1
        call.end()


FAST_OUTPUTS = 50


@pytest.mark.parametrize("loops, size", [
    (16, 1024),
    (32, 1024),
    pytest.param(64, 1024, marks=pytest.mark.slow),
    pytest.param(64, 64 << 10, marks=pytest.mark.slow),
    pytest.param(128, 64 << 10, marks=pytest.mark.slow),
])
def test_slow_calls_on_half_the_loops_leave_the_other_half_flowing(loops, size):
    """Half the loops on calls read an output every 5 s (outputs of 1 KiB, and of 64 KiB), the other half on items
    of 50 outputs read at full speed: the fast loops complete two items each while the slow calls stay held. With
    the runner's bound shared by the calls, the slow ones took all of it from 32 loops on with small outputs (not
    at 16) and the fast loops waited minutes for it to drain; each loop's calls now hold only the loop's share.
    Large outputs, which gRPC takes ahead of the API's reads, did not hold it at 64 or 128 loops: they stay in the
    table, as loops of both sizes must keep flowing."""
    script = HalfSlow(loops // 2, size)
    api = LoopbackAPI(max_workers=4 * loops, bdp_probe=False)
    api.keep_read_requests = False
    api.set_default_script("primary", script)
    api.set_default_script("work", script)
    api.start()
    # The slow calls move too seldom for the default stall time to be sure never to cancel one on a loaded machine.
    child = Child(api, loops, {"MORVANE_SEND_STALL_SECONDS": "600"})
    try:
        api.wait_for(lambda: len(script.slow_calls) == loops // 2, timeout=60)
        # Once each slow call has had an output read, its generator (which yields at once) has filled what it may
        # hold. From then on, two items of each fast loop's worth.
        api.wait_for(lambda: min(script.slow_read.values()) > 0, timeout=60)
        target = script.fast_done + 2 * (loops - loops // 2)
        api.wait_for(lambda: script.fast_done >= target, timeout=120,
                     message=f"fewer than {target} fast items completed")
        held = [c for c in script.slow_calls if not c.done]
        log = child.log()
    finally:
        child.stop()
        api.stop(grace=0)
    assert len(held) == loops // 2, log
    assert "cancelling its call" not in log, log


def call_of(api, item_id):
    """The work call that was handed item `item_id`."""
    return api.wait_for(lambda: [c for c in api.calls if c.responses and c.responses[0].runner_items
                                 and c.responses[0].runner_items[0].id == item_id], timeout=30)[0]


# Each scenario runs several times, each in a fresh process: what they test hangs on timing.
REPEATS = range(3)


@pytest.mark.parametrize("repeat", REPEATS)
@pytest.mark.parametrize("loops", [1, 4])
def test_a_call_whose_outputs_do_not_move_is_cancelled_and_its_generator_closed(loops, repeat):
    """With a stall time of 1.5 s, the first call's outputs never read: the call is cancelled, the item's
    generator closed (its `finally` runs) and a warning names the item; the loop then takes new items."""

    def check(api, child, script):
        api.wait_for(lambda: "closed unread" in child.lines, timeout=30)
        outcome = call_of(api, "unread").wait_done(timeout=30)
        n = len(script.completed)
        api.wait_for(lambda: len(script.completed) > n, timeout=30)
        return outcome, child.log()

    _, (outcome, log) = run_mixed(reader_of("unread", 1000.0), loops=loops, settle=0.0, seconds=0.0,
                                  env={"MORVANE_SEND_STALL_SECONDS": "1.5"}, check=check)
    assert outcome == "cancelled"
    assert "Item unread: its outputs have not been sent for 1.5 seconds; cancelling its call." in log, log


@pytest.mark.parametrize("repeat", REPEATS)
def test_a_runner_that_cannot_send_says_so_and_fails_liveness_until_outputs_move(repeat):
    """One loop whose first call's outputs are never read, a stall time of 1.5 s: the runner logs that no output
    has been sent and its liveness falls; the call is cancelled with a warning naming the item, and once no output
    is held up the runner says so and its liveness is back, and the next items complete."""

    def check(api, child, script):
        api.wait_for(lambda: script.completed, timeout=30)
        api.wait_for(lambda: child.lines.count("alive True") >= 2, timeout=30)
        return list(child.lines), child.log()

    _, (lines, log) = run_mixed(reader_of("unread", 1000.0), loops=1, settle=0.0, seconds=0.0,
                                env={"MORVANE_SEND_STALL_SECONDS": "1.5"}, check=check)
    alive = [line for line in lines if line.startswith("alive")]
    # Cleared at construction, raised by the first iteration, cleared while nothing moves, raised again.
    assert alive[:4] == ["alive False", "alive True", "alive False", "alive True"], alive
    assert "No output has been sent for 1.5 seconds while" in log, log
    assert "No output of the runner is held up any more." in log, log
    assert "Item unread: its outputs have not been sent for 1.5 seconds; cancelling its call." in log, log
    assert "closed unread" in lines


def test_a_large_output_that_the_api_reads_slowly_is_not_taken_for_a_stall():
    """A unary output of 8 MiB, which gRPC writes piece by piece as the API reads it, read by an API that takes 3 s
    before it reads it, with a stall time of 1.5 s: the output arrives whole and its call is not cancelled."""
    size = 8 << 20

    def big(call):
        call.read_pause = 3.0
        call.send(items.work(items.unary_item("big", texts=[f"{size} bytes"])))
        request = call.recv(timeout=60)
        call.outputs = items.output_texts(request) if request is not None else []
        while call.recv(timeout=60) is not None:
            pass
        call.end()

    def check(api, child, script):
        call = call_of(api, "big")
        return call.wait_done(timeout=60), getattr(call, "outputs", None), child.log()

    _, (outcome, outputs, log) = run_mixed(big, loops=1, settle=0.0, seconds=0.0,
                                           env={"MORVANE_SEND_STALL_SECONDS": "1.5"}, check=check)
    assert outcome == "ok", log
    assert outputs == ["x" * size]
    assert "cancelling its call" not in log, log


def test_calls_that_the_api_ends_soon_after_the_output_are_not_cancelled():
    """An API that ends each call 1 s after the runner's output and half-close, 4 loops of quick unary items:
    the cap of kept calls (64) cancelled the oldest as soon as more calls waited, well before the API ended them,
    although the API had read their outputs. The loops now wait for room instead."""

    def script(call):
        call.send(items.work(items.unary_item(f"item-{call.index}")))
        while call.recv(timeout=60) is not None:
            pass
        call.sleep(1.0)
        call.end()

    api = LoopbackAPI(max_workers=512)
    api.set_default_script("primary", script)
    api.set_default_script("work", script)
    api.start()
    child = Child(api, 4)

    def answered():
        return [c for c in api.calls if c.kind in ("primary", "work") and c.client_closed and len(c.requests) >= 2]

    try:
        api.wait_for(lambda: len(answered()) >= 200, timeout=60)
        first = sorted(answered(), key=lambda c: c.index)[:200]
        for call in first:
            call.wait_done(timeout=30)
    finally:
        child.stop()
        api.stop(grace=0)
    cancelled = [c for c in first if c.outcome == "cancelled"]
    assert len(cancelled) <= 10, f"{len(cancelled)} of 200 calls cancelled after their output was read"

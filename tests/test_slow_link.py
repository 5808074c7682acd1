"""Outputs over a slow link: gRPC tells that an output has moved only once it has written all of it, and the outputs
on one connection share its bytes, so an output whose bytes keep moving on a steady link, however long its transfer
takes and whatever shares the link with it, must not be taken for a stall (it is given the time that it and the
outputs beside it need at MORVANE_SEND_MIN_RATE_KIB); a call whose bytes stop, or crawl below that rate, is
cancelled once that time and the stall time have passed, with a warning that says what the watch saw. Each case
runs the runner in a fresh process, against the loopback API through a throttling TCP proxy."""

from __future__ import annotations

import itertools
import os
import re
import signal
import subprocess
import sys
import threading

import pytest
from loopback_api import LoopbackAPI, ThrottledLink, items

from support import wait_until

MiB = 1 << 20

RUNNER_CHILD = r"""
import sys
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        # The item's one input reads "<n> bytes": an output of n bytes.
        size = int(request.post_model_outputs_request.inputs[0].data.text.raw.split()[0])
        return items.text_output("x" * size)

    def runner_item_generate(self, request):
        return iter(())

    def runner_item_stream(self, request_iterator):
        return iter(())

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

Model("r", "np", "cc", user_id="u", pat="p", base_url=sys.argv[1], num_parallel_polls=int(sys.argv[2])).start()
"""


class BigOutputs:
    """The API's script for every work call: a unary item asking for an output of `size` bytes, up to `count`
    items (later calls get no work), `before_first()` called just before the first item is sent. Records the id of
    each item whose output came whole."""

    def __init__(self, size, count, before_first=lambda: None):
        self.size, self.count, self.before_first = size, count, before_first
        self.counter = itertools.count(1)
        self.lock = threading.Lock()
        self.whole = []

    def __call__(self, call):
        n = next(self.counter)
        if n > self.count:
            call.wait_for_cancel()
            return
        if n == 1:
            self.before_first()
        call.send(items.work(items.unary_item(f"big-{n}", texts=[f"{self.size} bytes"])))
        request = call.recv(timeout=120)
        if request is None:
            # No output came: the runner cancelled the call, which gRPC may show the API as the end of the runner's
            # messages before it shows the cancel; the cancel ends the call.
            call.wait_for_cancel()
            return
        if items.output_texts(request) == ["x" * self.size]:
            with self.lock:
                self.whole.append(f"big-{n}")
        while call.recv(timeout=120) is not None:
            pass
        call.end()


class Log:
    """The child's standard error, collected line by line on a thread."""

    def __init__(self, stream):
        self.lines = []
        self.reader = threading.Thread(target=lambda: self.lines.extend(stream), daemon=True)
        self.reader.start()

    def text(self):
        return "".join(self.lines)


def serve(script, loops, env, link_rate=None):
    """Runs the runner with `loops` loops against a loopback API serving `script`, through a throttling link of
    `link_rate` bytes a second when given; returns (api, link, child process, its log)."""
    api = LoopbackAPI(max_workers=64, bdp_probe=False)
    api.keep_read_requests = False
    api.set_default_script("primary", script)
    api.set_default_script("work", script)
    api.start()
    link = ThrottledLink(api.address, link_rate) if link_rate else None
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    full_env.update(env, MORVANE_CONTROL_CHANNEL_ENABLE="false")
    child = subprocess.Popen([sys.executable, "-c", RUNNER_CHILD, (link or api).base_url, str(loops)],
                             env=full_env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    return api, link, child, Log(child.stderr)


def finish(api, link, child, log):
    child.send_signal(signal.SIGTERM)
    try:
        child.wait(60)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
        if link:
            link.close()
        api.stop(grace=0)
    log.reader.join(10)
    return log.text()


def big_calls(api):
    return [c for c in api.calls if c.responses and c.responses[0].runner_items
            and c.responses[0].runner_items[0].id.startswith("big-")]


def serve_until_whole(script, size, count, loops, env, rate):
    """Serves `script`, whose `count` outputs are of `size` bytes, to the runner with `loops` loops and `env` through
    a link of `rate` bytes a second, until the API has them all whole or the runner has ended; returns the outcomes
    of their calls and the runner's log."""
    api, link, child, log = serve(script, loops, env, link_rate=rate)
    try:
        api.wait_for(lambda: len(script.whole) >= count or child.poll() is not None,
                     timeout=count * size / rate + 120)
        outcomes = [c.wait_done(timeout=30) for c in big_calls(api)]
    finally:
        text = finish(api, link, child, log)
    return outcomes, text


# (output size, link rate shared by all loops, loops, stall time, items): each output takes several stall times
# on the wire while its bytes keep moving.
STEADY = [
    (16 * MiB, 2 * MiB, 1, 3.0, 2),  # 8 s on the wire each, one after the other
    (8 * MiB, 4 * MiB, 4, 5.0, 4),  # four at once, 1 MiB/s each: 8 s
]


@pytest.mark.parametrize("size, rate, loops, stall, count", STEADY,
                         ids=[f"{s // MiB}MiB-at-{r / MiB:g}MiBps-{n}-loops-stall-{t:g}s" for s, r, n, t, _ in STEADY])
def test_an_output_whose_bytes_keep_moving_is_never_cancelled(size, rate, loops, stall, count):
    """Unchecked, every such call was cancelled at the stall time (0 of 10 items of 16 MiB at 2 MiB/s with a stall
    time of 3 s), and the watch said that the API read none of the runner's outputs."""
    script = BigOutputs(size, count)
    outcomes, text = serve_until_whole(script, size, count, loops, {"MORVANE_SEND_STALL_SECONDS": str(stall)}, rate)
    assert len(script.whole) == count, (script.whole, outcomes, text[-3000:])
    assert "cancelling its call" not in text and "No output has been sent" not in text, text[-3000:]
    assert outcomes == ["ok"] * count, outcomes


# Outputs that share the link: a loop goes on to its next item while its last output is still on the wire (after
# at most 2 s), so several outputs are on the wire at once, each moving at a part of the link's rate below the
# least rate while the link carries them all at or above it; what the runner's socket has taken (a few MiB), which
# counts as written, goes ahead of them. (output size, link rate, loops, least rate in KiB/s (None: the default),
# stall time, items, busy processes beside the runner.)
KiB = 1 << 10
SHARED = [
    # As the default suits four loops on 512 KiB/s: four loops on a link of four times the least rate (2 of 8
    # items cancelled when each output was given the time of its own size).
    pytest.param(8 * MiB, 8 * MiB, 4, 2048, 0.5, 8, 0, id="four-loops-at-four-times-the-least-rate"),
    # The least rate set to the link's rate divided by the loops, with one loop (3 of 3 items cancelled).
    pytest.param(16 * MiB, 4 * MiB, 1, 4096, 0.5, 3, 0, id="one-loop-at-the-least-rate"),
    # Small outputs of 32 loops, more than the link carries at once, with a short stall time on a busy machine
    # (37 of 150 items cancelled).
    pytest.param(16 * KiB, 256 * KiB, 32, None, 1.0, 150, 4, id="small-outputs-of-32-loops-busy-machine"),
]


class Busy:
    """`n` processes that keep a core busy each, until stopped."""

    def __init__(self, n):
        self.processes = [subprocess.Popen([sys.executable, "-c", "while True: pass"]) for _ in range(n)]

    def stop(self):
        for process in self.processes:
            process.kill()
            process.wait()


@pytest.mark.parametrize("repeat", [0, pytest.param(1, marks=pytest.mark.slow)])
@pytest.mark.parametrize("size, rate, loops, least, stall, count, busy", SHARED)
def test_outputs_that_share_a_moving_link_are_never_cancelled(size, rate, loops, least, stall, count, busy, repeat):
    """Each output was given the time that its own size needs at the least rate: sharing the link with others,
    and behind what the socket held, it took longer, and its call was cancelled while the link carried its bytes
    (once 31 ms after the API had the output whole). The watch takes the connection as a whole: an output moves
    while the link carries it and what shares the link with it."""
    script = BigOutputs(size, count)
    env = {"MORVANE_SEND_STALL_SECONDS": str(stall)}
    if least:
        env["MORVANE_SEND_MIN_RATE_KIB"] = str(least)
    load = Busy(busy)
    try:
        outcomes, text = serve_until_whole(script, size, count, loops, env, rate)
    finally:
        load.stop()
    assert "cancelling its call" not in text and "No output has been sent" not in text, text[-3000:]
    assert len(script.whole) == count, (script.whole, outcomes, text[-3000:])
    assert outcomes == ["ok"] * count, outcomes


@pytest.mark.parametrize("repeat", [0, pytest.param(1, marks=pytest.mark.slow)])
def test_small_outputs_of_many_loops_on_a_link_that_stops_for_good_are_cancelled(repeat):
    """32 loops of 16 KiB outputs, more than a link of 256 KiB/s carries at once (and more than the runner's
    socket takes), on a link that then stops carrying anything: however many outputs share the connection, the
    calls whose outputs wait are cancelled, and the runner says that none of its outputs moves; once the link
    goes on, so do the loops."""
    script = BigOutputs(16 * KiB, 10**6)
    api, link, child, log = serve(script, 32, {"MORVANE_SEND_STALL_SECONDS": "1.0"}, link_rate=256 * KiB)
    try:
        api.wait_for(lambda: len(script.whole) >= 20, timeout=60)
        link.rate = 0
        wait_until(lambda: log.text().count("cancelling its call") >= 2, timeout=120, interval=0.05)
        wait_until(lambda: "No output has been sent for 1.0 seconds while" in log.text(), timeout=60,
                   interval=0.05)
        # The cancellations reach the API through the link: once let go, it carries them, and the next items.
        whole = len(script.whole)
        link.rate = 64 * MiB
        api.wait_for(lambda: len(script.whole) >= whole + 20, timeout=60)
    finally:
        text = finish(api, link, child, log)
    cancelled = re.findall(r"Item (big-\d+): its output of \d+ bytes has not been sent within", text)
    cancelled += re.findall(r"Item (big-\d+): its outputs have not been sent for 1\.0 seconds", text)
    assert len(cancelled) >= 2, text[-3000:]


# (why, output size, link rate, bytes of the first output after which the link stops (None: it goes on), least
# rate in KiB/s). The outputs are larger than what the runner's socket may buffer (4 MiB here), which gRPC counts
# as written; a link that stops is faster than the least rate until then.
STALLED = [
    ("bytes-stop", 16 * MiB, 64 * MiB, 1 * MiB, 8192),
    ("slower-than-the-least-rate", 8 * MiB, 512 * 1024, None, 4096),
]


@pytest.mark.parametrize("why, size, rate, stop_after, least", STALLED, ids=[case[0] for case in STALLED])
def test_a_call_whose_bytes_stop_or_crawl_is_cancelled_after_its_size_time_and_the_stall_time(why, size, rate,
                                                                                               stop_after, least):
    """With a stall time of 1.5 s, the call of an output whose bytes stop on the link, or move slower than the
    least rate, is cancelled once the time that its size needs at the least rate and the stall time have passed;
    the warning names the item, the output's size and that time. The loop then serves the next item."""
    links = []

    def stop_the_link():
        if stop_after:
            links[0].limit = links[0].carried + stop_after

    script = BigOutputs(size, 2, before_first=stop_the_link)
    api, link, child, log = serve(script, 1, {"MORVANE_SEND_STALL_SECONDS": "1.5",
                                              "MORVANE_SEND_MIN_RATE_KIB": str(least)}, link_rate=rate)
    links.append(link)
    size_time = size / (least * 1024)
    # The bytes that the link had to carry with the output: its own, and those of what went on the link beside
    # it (the loop goes on to its next item while the output is on the wire: that item's output, and opening
    # messages of a few hundred bytes); their time at the least rate comes before the stall time.
    line = (r"Item big-1: its output of (\d+) bytes has not been sent within ([\d.]+) seconds \(([\d.]+) s for the "
            rf"(\d+) bytes that its connection had to carry with it at {least} KiB/s, then the stall time\); "
            r"cancelling its call\.")
    try:
        first = api.wait_for(lambda: big_calls(api), timeout=60)[0]
        # The cancellation reaches the API through the link, behind what the link still holds of the output: once
        # the runner has said it, the link goes on, and at once for the next item's output.
        wait_until(lambda: "cancelling its call" in log.text(), timeout=60, interval=0.05)
        link.limit = None
        link.rate = 64 * MiB
        outcome = first.wait_done(timeout=60)
        api.wait_for(lambda: script.whole, timeout=60)
    finally:
        text = finish(api, link, child, log)
    said = re.search(line, text)
    assert said, text[-3000:]
    own, within, shared_time, shared = int(said[1]), float(said[2]), float(said[3]), int(said[4])
    assert size < own < size + 1024 and own <= shared < 2 * own + 4096, said[0]
    assert abs(shared_time - shared / (least * 1024)) < 0.06 and abs(within - shared_time - 1.5) < 0.11, said[0]
    # The runner cancels the call and serves the next item. gRPC acts on a cancellation after what it has already
    # framed for the link: when that was the whole output (and its end), the API has it whole (and the call ended
    # OK for it), as seen on a loaded two-core machine once the link was let go.
    assert outcome in ("cancelled", "ok") and script.whole in (["big-2"], ["big-1", "big-2"]), (outcome, script.whole)
    assert outcome == "cancelled" or script.whole == ["big-1", "big-2"], (outcome, script.whole, text[-3000:])

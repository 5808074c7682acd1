"""A stop while generators yield at once and the API reads some calls slowly: once SIGTERM has set the stop flag, the
runner pulls no further output from any generator (the `next()` under way finishes, and that is all), and the
process exits soon, with no error line for the calls that the stop itself cancelled. Unchecked, a runner of 64 loops
with 32 slow calls went on pulling outputs at a full core for up to half a minute after SIGTERM (hundreds of
thousands of outputs), and logged read time-outs as errors meanwhile. Each mix of fast and slow calls runs several
times, each in a fresh process."""

from __future__ import annotations

import itertools
import os
import re
import signal
import subprocess
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import pytest
from loopback_api import LoopbackAPI, items

CHILD = r"""
import sys
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

after_stop = {}  # item id: next() calls that began once the stop flag was set

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        return service_pb2.RunnerItemOutput()

    def runner_item_generate(self, request):
        output = items.text_output("x" * 16384)
        sys.stdout.write(f"started {request.id}\n")
        sys.stdout.flush()
        while True:
            if self.is_stop:
                after_stop[request.id] = after_stop.get(request.id, 0) + 1
            yield output

    def runner_item_stream(self, request_iterator):
        return iter(())

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

Model("r", "np", "cc", user_id="u", pat="p", base_url=sys.argv[1], num_parallel_polls=int(sys.argv[2])).start()
print("pulled after the stop", max(after_stop.values(), default=0), "at most, by", len(after_stop), "items",
      flush=True)
"""

# The longest exit after SIGTERM that passes: the runner's own target is 3 s; the rest is for a loaded machine.
EXIT_BOUND = 15.0
# Lines that a stop must not bring: its own cancellations are no failure.
FAILURE_LINES = re.compile(r" ERROR |Timed out getting message|Receive stream timed out|Exception in receive_iterator")


def one_run(loops, slow):
    """A runner of `loops` loops, each on an endless item of 16 KiB outputs, the first `slow` calls read at 5
    outputs a second and the others at once; SIGTERM once every loop's generator has begun. Returns (exit status,
    seconds from SIGTERM to exit, standard output, standard error)."""
    counter = itertools.count(1)

    def script(call):
        n = next(counter)
        if n <= slow:
            call.read_pause = 0.2
        call.send(items.work(items.streaming_item(f"item-{n}")))
        while call.recv(timeout=None) is not None:
            pass
        call.end()

    api = LoopbackAPI(max_workers=2 * loops + 16, bdp_probe=False)
    api.keep_read_requests = False
    api.set_default_script("primary", script)
    api.set_default_script("work", script)
    api.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    env["MORVANE_CONTROL_CHANNEL_ENABLE"] = "false"
    proc = subprocess.Popen([sys.executable, "-c", CHILD, api.base_url, str(loops)], env=env,
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    out, err = [], []
    readers = [threading.Thread(target=lambda: out.extend(proc.stdout), daemon=True),
               threading.Thread(target=lambda: err.extend(proc.stderr), daemon=True)]
    for reader in readers:
        reader.start()
    try:
        api.wait_for(lambda: sum(line.startswith("started") for line in out) >= loops or proc.poll() is not None,
                     timeout=120)
        sent = time.monotonic()
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=60)
            took = time.monotonic() - sent
        except subprocess.TimeoutExpired:
            took = float("inf")
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        api.stop(grace=0)
    for reader in readers:
        reader.join(10)
    return proc.returncode, took, "".join(out), "".join(err)


MIXES = [
    pytest.param(64, 32, marks=pytest.mark.slow, id="64-loops-32-slow"),
    pytest.param(64, 64, marks=pytest.mark.slow, id="64-loops-all-slow"),
    pytest.param(64, 0, marks=pytest.mark.slow, id="64-loops-none-slow"),
    pytest.param(4, 2, id="4-loops-2-slow"),
    pytest.param(1, 1, id="1-loop-slow"),
    pytest.param(1, 0, id="1-loop-fast"),
]


@pytest.mark.parametrize("loops, slow", MIXES)
def test_a_stop_pulls_no_further_output_and_exits_soon(loops, slow):
    runs = 4 if loops > 4 else 8
    with ThreadPoolExecutor(2 if loops > 4 else 4) as pool:
        results = list(pool.map(lambda _: one_run(loops, slow), range(runs)))
    for status, took, out, err in results:
        found = re.search(r"pulled after the stop (\d+) at most, by (\d+) items", out)
        assert status == 0 and found, out + err[-3000:]
        assert int(found.group(1)) <= 1, out + err[-3000:]
        assert took <= EXIT_BOUND, f"exit {took:.1f} s after SIGTERM\n{out}{err[-3000:]}"
        assert not FAILURE_LINES.search(err), err[-3000:]

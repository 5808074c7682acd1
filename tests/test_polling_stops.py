"""A stop and the work that waits for admission: once SIGTERM has begun the stop, no model call starts, also for the
items that the other loops hold while they wait for input permits behind a model call under way; that call runs
to its end. Each case runs in several fresh processes (SIGTERM, start() on the main thread), a few at a time."""

from __future__ import annotations

import re
import signal
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest
from exit_stress_support import Run, child_env
from loopback_api import LoopbackAPI, items, recv, send

RUNS = 6

CHILD = r"""
import sys, time
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

started = []  # per model call: whether the runner's stop had begun when it started

class Model(br.BaseRunner):
    def model_call(self):
        started.append(self.is_stop)
        if len(started) == 1:
            print("model called", flush=True)
        time.sleep(1.0)

    def runner_item_predict(self, request):
        self.model_call()
        return items.text_output("done")

    def runner_item_generate(self, request):
        self.model_call()
        yield items.text_output("done")

    def runner_item_stream(self, request_iterator):
        return iter(())

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

# Four loops, four permits: an item of four inputs takes them all, so the other loops' items wait.
runner = Model("r", "np", "cc", user_id="u", pat="p", base_url=sys.argv[1], num_parallel_polls=4)
runner.start()
print("model calls", len(started), "started after the stop", sum(started), flush=True)
"""


def one_run(kind):
    item = items.unary_item("item", n_inputs=4) if kind == "unary" else items.streaming_item("item", n_inputs=4)
    with LoopbackAPI(max_workers=32) as api:
        for stream_kind in ("primary", "work"):
            api.set_default_script(stream_kind, [send(items.work(item)), recv(timeout=None)])
        run = Run(subprocess.Popen([sys.executable, "-c", CHILD, api.base_url],
                                   env=child_env({"MORVANE_CONTROL_CHANNEL_ENABLE": "false"}),
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        try:
            run.wait_line("model called")
            # Every loop holds an item: one is in its model call, the others wait for its permits.
            api.wait_for(lambda: sum(1 for c in api.calls if c.responses) >= 4, timeout=30)
        except BaseException:
            run.finish(timeout=0)  # kills the child
            raise
        run.proc.send_signal(signal.SIGTERM)
        return run.finish(timeout=60)


@pytest.mark.parametrize("kind", ["unary", "streaming"])
def test_no_model_call_starts_once_the_stop_has_begun(kind):
    with ThreadPoolExecutor(3) as pool:
        results = list(pool.map(lambda _: one_run(kind), range(RUNS)))
    for status, out, err in results:
        assert status == 0 and "model calls" in out, out + err[-3000:]
        calls, after = map(int, re.search(r"model calls (\d+) started after the stop (\d+)", out).groups())
        assert calls >= 1 and after == 0, out + err[-3000:]

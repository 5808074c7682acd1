"""A model whose outputs never end (an endless generator, on the generate and the stream path): once its item is
cancelled on the control connection, the API has ended the call, or the runner stops, the runner stops pulling,
closes the generator (its `finally` runs) and goes on; a SIGTERM ends the process. Each case runs in fresh
processes (start() on the main thread), a few at a time, since how far a generator gets depends on timing."""

import re
from concurrent.futures import ThreadPoolExecutor

import pytest

from conftest import run_python

SCRIPT = """
import os, signal, sys, threading, time
from loopback_api import LoopbackAPI, end, items, recv, send, wait_for_cancel, wait_until
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

PATH, ENDING, LOOPS, IGNORES_CLOSE = {path!r}, {ending!r}, {loops}, {ignores_close}
pulled = 0
at_end = None
closed = threading.Event()

class Endless(br.BaseRunner):
    def outputs(self):
        global pulled
        try:
            while True:
                pulled += 1
                time.sleep(0.005)
                try:
                    yield items.text_output(f"output {{pulled}}")
                except GeneratorExit:
                    if not IGNORES_CLOSE:
                        raise
                    closed.set()  # and yields on: close() fails with RuntimeError
        finally:
            closed.set()
    def runner_item_generate(self, request):
        yield from self.outputs()
    def runner_item_stream(self, requests):
        next(iter(requests))
        yield from self.outputs()
    def runner_item_predict(self, request):
        return items.text_output("unary")
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

def mark_end(call=None):
    global at_end
    at_end = pulled

api = LoopbackAPI().start()
item = items.streaming_item("endless") if PATH == "generate" else items.bidi_item("endless", texts=["a"])
work_script = [send(items.work(item)), recv(5)]
if ENDING == "api-end":
    work_script += [mark_end, end()]
elif ENDING == "control-cancel":
    work_script += [wait_for_cancel(30)]
    api.script_control([wait_until(lambda: any(len(c.requests) > 5 for c in api.calls_of(kind="primary"))
                                   or any(len(c.requests) > 5 for c in api.calls_of(kind="work"))),
                        mark_end, send(items.cancellation("endless")), wait_for_cancel()])
api.script_work(work_script)
runner = Endless("r", "np", "cc", user_id="u", pat="p", base_url=api.base_url, num_parallel_polls=LOOPS)

def watch():
    api.wait_for(lambda: any(len(c.requests) > 5 for c in api.calls), timeout=30)
    if ENDING == "sigterm":
        mark_end()
        os.kill(os.getpid(), signal.SIGTERM)
    elif closed.wait(30):
        runner.stop()

threading.Thread(target=watch, daemon=True).start()
runner.start()
print("start returned", flush=True)
if closed.is_set():
    time.sleep(0.2)  # a generator that were still pulled would count on
    print("closed after", pulled - at_end, "more outputs", flush=True)
api.stop()
"""

CASES = [
    ("generate", "control-cancel", 1),
    ("stream", "control-cancel", 1),
    ("generate", "api-end", 1),
    ("stream", "api-end", 1),
    ("generate", "sigterm", 1),
    ("stream", "sigterm", 1),
    ("generate", "sigterm", 4),
    ("stream", "sigterm", 4),
]


@pytest.mark.parametrize("path, ending, loops", CASES, ids=[f"{p}-{e}-{n}-loops" for p, e, n in CASES])
def test_an_endless_generator_is_closed_once_its_item_is_gone_and_holds_no_stop(path, ending, loops):
    env = {"MORVANE_CONTROL_CHANNEL_ENABLE": "true" if ending == "control-cancel" else "false"}
    script = SCRIPT.format(path=path, ending=ending, loops=loops, ignores_close=False)
    with ThreadPoolExecutor(3) as pool:
        procs = list(pool.map(lambda _: run_python(script, env=env, timeout=90), range(3)))
    for proc in procs:
        assert "closed after" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        more = int(proc.stdout.split("closed after", 1)[1].split()[0])
        # Checked every tenth output: a few more than that, never an endless run.
        assert more < 200, proc.stdout
        assert "start returned" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        assert proc.returncode == 0, proc.stderr[-3000:]


# The start of a line of the platform's logger: its date.
LOG_LINE = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d")

IGNORING_CASES = [
    ("generate", "sigterm", 1),
    ("stream", "sigterm", 4),
    ("generate", "api-end", 1),
    ("stream", "control-cancel", 1),
]


@pytest.mark.parametrize("path, ending, loops", IGNORING_CASES,
                         ids=[f"{p}-{e}-{n}-loops" for p, e, n in IGNORING_CASES])
def test_a_generator_that_ignores_close_is_told_once_by_name(path, ending, loops):
    """A generator that catches GeneratorExit and yields on cannot be closed (close() raises RuntimeError): the
    runner says so in one warning that names the item and the model method, with the error, and goes on."""
    env = {"MORVANE_CONTROL_CHANNEL_ENABLE": "true" if ending == "control-cancel" else "false"}
    script = SCRIPT.format(path=path, ending=ending, loops=loops, ignores_close=True)
    method = "runner_item_generate" if path == "generate" else "runner_item_stream"
    with ThreadPoolExecutor(2) as pool:
        procs = list(pool.map(lambda _: run_python(script, env=env, timeout=90), range(2)))
    for proc in procs:
        assert "start returned" in proc.stdout, proc.stdout + proc.stderr[-3000:]
        assert proc.returncode == 0, proc.stderr[-3000:]
        lines = proc.stderr.splitlines()
        told = [i for i, line in enumerate(lines) if "Closing the outputs of" in line]
        assert len(told) == 1, proc.stderr[-3000:]
        assert " WARNING " in lines[told[0]], lines[told[0]]
        assert f"Closing the outputs of {method} for item endless failed" in lines[told[0]], lines[told[0]]
        # Its traceback follows, up to the next line of the log.
        traceback = []
        for line in lines[told[0] + 1:]:
            if LOG_LINE.match(line):
                break
            traceback.append(line)
        assert "RuntimeError: generator ignored GeneratorExit" in traceback, proc.stderr[-3000:]

"""What the exit-stress tests share: the child script's prelude (a model and its runner), spawning a child, reading
its ending, running a scenario many times at once and checking each run.

EXIT_STRESS_RUNS sets the number of runs per scenario (30 by default)."""

from __future__ import annotations

import os
import subprocess
import sys
import textwrap
import threading
from concurrent.futures import ThreadPoolExecutor

import pytest
from loopback_api import LoopbackAPI, items, recv, send

RUNS = int(os.environ.get("EXIT_STRESS_RUNS", "30"))
RESTART_RUNS = max(1, RUNS // 6)
# Runs at once: as many as the cores that this process may run on (a run pinned to two cores of a larger machine
# runs as on a two-core one), at least 2 and at most 8.
WORKERS = max(2, min(8, len(os.sched_getaffinity(0))))
RUN_TIMEOUT = 45.0

CHILD_PRELUDE = """
import os, random, signal, sys, threading, time
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

BASE_URL = sys.argv[1]
MODEL_SLEEP = float(os.environ.get("MODEL_SLEEP", "0"))
_calls = []

def called():
    if not _calls:
        _calls.append(1)
        print("model called", flush=True)

class Model(br.BaseRunner):
    def runner_item_predict(self, request):
        called()
        time.sleep(MODEL_SLEEP)
        return items.text_output("ok")

    def runner_item_generate(self, request):
        called()
        for k in range(3):
            yield items.text_output(f"part {k}")

    def runner_item_stream(self, request_iterator):
        called()
        for request in request_iterator:
            yield items.text_output("echo")

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput(multi_output_response=service_pb2.MultiOutputResponse(status=status))

def runner(n):
    return Model("r", "np", "cc", user_id="u", pat="p", base_url=BASE_URL, num_parallel_polls=n)

def signal_from_other_thread(signum, delay=0.0):
    # The kernel may hand a process-directed signal to any thread; this sends it to a thread that is not
    # the main thread, so only the main thread's own waits can notice it.
    def send():
        time.sleep(delay)
        signal.pthread_kill(threading.get_ident(), signum)
    threading.Thread(target=send, daemon=True).start()
"""


def item_script(kind):
    if kind == "unary":
        return [send(items.work(items.unary_item("u-1"))), recv(timeout=None)]
    if kind == "streaming":
        return [send(items.work(items.streaming_item("s-1"))), recv(count=3, timeout=None)]
    return [*(send(m) for m in items.bidi_messages("b-1", [["a"], ["b"]])), recv(count=2, timeout=None)]


def serve_traffic(api, kind):
    for stream_kind in ("primary", "work"):
        api.set_default_script(stream_kind, item_script(kind))


def child_env(env=None):
    """This process's environment without its MORVANE_ settings, with `env` added."""
    full_env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    full_env.update(env or {})
    return full_env


def spawn(code, base_url, env=None, args=()):
    return subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(CHILD_PRELUDE + code), base_url, *args],
        env=child_env(env), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
    )


class Run:
    """One child process: its stdout is read line by line on a thread, so that the test can wait for a line
    and then signal the child."""

    def __init__(self, proc):
        self.proc = proc
        self.lines = []
        self.cond = threading.Condition()
        self.stderr_chunks = []
        self.readers = [threading.Thread(target=self._read_out, daemon=True),
                        threading.Thread(target=self._read_err, daemon=True)]
        for t in self.readers:
            t.start()

    def _read_out(self):
        for line in self.proc.stdout:
            with self.cond:
                self.lines.append(line.rstrip("\n"))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def _read_err(self):
        self.stderr_chunks.append(self.proc.stderr.read())

    def wait_line(self, text, timeout=60.0):
        with self.cond:
            found = self.cond.wait_for(lambda: text in self.lines or None in self.lines, timeout)
            return bool(found) and text in self.lines

    def finish(self, timeout=RUN_TIMEOUT):
        """(exit status or "hang", stdout, stderr); a hung child is killed."""
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            status = "hang"
        for t in self.readers:
            t.join(10)
        return status, "\n".join(line for line in self.lines if line is not None), "".join(self.stderr_chunks)


def run_many(count, one_run):
    """Runs `one_run(i)` `count` times on a pool of threads; returns the failures (descriptions)."""
    with ThreadPoolExecutor(WORKERS) as pool:
        results = list(pool.map(one_run, range(count)))
    return [r for r in results if r]


def check(status, out, err, expected_status, needed=(), needed_out=(), forbidden=(), problems=()):
    """A description of what went wrong in a run (its exit status, the log lines and outputs missing, the text
    forbidden found), after the `problems` that the caller saw itself, with the run's stdout and stderr; None
    when nothing did."""
    problems = list(problems)
    if status != expected_status:
        problems.append(f"exit status {status}, expected {expected_status}")
    problems += [f"missing log line {text!r}" for text in needed if text not in err]
    problems += [f"missing output {text!r}" for text in needed_out if text not in out]
    problems += [f"unexpected {text!r}" for text in forbidden if text in err]
    if problems:
        return "; ".join(problems) + f"\n--- stdout:\n{out[-2000:]}\n--- stderr:\n{err[-6000:]}"
    return None


ALWAYS_FORBIDDEN = ("Exception in thread", "Exception ignored", "cannot schedule new futures", "Fatal Python error", "terminate called")


def assert_no_failures(failures, count):
    if failures:
        heads = sorted({f.split("\n", 1)[0] for f in failures})
        pytest.fail(f"{len(failures)} of {count} runs failed:\n" + "\n".join(heads) + f"\nfirst:\n{failures[0]}",
                    pytrace=False)


@pytest.fixture
def shared_api():
    api = LoopbackAPI(max_workers=512).start()
    yield api
    api.stop()

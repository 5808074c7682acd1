"""What process clean-up costs a model that starts many children, on a machine with many other processes: work
items handled with clean-up on against clean-up off, measured in the same run.

    .venv/bin/python bench/bench_reaper.py [--seconds 30] [--commands 200] [--how one-by-one] [--loops 4]
                                           [--others 800] [--rounds 1]

The bench starts --others idle processes of its own (`sleep`, not descendants of the runner), then, for each
round, a runner with clean-up off and one with clean-up on (MORVANE_ENABLE_PROCESS_CLEANUP), one after the other,
each a child process with --loops polling loops against the loopback API (in this process), which hands a unary
item to every work call. The model starts --commands children per item and checks that each one's exit status (or
result) reaches it: `sh -c 'exit K'` one after another (--how one-by-one) or all at once before it waits for them
(at-once), os.fork() children that exit at once, all started before it waits for them (fork), or a
multiprocessing pool of --commands processes for the item, which maps a trivial function (pool). Counted over
--seconds from the first item: the items whose output came back, their latency (from the API sending the item to
its output arriving) and the children whose status came back wrong. Prints each round, then the ratio items with
clean-up on / items with clean-up off. Numbers vary with the machine and its load; nothing here asserts anything.
"""

from __future__ import annotations

import argparse
import itertools
import os
import signal
import statistics
import subprocess
import sys
import threading
import time

from loopback_api import LoopbackAPI, items

# argv: base URL, loops, children per item, how the model starts them.
RUNNER_CHILD = r"""
import logging, multiprocessing, os, subprocess, sys, threading
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

base_url, loops, commands, how = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
logging.getLogger("morvane").setLevel(logging.ERROR)
wrong = [0]
lock = threading.Lock()

class Commands(br.BaseRunner):
    def runner_item_predict(self, request):
        bad = 0
        if how == "at-once":
            started = [(subprocess.Popen(["sh", "-c", f"exit {k % 7}"]), k % 7) for k in range(commands)]
            bad = sum(p.wait() != code for p, code in started)
        elif how == "fork":
            started = []
            for k in range(commands):
                pid = os.fork()
                if pid == 0:
                    os._exit(k % 7)
                started.append((pid, k % 7))
            bad = sum(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) != code for pid, code in started)
        elif how == "pool":
            with multiprocessing.get_context("fork").Pool(commands) as pool:
                bad = sum(a != b * b for a, b in zip(pool.map(abs, [k * k for k in range(commands)]), range(commands)))
        for k in range(commands if how == "one-by-one" else 0):
            try:
                if subprocess.run(["sh", "-c", f"exit {k % 7}"]).returncode != k % 7:
                    bad += 1
            except ChildProcessError:
                bad += 1
        if bad:
            with lock:
                wrong[0] += bad
                print("wrong", wrong[0], flush=True)
        return items.text_output("ok")
    def runner_item_generate(self, request):
        yield from ()
    def runner_item_stream(self, request_iterator):
        yield from ()
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

runner = Commands("bench", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=loops)
runner.start()
"""


class Counter:
    """The API's side: one unary item per work call; notes when each output came back."""

    def __init__(self):
        self.lock = threading.Lock()
        self.ids = itertools.count()
        self.first = None
        self.done = []  # (time the output came, latency)

    def __call__(self, call):
        sent = time.monotonic()
        with self.lock:
            if self.first is None:
                self.first = sent
        call.send(items.work(items.unary_item(f"item-{next(self.ids)}")))
        if call.recv(timeout=600) is not None:
            got = time.monotonic()
            with self.lock:
                self.done.append((got, got - sent))


def run_once(cleanup, seconds, loops, commands, how):
    counter = Counter()
    api = LoopbackAPI(max_workers=64)
    api.keep_read_requests = False
    api.set_default_script("primary", counter)
    api.set_default_script("work", counter)
    api.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    env.update(MORVANE_ENABLE_PROCESS_CLEANUP="true" if cleanup else "false", MORVANE_CONTROL_CHANNEL_ENABLE="false")
    runner = subprocess.Popen([sys.executable, "-c", RUNNER_CHILD, api.base_url, str(loops), str(commands), how],
                              env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True,
                              start_new_session=True)
    wrong = [0]

    def read_wrong():
        for line in runner.stdout:
            if line.startswith("wrong"):
                wrong[0] = int(line.split()[1])

    reader = threading.Thread(target=read_wrong, daemon=True)
    reader.start()
    try:
        deadline = time.monotonic() + 120
        while counter.first is None and time.monotonic() < deadline:
            time.sleep(0.05)
        if counter.first is None:
            raise RuntimeError("the runner took no item")
        time.sleep(max(0.0, counter.first + seconds - time.monotonic()))
        end = counter.first + seconds
        with counter.lock:
            latencies = [lat for got, lat in counter.done if got <= end]
    finally:
        runner.send_signal(signal.SIGTERM)
        try:
            runner.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(runner.pid, signal.SIGKILL)
            runner.wait()
        reader.join(5)
        api.stop(grace=0.5)
    return latencies, wrong[0]


def describe(latencies):
    if not latencies:
        return "no items"
    return f"{len(latencies):5d} items  p50 latency {statistics.median(latencies):6.2f} s"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--commands", type=int, default=200, help="children per item")
    parser.add_argument("--loops", type=int, default=4)
    parser.add_argument("--others", type=int, default=800, help="idle processes besides the runner")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--how", choices=["one-by-one", "at-once", "fork", "pool"], default="one-by-one",
                        help="how the model starts an item's children: `sh -c 'exit K'` one after another, or all "
                             "at once and then waits for them; os.fork() all at once, each child exiting at once; "
                             "or a multiprocessing pool of that many processes for the item")
    args = parser.parse_args()

    others = [subprocess.Popen(["sleep", "3600"]) for _ in range(args.others)]
    try:
        totals = {False: 0, True: 0}
        for r in range(args.rounds):
            for cleanup in (False, True):
                latencies, wrong = run_once(cleanup, args.seconds, args.loops, args.commands, args.how)
                totals[cleanup] += len(latencies)
                print(f"round {r + 1}, clean-up {'on ' if cleanup else 'off'}: {describe(latencies)}"
                      f"  wrong statuses {wrong}", flush=True)
        print(f"{args.others} other processes, {args.loops} loops, {args.commands} children per item ({args.how}), "
              f"{args.seconds:g} s per run")
        ratio = totals[True] / totals[False] if totals[False] else float("nan")
        print(f"items with clean-up on / off: {totals[True]} / {totals[False]} = {ratio:.2f}")
    finally:
        for p in others:
            p.kill()
        for p in others:
            p.wait()


if __name__ == "__main__":
    main()

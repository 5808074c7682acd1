"""What process clean-up costs a model that starts many children, on a machine with many other processes: work
items handled with clean-up on against clean-up off, measured in the same run.

    .venv/bin/python bench/bench_reaper.py [--seconds 30] [--commands 200] [--how one-by-one[,pool,...]]
                                           [--loops 4] [--others 800] [--rounds 1] [--subreaper]

The bench starts --others idle processes of its own (`sleep`, not descendants of the runner), then, for each
round, a runner with clean-up off and one with clean-up on (MORVANE_ENABLE_PROCESS_CLEANUP), one after the other,
each a child process with --loops polling loops against the loopback API (in this process), which hands a unary
item to every work call (with --subreaper the runner first makes itself a child subreaper, as the first process
of a container adopts the orphans among its descendants); the order of the two alternates from round to round,
so that a drift of the machine's load falls on both alike. The model starts --commands children per item and
checks that each one's exit status (or result) reaches it: `sh -c 'exit K'` one after another (--how one-by-one)
or all at once before it waits for them (at-once), os.fork() children that exit at once, all started before it
waits for them (fork), a multiprocessing pool of --commands processes for the item, which maps a trivial function
(pool), or a concurrent.futures process pool of as many (executor). Several ways, comma-separated (or "all"),
are measured round by round in the same run. Counted over --seconds from the first item: the items whose output
came back, their latency (from the API sending the item to its output arriving) and the children whose status came back
wrong. Prints each run, then for each way the ratio items with clean-up on / items with clean-up off, over all
rounds and round by round, and the ratio of the mean latencies off / on (the pace of a busy loop, which a short
run with few items measures more finely than their count). Numbers vary with the machine and its load; nothing
here asserts anything.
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

# argv: base URL, loops, children per item, how the model starts them, whether the runner is a child subreaper.
RUNNER_CHILD = r"""
import concurrent.futures, ctypes, logging, multiprocessing, os, subprocess, sys, threading
from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
import morvane_protocol.base_runner as br

base_url, loops, commands, how = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
if sys.argv[5] == "1":
    PR_SET_CHILD_SUBREAPER = 36
    assert ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0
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
        elif how == "executor":
            fork = multiprocessing.get_context("fork")
            with concurrent.futures.ProcessPoolExecutor(commands, mp_context=fork) as pool:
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


def run_once(cleanup, seconds, loops, commands, how, subreaper):
    counter = Counter()
    api = LoopbackAPI(max_workers=64)
    api.keep_read_requests = False
    api.set_default_script("primary", counter)
    api.set_default_script("work", counter)
    api.start()
    env = {k: v for k, v in os.environ.items() if not k.startswith("MORVANE_")}
    env.update(MORVANE_ENABLE_PROCESS_CLEANUP="true" if cleanup else "false", MORVANE_CONTROL_CHANNEL_ENABLE="false")
    runner = subprocess.Popen([sys.executable, "-c", RUNNER_CHILD, api.base_url, str(loops), str(commands), how,
                               "1" if subreaper else "0"],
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
        # Counted before the stop: with clean-up on, SIGTERM kills the children still running first, whose
        # statuses the model then finds wrong.
        wrong_before_stop = wrong[0]
    finally:
        runner.send_signal(signal.SIGTERM)
        try:
            runner.wait(60)
        except subprocess.TimeoutExpired:
            os.killpg(runner.pid, signal.SIGKILL)
            runner.wait()
        reader.join(5)
        api.stop(grace=0.5)
    return latencies, wrong_before_stop


def describe(latencies):
    if not latencies:
        return "no items"
    return f"{len(latencies):5d} items  p50 latency {statistics.median(latencies):6.2f} s"


WAYS = ["one-by-one", "at-once", "fork", "pool", "executor"]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--commands", type=int, default=200, help="children per item")
    parser.add_argument("--loops", type=int, default=4)
    parser.add_argument("--others", type=int, default=800, help="idle processes besides the runner")
    parser.add_argument("--rounds", type=int, default=1)
    parser.add_argument("--subreaper", action="store_true",
                        help="the runner is a child subreaper, as the first process of a container adopts orphans")
    parser.add_argument("--how", default="one-by-one",
                        help="how the model starts an item's children, one or more of " + ", ".join(WAYS) +
                             " (comma-separated, or all): `sh -c 'exit K'` one after another, or all at once and "
                             "then waits for them; os.fork() all at once, each child exiting at once; a "
                             "multiprocessing pool of that many processes for the item; or a concurrent.futures "
                             "process pool of as many")
    args = parser.parse_args()
    ways = WAYS if args.how == "all" else args.how.split(",")
    for how in ways:
        if how not in WAYS:
            parser.error(f"unknown way {how!r}")

    others = [subprocess.Popen(["sleep", "3600"]) for _ in range(args.others)]
    try:
        counts = {how: [] for how in ways}  # per round: items with clean-up {False: off, True: on}
        latencies_of = {how: {False: [], True: []} for how in ways}
        for r in range(args.rounds):
            for how in ways:
                got = {}
                for cleanup in ((False, True) if r % 2 == 0 else (True, False)):
                    latencies, wrong = run_once(cleanup, args.seconds, args.loops, args.commands, how,
                                                args.subreaper)
                    got[cleanup] = len(latencies)
                    latencies_of[how][cleanup].extend(latencies)
                    print(f"round {r + 1}, {how}, clean-up {'on ' if cleanup else 'off'}: {describe(latencies)}"
                          f"  wrong statuses {wrong}", flush=True)
                counts[how].append(got)
        print(f"{args.others} other processes, {args.loops} loops, {args.commands} children per item, "
              f"{args.seconds:g} s per run, {args.rounds} rounds"
              f"{', the runner a child subreaper' if args.subreaper else ''}")
        for how in ways:
            on = sum(got[True] for got in counts[how])
            off = sum(got[False] for got in counts[how])
            ratio = on / off if off else float("nan")
            rounds = " ".join(f"{got[True] / got[False]:.2f}" if got[False] else "nan" for got in counts[how])
            # With every loop busy, a loop's pace is one item per latency: the ratio of the mean latencies counts
            # every item whole, where a count over a short run moves by one item at least.
            lat = latencies_of[how]
            pace = float("nan")
            if lat[False] and lat[True]:
                pace = statistics.mean(lat[False]) / statistics.mean(lat[True])
            print(f"{how:>10}: items with clean-up on / off: {on} / {off} = {ratio:.2f}  (rounds: {rounds}); "
                  f"mean latency off / on: {pace:.2f}")
    finally:
        for p in others:
            p.kill()
        for p in others:
            p.wait()


if __name__ == "__main__":
    main()

"""An idle runner: the CPU it uses while no work comes, and how fast it handles SIGTERM and SIGINT, each against
baselines measured in the same run.

    .venv/bin/python bench/bench_idle.py [--seconds S] [--rounds R] [--runs N] [--loops L]
    .venv/bin/python bench/bench_idle.py wake [--runs N] [--idle I] [--loops L]

- idle CPU: a runner with L polling loops (default 4; start() on the main thread) against the loopback API, which
  hands out no work, measured over S seconds (default 30) after a warm-up, as % of one core: the run time of all
  the process's threads as the scheduler counts it (nanoseconds, /proc/PID/task/*/schedstat). Two baselines: a
  bare interpreter whose main thread sleeps in time.sleep, and a plain grpcio client holding the same idle calls
  as the runner (one work call per loop and the control call, each waiting in next() on a thread of its own),
  in two forms: with its calls opened all at once, and opened one after another as the runner opens them (its
  loops start 0.02 s apart). The reads of calls opened at once wake at the same moments and share the cost of
  those wake-ups (a core already awake, warm caches); reads 0.02 s apart each wake alone, in the client as in
  the runner, and cost more per wake-up.
  The runner and its baselines run side by side and are measured over the same S seconds, so that the load of the
  machine weighs on them alike; R rounds (--rounds, default 3), each with fresh processes, and the median ratio.
  Beside the CPU, the wake-ups per second: how many times the process's threads were put on a CPU (schedstat).
  On a virtual machine each wake-up of a thread costs some 30-150 µs of CPU, so the idle CPU is mostly the number of
  wake-ups: gRPC's blocking reads wake every 100 ms to wait again, its own threads a few times a second.
- signal latency: the time from sending SIGTERM or SIGINT to the process until its Python handler runs (the
  runner's own handler, wrapped to note the time), N runs of each (default 20), each in a fresh process; the
  baseline is the same with the main thread in time.sleep.

- wake (run alone, with the argument `wake`): the latency of the first item after an idle spell, with the read
  workers' idle timer slack (`base_runner._IDLE_READ_SLACK = True`; off by default) and without it, side by side in one run: two
  runner processes, one of each, each with L polling loops (default 5) and a Python thread that runs without pause
  (it holds the interpreter lock whenever it can, as a busy model or library thread does). The loopback API gives
  each work call one unary item after I seconds of silence (default 5.5, past the 5 s after which a loop counts as
  idle), to one call at a time across both runners, at least 0.1 s after the previous item's output came back, so
  the items never overlap; the loops wait concurrently, which makes N runs of each (default 50) take about
  2 * N * I / (2 * L) seconds instead of 2 * N * I. Latency: from the API sending the item to the output arriving.
  Prints the median, p90, p99 and maximum of each and the difference of the p99s. Also the idle CPU of a runner
  (L loops, S seconds) with and without the slack.

Numbers vary with the machine and its load (an idle machine makes each wake-up dearer); nothing here asserts
anything.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import time

SERVER_CHILD = r"""
import sys
from loopback_api import LoopbackAPI

def idle(call):
    call.wait_for_cancel()

api = LoopbackAPI(max_workers=64)
api.set_default_script("work", idle)
api.set_default_script("primary", idle)
api.start()
print(api.base_url, flush=True)
sys.stdin.read()
api.stop(grace=0.5)
import os
os._exit(0)
"""

# argv: kind ("runner" or "sleep"), base URL, loops. Prints "ready" once idle, then the time at which each
# signal's handler ran.
IDLE_CHILD = r"""
import signal, sys, time

kind, base_url, loops = sys.argv[1], sys.argv[2], int(sys.argv[3])

def noting(previous):
    def handler(signum, frame):
        print(f"handled {signum} {time.monotonic():.6f}", flush=True)
        if callable(previous):
            return previous(signum, frame)
    return handler

if kind == "runner":
    import threading
    from morvane_grpc.grpc.api import service_pb2
    import morvane_protocol.base_runner as br

    class IdleModel(br.BaseRunner):
        def runner_item_predict(self, request):
            return service_pb2.RunnerItemOutput()
        def runner_item_generate(self, request):
            yield service_pb2.RunnerItemOutput()
        def runner_item_stream(self, request_iterator):
            for _ in request_iterator:
                yield service_pb2.RunnerItemOutput()
        def get_runner_item_output_for_status(self, status):
            return service_pb2.RunnerItemOutput()

    import os
    br._IDLE_READ_SLACK = os.environ.get("BENCH_IDLE_SLACK", "0") == "1"
    runner = IdleModel("idle", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=loops)
    signal.signal(signal.SIGTERM, noting(signal.getsignal(signal.SIGTERM)))
    signal.signal(signal.SIGINT, noting(signal.getsignal(signal.SIGINT)))
    threading.Timer(1.5, lambda: print("ready", flush=True)).start()
    try:
        runner.start()
    except KeyboardInterrupt:
        pass
elif kind in ("grpc", "grpc-staggered"):
    import threading
    from morvane.client.base import BaseClient
    from morvane_grpc.grpc.api import service_pb2
    from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

    client = BaseClient(user_id="u", app_id="", base=base_url, pat="p")
    stub, channel = client.auth_helper.get_stub_and_channel()
    metadata = [client.auth_helper.metadata[0]]
    opening = service_pb2.PostRunnerItemOutputsRequest(
        runner_id="idle", status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START))

    def hold_call():
        def requests():
            yield opening
            threading.Event().wait()
        call = stub.ProcessRunnerItems(requests(), metadata=metadata)
        try:
            next(call)
        except Exception:
            pass

    # The loops' work calls and the control call: all at once, or one after another as the runner opens them (the
    # control call, then one loop every TIME_DELAY_BETWEEN_THREAD_STARTS, 0.02 s).
    for _ in range(loops + 1):
        threading.Thread(target=hold_call, daemon=True).start()
        if kind == "grpc-staggered":
            time.sleep(0.02)
    signal.signal(signal.SIGTERM, noting(lambda s, f: sys.exit(0)))
    threading.Timer(1.5, lambda: print("ready", flush=True)).start()
    try:
        time.sleep(3600)
    except SystemExit:
        pass
else:
    signal.signal(signal.SIGTERM, noting(lambda s, f: sys.exit(0)))
    signal.signal(signal.SIGINT, noting(signal.default_int_handler))
    print("ready", flush=True)
    try:
        time.sleep(3600)
    except (KeyboardInterrupt, SystemExit):
        pass
"""


WAKE_SERVER_CHILD = r"""
import sys, threading, time
from loopback_api import LoopbackAPI, items

idle = float(sys.argv[1])
gap = 0.1
lock = threading.Lock()
last = [0.0]
counter = [0]

def work(call):
    call.wait_requests(1, timeout=30)
    runner_id = call.opening.runner_id
    if call.wait_for_cancel(idle):  # silence for `idle` seconds
        return
    with lock:  # one item at a time across both runners
        wait = last[0] + gap - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        counter[0] += 1
        sent = time.monotonic()
        call.send(items.work(items.unary_item(f"item-{counter[0]}")))
        out = call.recv(timeout=60)
        got = time.monotonic()
        last[0] = got
    if out is not None:
        print(runner_id, got - sent, flush=True)

api = LoopbackAPI(max_workers=64)
api.set_default_script("work", work)
api.set_default_script("primary", work)
api.start()
print(api.base_url, flush=True)
sys.stdin.read()
api.stop(grace=0.5)
import os
os._exit(0)
"""

# argv: runner id ("slack" or "noslack"), base URL, loops, busy ("busy" or "quiet").
WAKE_RUNNER_CHILD = r"""
import sys, threading
from morvane_grpc.grpc.api import service_pb2
from loopback_api import items
import morvane_protocol.base_runner as br

runner_id, base_url, loops, busy = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4] == "busy"
br._IDLE_READ_SLACK = runner_id == "slack"
OUTPUT = items.text_output("done")

class Quick(br.BaseRunner):
    def runner_item_predict(self, request):
        return OUTPUT
    def runner_item_generate(self, request):
        yield OUTPUT
    def runner_item_stream(self, request_iterator):
        for _ in request_iterator:
            yield OUTPUT
    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()

def spin():
    n = 0
    while True:
        n += 1

if busy:
    threading.Thread(target=spin, daemon=True).start()
runner = Quick(runner_id, "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=loops)
threading.Timer(1.5, lambda: print("ready", flush=True)).start()
runner.start()
"""


def percentile(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, max(0, int(round(q / 100 * len(values) + 0.5)) - 1))]


def bench_wake(runs, idle, loops, seconds):
    server = subprocess.Popen([sys.executable, "-c", WAKE_SERVER_CHILD, str(idle)], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    base_url = server.stdout.readline().strip()
    children = []
    got = {"slack": [], "noslack": []}
    try:
        for runner_id in got:
            children.append(subprocess.Popen([sys.executable, "-c", WAKE_RUNNER_CHILD, runner_id, base_url,
                                              str(loops), "busy"], stdout=subprocess.PIPE,
                                             stderr=subprocess.DEVNULL, text=True))
        while min(len(v) for v in got.values()) < runs:
            line = server.stdout.readline()
            if not line:
                raise RuntimeError("the server ended")
            runner_id, latency = line.split()
            got[runner_id].append(float(latency))
    finally:
        for child in children:
            child.send_signal(signal.SIGTERM)
        for child in children:
            try:
                child.wait(30)
            except subprocess.TimeoutExpired:
                child.kill()
        server.stdin.close()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
    print(f"first item after {idle} s idle, a busy Python thread in each runner, {loops} loops, first {runs} "
          f"items of each")
    p99 = {}
    for runner_id, label in (("slack", "with slack   "), ("noslack", "without slack")):
        values = got[runner_id][:runs]
        p99[runner_id] = percentile(values, 99)
        print(f"  {label}: median {1000 * statistics.median(values):6.1f} ms  p90 {1000 * percentile(values, 90):6.1f}"
              f" ms  p99 {1000 * p99[runner_id]:6.1f} ms  max {1000 * max(values):6.1f} ms")
    print(f"  p99 with slack - p99 without: {1000 * (p99['slack'] - p99['noslack']):+.1f} ms")
    with Server() as idle_server:
        for runner_id, label in (("slack", "with slack   "), ("noslack", "without slack")):
            cpu = idle_cpu("runner", idle_server.base_url, loops, seconds, slack=runner_id == "slack")
            print(f"idle CPU, runner with {loops} loops, {label}: {cpu:6.3f} % of a core")


class Server:
    def __init__(self):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER_CHILD], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.base_url = self.proc.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def start_child(kind, base_url, loops, slack=False):
    env = dict(os.environ, BENCH_IDLE_SLACK="1" if slack else "0")
    proc = subprocess.Popen([sys.executable, "-c", IDLE_CHILD, kind, base_url, str(loops)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True, env=env)
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise RuntimeError(f"{kind} child did not start: {line!r}")
    return proc


def run_stats(pid):
    """Run time of the process's threads in seconds and the number of times they were put on a CPU (each
    wake-up of a thread counts at least once), as the scheduler counts them."""
    total = runs = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                fields = f.read().split()
            total, runs = total + int(fields[0]), runs + int(fields[2])
        except (OSError, ValueError, IndexError):  # a thread that ended meanwhile
            pass
    return total / 1e9, runs


def idle_cpu(kind, base_url, loops, seconds, slack=False):
    return idle_cpus([kind], base_url, loops, seconds, slack)[0][0]


def idle_cpus(kinds, base_url, loops, seconds, slack=False):
    """The idle CPU (% of a core) and wake-ups per second of a child of each kind, all measured at the same time
    (over the same load of the machine)."""
    procs = []
    try:
        for kind in kinds:
            procs.append(start_child(kind, base_url, loops, slack))
        time.sleep(2.0)
        stats0, t0 = [run_stats(p.pid) for p in procs], time.monotonic()
        time.sleep(seconds)
        stats1, t1 = [run_stats(p.pid) for p in procs], time.monotonic()
    finally:
        for proc in procs:
            proc.send_signal(signal.SIGTERM)
        for proc in procs:
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return [(100.0 * (b[0] - a[0]) / (t1 - t0), (b[1] - a[1]) / (t1 - t0)) for a, b in zip(stats0, stats1)]


def latency(kind, base_url, loops, signum):
    proc = start_child(kind, base_url, loops)
    try:
        time.sleep(0.3)
        sent = time.monotonic()
        proc.send_signal(signum)
        for line in proc.stdout:
            if line.startswith("handled"):
                return float(line.split()[2]) - sent
        return float("nan")
    finally:
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def describe(values):
    values = sorted(values)
    return (f"median {1000 * statistics.median(values):6.1f} ms  max {1000 * values[-1]:6.1f} ms  "
            f"(n={len(values)})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("which", nargs="?", default="idle", choices=["idle", "wake"])
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--runs", type=int, default=None, help="default 20 (idle), 50 (wake)")
    parser.add_argument("--loops", type=int, default=None, help="default 4 (idle), 5 (wake)")
    parser.add_argument("--idle", type=float, default=5.5, help="idle seconds before each item (wake)")
    parser.add_argument("--rounds", type=int, default=3, help="rounds of the idle CPU, each child measured at once")
    args = parser.parse_args()
    if args.which == "wake":
        bench_wake(args.runs or 50, args.idle, args.loops or 5, args.seconds)
        return
    args.runs, args.loops = args.runs or 20, args.loops or 4
    with Server() as server:
        clients = {"grpc": f"grpcio client, {args.loops + 1} calls at once",
                   "grpc-staggered": f"grpcio client, {args.loops + 1} calls 0.02 s apart"}
        width = max(len(label) for label in clients.values())
        ratios = {kind: ([], []) for kind in clients}  # CPU, wake-ups
        for r in range(args.rounds):
            measured = dict(zip(["sleep", *clients, "runner"], idle_cpus(
                ["sleep", *clients, "runner"], server.base_url, args.loops, args.seconds)))
            runner, runner_wakes = measured["runner"]
            print(f"round {r + 1}:")
            print(f"  idle CPU: {'bare interpreter in time.sleep':{width}}  {measured['sleep'][0]:6.3f} % of a core  "
                  f"{measured['sleep'][1]:6.1f} wake-ups/s")
            for kind, label in clients.items():
                cpu, wakes = measured[kind]
                ratios[kind][0].append(runner / cpu)
                ratios[kind][1].append(runner_wakes / wakes)
                print(f"  idle CPU: {label:{width}}  {cpu:6.3f} % of a core  {wakes:6.1f} wake-ups/s")
            print(f"  idle CPU: {f'runner, {args.loops} loops':{width}}  {runner:6.3f} % of a core  "
                  f"{runner_wakes:6.1f} wake-ups/s", flush=True)
        for kind, label in clients.items():
            cpu_ratios, wake_ratios = ratios[kind]
            print(f"runner / {label}: CPU {statistics.median(cpu_ratios):5.2f}, wake-ups "
                  f"{statistics.median(wake_ratios):5.2f} (medians of {args.rounds} rounds; CPU per round "
                  f"{', '.join(f'{x:.2f}' for x in cpu_ratios)})")
        for signum in (signal.SIGTERM, signal.SIGINT):
            name = signal.Signals(signum).name
            bare = [latency("sleep", server.base_url, args.loops, signum) for _ in range(args.runs)]
            ran = [latency("runner", server.base_url, args.loops, signum) for _ in range(args.runs)]
            print(f"{name} latency: bare interpreter {describe(bare)}")
            print(f"{name} latency: runner           {describe(ran)}   "
                  f"ratio of medians {statistics.median(ran) / statistics.median(bare):6.1f}")


if __name__ == "__main__":
    main()

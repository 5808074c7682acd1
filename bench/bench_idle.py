"""An idle runner: the CPU it uses while no work comes, and how fast it handles SIGTERM and SIGINT, each against
baselines measured in the same run.

    .venv/bin/python bench/bench_idle.py [--seconds S] [--runs N] [--loops L]

- idle CPU: a runner with L polling loops (default 4; start() on the main thread) against the loopback API, which
  hands out no work, measured over S seconds (default 30) after a warm-up, as % of one core: the run time of all
  the process's threads as the scheduler counts it (nanoseconds, /proc/PID/task/*/schedstat). Two baselines: a
  bare interpreter whose main thread sleeps in time.sleep, and a plain grpcio client holding the same idle calls
  as the runner (one work call per loop and the control call, each waiting in next() on a thread of its own).
  On a virtual machine each wake-up of a thread costs 100-250 µs of CPU, so the idle CPU is mostly the number of
  wake-ups: gRPC's blocking reads wake every 100 ms to wait again, its own threads a few times a second.
- signal latency: the time from sending SIGTERM or SIGINT to the process until its Python handler runs (the
  runner's own handler, wrapped to note the time), N runs of each (default 20), each in a fresh process; the
  baseline is the same with the main thread in time.sleep.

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

    runner = IdleModel("idle", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=loops)
    signal.signal(signal.SIGTERM, noting(signal.getsignal(signal.SIGTERM)))
    signal.signal(signal.SIGINT, noting(signal.getsignal(signal.SIGINT)))
    threading.Timer(1.5, lambda: print("ready", flush=True)).start()
    try:
        runner.start()
    except KeyboardInterrupt:
        pass
elif kind == "grpc":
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

    for _ in range(loops + 1):  # the loops' work calls and the control call
        threading.Thread(target=hold_call, daemon=True).start()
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


def start_child(kind, base_url, loops):
    proc = subprocess.Popen([sys.executable, "-c", IDLE_CHILD, kind, base_url, str(loops)],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if line != "ready":
        proc.kill()
        raise RuntimeError(f"{kind} child did not start: {line!r}")
    return proc


def cpu_seconds(pid):
    """Run time of the process's threads in seconds, as the scheduler counts it (nanoseconds)."""
    total = 0
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                total += int(f.read().split()[0])
        except (OSError, ValueError, IndexError):  # a thread that ended meanwhile
            pass
    return total / 1e9


def idle_cpu(kind, base_url, loops, seconds):
    proc = start_child(kind, base_url, loops)
    try:
        time.sleep(2.0)
        cpu0, t0 = cpu_seconds(proc.pid), time.monotonic()
        time.sleep(seconds)
        cpu1, t1 = cpu_seconds(proc.pid), time.monotonic()
    finally:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return 100.0 * (cpu1 - cpu0) / (t1 - t0)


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
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--loops", type=int, default=4)
    args = parser.parse_args()
    with Server() as server:
        base = idle_cpu("sleep", server.base_url, args.loops, args.seconds)
        raw = idle_cpu("grpc", server.base_url, args.loops, args.seconds)
        runner = idle_cpu("runner", server.base_url, args.loops, args.seconds)
        print(f"idle CPU: bare interpreter in time.sleep   {base:6.3f} % of a core")
        print(f"idle CPU: grpcio client, {args.loops + 1} idle calls  {raw:6.3f} % of a core")
        print(f"idle CPU: runner, {args.loops} loops            {runner:6.3f} % of a core   "
              f"(ratio to the grpcio client {runner / raw:5.2f})")
        for signum in (signal.SIGTERM, signal.SIGINT):
            name = signal.Signals(signum).name
            bare = [latency("sleep", server.base_url, args.loops, signum) for _ in range(args.runs)]
            ran = [latency("runner", server.base_url, args.loops, signum) for _ in range(args.runs)]
            print(f"{name} latency: bare interpreter {describe(bare)}")
            print(f"{name} latency: runner           {describe(ran)}   "
                  f"ratio of medians {statistics.median(ran) / statistics.median(bare):6.1f}")


if __name__ == "__main__":
    main()

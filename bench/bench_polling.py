"""Benchmarks of the work polling, each against a baseline measured in the same run.

    .venv/bin/python bench/bench_polling.py [unary|streaming|truncation ...] [--seconds S]

- unary: unary work items per second through the runner (one polling loop, then four) with a model that
  returns at once, against a raw grpcio client doing the same exchange (one call per item: opening message,
  one item, one output, end) with the same loopback server.
- streaming: server-streaming outputs per second through the runner against a raw grpcio client that streams
  the same outputs on one call.
- truncation: truncating a 140 MiB text output, time and peak memory, against one serialization of it.
- large: large unary outputs (8 MiB and 64 MiB of text, --sizes), process CPU per item and peak memory above the
  process's size once it has made the output (before the first item), through the runner (one polling loop, a model that returns the same object every
  time) against the raw grpcio client posting the same object, each in a fresh process (--items per process),
  in alternating rounds (--rounds); prints each round's ratios and the medians. Each process is run a second
  time with glibc's mmap threshold fixed (MALLOC_MMAP_THRESHOLD_=128 KiB), so that every large block goes back
  to the system when it is freed: that peak is the memory in use ("live"). With glibc's defaults, a freed large
  block raises the threshold, so the next ones come from the per-thread arenas, which keep them once freed; at
  8 MiB the default peak is mostly that kept memory (the runner's large blocks are made on more threads than
  the raw client's: its loop thread and gRPC's), at 64 MiB (above the threshold's ceiling) it is live memory.
- cpu: process CPU time per unary item (all threads of the process, one polling loop) through the runner against
  the raw grpcio client doing the same exchange, in alternating rounds (--rounds); the runner is measured twice:
  its loop on a thread of its own, and `start()` called on the main thread (as runners are mostly run, control
  connection included); prints each round's ratios and the medians.

Each prints the ratio runner / baseline. Numbers vary with the machine; nothing here asserts anything.
"""

from __future__ import annotations

import argparse
import os
import queue
import subprocess
import sys
import threading
import time

from loopback_api import items
from morvane_grpc.grpc.api import service_pb2
from morvane_grpc.grpc.api.status import status_code_pb2, status_pb2

import morvane_protocol.base_runner as br

OUTPUT = items.text_output("done")


class QuickModel(br.BaseRunner):
    stream_outputs = 0

    def runner_item_predict(self, request):
        return OUTPUT

    def runner_item_generate(self, request):
        for _ in range(self.stream_outputs):
            yield OUTPUT

    def runner_item_stream(self, request_iterator):
        for _ in request_iterator:
            yield OUTPUT

    def get_runner_item_output_for_status(self, status):
        return service_pb2.RunnerItemOutput()


def opening(runner_id="bench"):
    return service_pb2.PostRunnerItemOutputsRequest(
        runner_id=runner_id, status=status_pb2.Status(code=status_code_pb2.RUNNER_STREAM_START))


def raw_exchange(stub, metadata, n_outputs=1, item_id="raw"):
    """One call the way a plain grpcio client would make it: opening message, read the item, post the outputs,
    close the request side, read to the end of the call."""
    sendq: queue.Queue = queue.Queue()
    sendq.put(opening())

    def requests():
        while True:
            message = sendq.get()
            if message is None:
                return
            yield message

    call = stub.ProcessRunnerItems(requests(), metadata=metadata, timeout=60)
    response = next(call)
    item = response.runner_items[0]
    for _ in range(n_outputs):
        sendq.put(service_pb2.PostRunnerItemOutputsRequest(runner_item_id=item.id, runner_item_outputs=[OUTPUT]))
    sendq.put(None)
    for _ in call:
        pass


SERVER_CHILD = r"""
import itertools, sys, threading
from loopback_api import LoopbackAPI, items
counter = itertools.count()
served = itertools.count()
outputs = int(sys.argv[2])

def unary(call):
    call.send(items.work(items.unary_item(f"item-{next(counter)}")))
    call.recv(timeout=30)

first_done = threading.Event()

def streaming(call):
    import time
    n = next(served)
    if n >= 2:  # two items (the first warms up); later streams wait for work that never comes
        call.wait_for_cancel()
        return
    if n == 1:  # measured alone: not while the first item's outputs are still arriving
        first_done.wait()
    call.send(items.work(items.streaming_item(f"item-{next(counter)}")))
    call.recv(timeout=60)
    start = time.perf_counter()
    for _ in range(outputs - 1):
        if call.recv(timeout=60) is None:
            return
    # The rate at which the outputs arrived, as the API sees it.
    print((outputs - 1) / (time.perf_counter() - start), flush=True)
    first_done.set()

def large(call):
    call.send(items.work(items.unary_item(f"item-{next(counter)}")))
    call.recv(timeout=60)
    print("received", flush=True)  # for the runner's benchmark, which counts its items by these

script = {"unary": unary, "streaming": streaming, "large": large}[sys.argv[1]]
api = LoopbackAPI(max_workers=128)
api.set_default_script("work", script)
api.set_default_script("primary", script)
api.start()
print(api.base_url, flush=True)
sys.stdin.read()
api.stop(grace=0.5)
import os
os._exit(0)
"""


class Server:
    """The loopback API in a child process (so that its threads do not compete with the measured client for the
    interpreter lock), handing a new item with a new id to every work stream."""

    def __init__(self, kind, outputs=1):
        self.proc = subprocess.Popen([sys.executable, "-c", SERVER_CHILD, kind, str(outputs)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.base_url = self.proc.stdout.readline().strip()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.proc.stdin.close()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def make_stub(base_url):
    from morvane.client.base import BaseClient

    client = BaseClient(user_id="u", app_id="", base=base_url, pat="p")
    stub, channel = client.auth_helper.get_stub_and_channel()
    return stub, channel, [client.auth_helper.metadata[0], ("x-request-id", "raw-client")]


class CountingModel(QuickModel):
    count = 0

    def runner_item_predict(self, request):
        CountingModel.count += 1
        return OUTPUT


# ---------------------------------------------------------------------------------------------

def unary_rate_raw(seconds):
    with Server("unary") as server:
        stub, channel, metadata = make_stub(server.base_url)
        for _ in range(20):  # warm-up
            raw_exchange(stub, metadata)
        done, start = 0, time.perf_counter()
        while time.perf_counter() - start < seconds:
            raw_exchange(stub, metadata)
            done += 1
        rate = done / (time.perf_counter() - start)
        channel.close()
    return rate


def unary_rate_runner(seconds, loops):
    with Server("unary") as server:
        runner = CountingModel("bench", "np", "cc", user_id="u", pat="p", base_url=server.base_url,
                               num_parallel_polls=loops)
        thread = threading.Thread(target=runner._long_poll_loop, daemon=True)
        thread.start()
        time.sleep(1.0)  # warm-up
        first, start = CountingModel.count, time.perf_counter()
        time.sleep(seconds)
        rate = (CountingModel.count - first) / (time.perf_counter() - start)
        runner.stop()
        thread.join(30)
    return rate


def bench_unary(seconds):
    raw = unary_rate_raw(seconds)
    results = {loops: unary_rate_runner(seconds, loops) for loops in (1, 4)}
    print(f"unary: raw grpcio client     {raw:8.1f} items/s")
    for loops, rate in results.items():
        print(f"unary: runner, {loops} loop(s)     {rate:8.1f} items/s   ratio to raw client {rate / raw:5.2f}")
    print(f"unary: four loops / one loop {results[4] / results[1]:5.2f}")


def cpu_per_item_raw(seconds):
    """Process CPU seconds per item of the raw client (every thread of this process, the server is a child)."""
    with Server("unary") as server:
        stub, channel, metadata = make_stub(server.base_url)
        for _ in range(20):  # warm-up
            raw_exchange(stub, metadata)
        done, cpu, start = 0, time.process_time(), time.perf_counter()
        while time.perf_counter() - start < seconds:
            raw_exchange(stub, metadata)
            done += 1
        cpu = time.process_time() - cpu
        channel.close()
    return cpu / done


def cpu_per_item_runner(seconds, on_main=False):
    """Process CPU seconds per item of a runner with one polling loop: its loop on a thread of its own
    (`_long_poll_loop`), or, with `on_main`, `start()` called on the main thread, the way runners are mostly run
    (with its control connection); a helper thread then measures and stops it."""
    with Server("unary") as server:
        runner = CountingModel("bench", "np", "cc", user_id="u", pat="p", base_url=server.base_url,
                               num_parallel_polls=1)
        measured = {}

        def measure():
            time.sleep(1.0)  # warm-up
            first, cpu = CountingModel.count, time.process_time()
            time.sleep(seconds)
            measured["done"], measured["cpu"] = CountingModel.count - first, time.process_time() - cpu
            runner.stop()

        if on_main:
            thread = threading.Thread(target=measure, daemon=True)
            thread.start()
            runner.start()
            thread.join(30)
        else:
            thread = threading.Thread(target=runner._long_poll_loop, daemon=True)
            thread.start()
            measure()
            thread.join(30)
    return measured["cpu"] / measured["done"]


def bench_cpu(seconds, rounds):
    import statistics

    modes = {"loop thread": False, "start() on main": True}
    raws, runners = [], {mode: [] for mode in modes}
    ratios = {mode: [] for mode in modes}
    for k in range(rounds):
        # Alternating order, so that a slow phase of a shared machine does not favour one side.
        order = ["raw", *modes] if k % 2 == 0 else [*reversed(list(modes)), "raw"]
        got = {}
        for which in order:
            got[which] = cpu_per_item_raw(seconds) if which == "raw" else cpu_per_item_runner(seconds, modes[which])
        raws.append(got["raw"])
        line = f"cpu: round {k + 1}: raw client {got['raw'] * 1e6:7.1f} us/item"
        for mode in modes:
            runners[mode].append(got[mode])
            ratios[mode].append(got[mode] / got["raw"])
            line += f", runner ({mode}) {got[mode] * 1e6:7.1f} us/item, ratio {got[mode] / got['raw']:5.2f}"
        print(line, flush=True)
    print(f"cpu: median raw client                 {statistics.median(raws) * 1e6:7.1f} us/item")
    for mode in modes:
        print(f"cpu: median runner, 1 loop, {mode:15s} {statistics.median(runners[mode]) * 1e6:7.1f} us/item, "
              f"median ratio runner / raw client {statistics.median(ratios[mode]):5.2f}")


def bench_streaming(outputs):
    with Server("streaming", outputs) as server:
        stub, channel, metadata = make_stub(server.base_url)
        for _ in range(2):  # the first exchange warms up
            raw_exchange(stub, metadata, n_outputs=outputs)
            raw = float(server.proc.stdout.readline())
        channel.close()
    with Server("streaming", outputs) as server:
        QuickModel.stream_outputs = outputs
        runner = QuickModel("bench", "np", "cc", user_id="u", pat="p", base_url=server.base_url,
                            num_parallel_polls=1)
        thread = threading.Thread(target=runner._long_poll_loop, daemon=True)
        thread.start()
        for _ in range(2):
            rate = float(server.proc.stdout.readline())
        runner.stop()
        thread.join(30)
    print(f"streaming: raw grpcio client {raw:9.1f} outputs/s")
    print(f"streaming: runner            {rate:9.1f} outputs/s   ratio to raw client {rate / raw:5.2f}")


TRUNCATION_CHILD = r"""
import sys, time
from loopback_api import items
from morvane_grpc.grpc.api import resources_pb2, service_pb2
import logging
import morvane_protocol.base_runner as br

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024
def reset_peak():
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")

result = service_pb2.RunnerItemOutput()
result.multi_output_response.outputs.add().data.text.raw = "x" * (140 * 1024 * 1024)
class T:
    logger = logging.getLogger("bench")
    truncate = br.BaseRunner._truncate_runner_item_output
before = rss("VmRSS:")
reset_peak()
start = time.perf_counter()
if sys.argv[1] == "serialize":
    data = result.SerializeToString()
else:
    T().truncate(result)
elapsed = time.perf_counter() - start
print(elapsed, rss("VmHWM:") - before)
"""


def bench_truncation():
    def run(mode):
        out = subprocess.run([sys.executable, "-c", TRUNCATION_CHILD, mode], capture_output=True, text=True,
                             check=True)
        elapsed, peak = out.stdout.split()
        return float(elapsed), int(peak)

    ser_t, ser_m = run("serialize")
    tr_t, tr_m = run("truncate")
    mib = 1024 * 1024
    print(f"truncation: one serialization {ser_t * 1000:7.1f} ms, peak +{ser_m / mib:6.1f} MiB")
    print(f"truncation: truncation        {tr_t * 1000:7.1f} ms, peak +{tr_m / mib:6.1f} MiB   "
          f"ratios: time {tr_t / ser_t:4.2f}, memory {tr_m / ser_m:4.2f}")


LARGE_CHILD = r"""
import sys, threading, time, logging
from morvane_grpc.grpc.api import service_pb2
from loopback_api import items
sys.path.insert(0, sys.argv[5])
import bench_polling as bp
import morvane_protocol.base_runner as br

kind, base_url, size, n = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
logging.getLogger("morvane").setLevel(logging.CRITICAL)

def rss(field):
    for line in open("/proc/self/status"):
        if line.startswith(field):
            return int(line.split()[1]) * 1024

big = items.text_output("x" * size)
done = threading.Semaphore(0)

before = rss("VmRSS:")  # the output made, nothing sent yet

def measure(run_one):
    run_one()  # warm-up
    cpu = time.process_time()
    for _ in range(n):
        run_one()
    cpu = time.process_time() - cpu
    print(cpu / max(n, 1), rss("VmHWM:") - before, flush=True)

if kind == "raw":
    bp.OUTPUT = big
    stub, channel, metadata = bp.make_stub(base_url)
    measure(lambda: bp.raw_exchange(stub, metadata))
else:
    class Big(bp.QuickModel):
        def runner_item_predict(self, request):
            return big

    answered = threading.Semaphore(0)
    runner = Big("bench", "np", "cc", user_id="u", pat="p", base_url=base_url, num_parallel_polls=1)
    threading.Thread(target=runner._long_poll_loop, daemon=True).start()
    # The server tells of each output it received; the next item comes only after it.
    measure(lambda: (sys.stdin.readline(), None)[1])
import os
os._exit(0)
"""


# glibc's threshold above which a block is mapped on its own and unmapped when freed; set, it no longer rises.
FIXED_MMAP_THRESHOLD = {"MALLOC_MMAP_THRESHOLD_": str(128 * 1024)}


def large_run(kind, size, n, env=None):
    """(CPU seconds per item, peak bytes above the start) of one fresh process posting n outputs of `size`."""
    with Server("large") as server:
        child = subprocess.Popen([sys.executable, "-c", LARGE_CHILD, kind, server.base_url, str(size), str(n),
                                  os.path.dirname(os.path.abspath(__file__))],
                                 stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                 env={**os.environ, **(env or {})})
        if kind == "runner":
            # Relay the server's note of each received output to the child, which counts its items by them.
            for _ in range(n + 1):
                child.stdin.write(server.proc.stdout.readline())
                child.stdin.flush()
        line = child.stdout.readline()
        child.wait(60)
    cpu, peak = line.split()
    return float(cpu), int(peak)


def bench_large(sizes, n, rounds):
    import statistics

    mib = 1024 * 1024
    for size_mib in sizes:
        size = size_mib * mib
        items = max(n, 256 // size_mib)
        cpu_ratios, peaks, live = [], {"raw": [], "runner": []}, {"raw": [], "runner": []}
        for k in range(rounds):
            order = ["raw", "runner"] if k % 2 == 0 else ["runner", "raw"]
            got = {which: large_run(which, size, items) for which in order}
            cpu_ratios.append(got["runner"][0] / got["raw"][0])
            for which in got:
                peaks[which].append(got[which][1])
            got_live = {which: large_run(which, size, items, FIXED_MMAP_THRESHOLD)[1] for which in order}
            for which in got_live:
                live[which].append(got_live[which])
            print(f"large {size_mib} MiB: round {k + 1}: CPU raw {got['raw'][0] * 1e3:7.1f} ms/item, runner "
                  f"{got['runner'][0] * 1e3:7.1f} ms/item, ratio {cpu_ratios[-1]:5.2f}; peak above start raw "
                  f"{got['raw'][1] / mib:6.1f} MiB, runner {got['runner'][1] / mib:6.1f} MiB; live peak raw "
                  f"{got_live['raw'] / mib:6.1f} MiB, runner {got_live['runner'] / mib:6.1f} MiB", flush=True)
        for name, got in (("peak", peaks), ("live peak", live)):
            raw_peak, runner_peak = statistics.median(got["raw"]), statistics.median(got["runner"])
            print(f"large {size_mib} MiB: median {name} above start: raw {raw_peak / mib:6.1f} MiB, runner "
                  f"{runner_peak / mib:6.1f} MiB, runner - raw = {(runner_peak - raw_peak) / size:5.2f} outputs")
        print(f"large {size_mib} MiB: median CPU ratio runner / raw client {statistics.median(cpu_ratios):5.2f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("which", nargs="*", default=["unary", "cpu", "streaming", "truncation"])
    parser.add_argument("--seconds", type=float, default=5.0, help="measuring time of each unary rate")
    parser.add_argument("--rounds", type=int, default=5, help="alternating rounds of the cpu benchmark")
    parser.add_argument("--outputs", type=int, default=20000, help="outputs of the streaming item")
    parser.add_argument("--sizes", type=int, nargs="+", default=[8, 64], help="MiB of the large outputs")
    parser.add_argument("--items", type=int, default=5, help="large outputs per measured process (at least 256 MiB in all)")
    args = parser.parse_args()
    import logging

    logging.getLogger("morvane").setLevel(logging.CRITICAL)  # the stops' own log lines are not measured
    for which in args.which:
        {"unary": lambda: bench_unary(args.seconds), "streaming": lambda: bench_streaming(args.outputs),
         "truncation": bench_truncation, "cpu": lambda: bench_cpu(args.seconds, args.rounds),
         "large": lambda: bench_large(args.sizes, args.items, args.rounds)}[which]()
    os._exit(0)


if __name__ == "__main__":
    main()
